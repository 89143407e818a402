/*
 * Asks logind over the system bus which session a process belongs to, then reads two properties of
 * that session. The lookup must come first, because it yields the object path that both property
 * reads are sent to on the same connection. A failure up to that point gives no session at all,
 * while a property that cannot be read only leaves its own field unset.
 */
#include "HostKit/Session/LoginSession.hpp"

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <string>

#include "HostKit/Private/Session/SdBus.hpp"

namespace tolvane::hostkit {

namespace {

constexpr std::uint64_t callTimeoutUs = 1'000'000;
constexpr const char* service = "org.freedesktop.login1";

using Bus = detail::SdBus;
using Reply = detail::SdBusReply;
using Error = detail::SdBusError;

std::optional<bool> flag(sd_bus* bus, const std::string& path, const char* name) {
    Error error;
    // sd-bus stores a 'b' property through an int pointer, so a bool here would be too small for
    // the write.
    int value = 0;
    if (sd_bus_get_property_trivial(bus, service, path.c_str(), "org.freedesktop.login1.Session",
                                    name, &error.error, 'b', &value) < 0) {
        return std::nullopt;
    }
    return value != 0;
}

}  // namespace

std::optional<LoginSession> LoginSession::ofProcess(std::int32_t pid) {
    // The pid travels as an unsigned 32-bit number, in which -1 would turn into 4294967295.
    if (pid <= 0) return std::nullopt;
    Bus bus;
    if (sd_bus_open_system(&bus.bus) < 0) return std::nullopt;
    (void)sd_bus_set_method_call_timeout(bus.bus, callTimeoutUs);
    std::string path;
    {
        Error error;
        Reply reply;
        if (sd_bus_call_method(bus.bus, service, "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "GetSessionByPID", &error.error,
                               &reply.message, "u", static_cast<std::uint32_t>(pid)) < 0) {
            return std::nullopt;
        }
        const char* object = nullptr;
        if (sd_bus_message_read(reply.message, "o", &object) < 0 || object == nullptr) {
            return std::nullopt;
        }
        path = object;  // the reply owns the text
    }
    LoginSession session;
    session.active = flag(bus.bus, path, "Active");
    session.lockedHint = flag(bus.bus, path, "LockedHint");
    return session;
}

std::optional<LoginSession> LoginSession::ofThisProcess() {
    return ofProcess(static_cast<std::int32_t>(::getpid()));
}

}  // namespace tolvane::hostkit
