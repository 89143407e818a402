#include "HostKit/Session/IdleSleepInhibitor.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "HostKit/Log/Log.hpp"
#include "HostKit/Private/Session/SdBus.hpp"

namespace tolvane::hostkit {

namespace {

constexpr const char* loginService = "org.freedesktop.login1";
constexpr const char* loginPath = "/org/freedesktop/login1";
constexpr const char* loginInterface = "org.freedesktop.login1.Manager";
constexpr const char* powerService = "org.freedesktop.PowerManagement";
constexpr const char* powerPath = "/org/freedesktop/PowerManagement/Inhibit";
constexpr const char* powerInterface = "org.freedesktop.PowerManagement.Inhibit";
// A service that does not answer within 3 s is treated as absent.
constexpr std::uint64_t callTimeoutUs = 3'000'000;

using Reply = detail::SdBusReply;
using Error = detail::SdBusError;

}  // namespace

struct IdleSleepInhibitor::Held {
    // The login manager's hold: its descriptor, ours alone (the reply's copy went with it).
    int loginFd = -1;
    // The connection stays open while the cookie is held: the power manager drops the cookie of
    // a client whose connection closes.
    sd_bus* powerBus = nullptr;
    std::uint32_t cookie = 0;

    // Empty when the hold was taken, else why not.
    std::string inhibitThroughLoginManager(const std::string& application,
                                           const std::string& reason) {
        sd_bus* bus = nullptr;
        int r = sd_bus_open_system(&bus);
        if (r < 0) return "login manager: no system bus (" + std::string(std::strerror(-r)) + ")";
        (void)sd_bus_set_method_call_timeout(bus, callTimeoutUs);
        std::string failure;
        {
            Error error;
            Reply reply;
            // Only idle sleep, and only while the hold lasts: a sleep or shutdown that the user
            // asks for is neither blocked nor delayed.
            r = sd_bus_call_method(bus, loginService, loginPath, loginInterface, "Inhibit",
                                   &error.error, &reply.message, "ssss", "idle",
                                   application.c_str(), reason.c_str(), "block");
            int fd = -1;
            if (r >= 0) r = sd_bus_message_read(reply.message, "h", &fd);
            if (r >= 0) {
                // The reply closes its descriptor when it goes; the hold is a copy of our own.
                loginFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
                if (loginFd < 0) r = -errno;
            }
            if (r < 0) failure = "login manager: " + error.describe(r);
        }
        // The descriptor is the hold, not the connection.
        sd_bus_flush_close_unref(bus);
        return failure;
    }

    // Empty when the hold was taken or the session has no power manager, else why not.
    std::string inhibitThroughPowerManager(const std::string& application,
                                           const std::string& reason) {
        if (sd_bus_open_user(&powerBus) < 0) {
            powerBus = nullptr;
            return {};
        }
        (void)sd_bus_set_method_call_timeout(powerBus, callTimeoutUs);
        Error error;
        Reply reply;
        int r = sd_bus_call_method(powerBus, powerService, powerPath, powerInterface, "Inhibit",
                                   &error.error, &reply.message, "ss", application.c_str(),
                                   reason.c_str());
        if (r >= 0) r = sd_bus_message_read(reply.message, "u", &cookie);
        if (r >= 0) return {};
        powerBus = sd_bus_flush_close_unref(powerBus);
        return error.absent() ? std::string() : "power manager: " + error.describe(r);
    }

    ~Held() {
        if (powerBus != nullptr) {
            Error error;
            (void)sd_bus_call_method(powerBus, powerService, powerPath, powerInterface, "UnInhibit",
                                     &error.error, nullptr, "u", cookie);
            sd_bus_flush_close_unref(powerBus);
        }
        if (loginFd >= 0) ::close(loginFd);
    }
};

IdleSleepInhibitor::IdleSleepInhibitor(const std::string& application, const std::string& reason)
    : held_(std::make_unique<Held>()) {
    const std::string login = held_->inhibitThroughLoginManager(application, reason);
    const std::string power = held_->inhibitThroughPowerManager(application, reason);
    if (login.empty() && power.empty()) return;
    std::string message = "idle sleep hold not taken: " + login;
    if (!login.empty() && !power.empty()) message += "; ";
    message += power;
    Log::warning("session", message);
}

IdleSleepInhibitor::~IdleSleepInhibitor() = default;

IdleSleepInhibitor::Holds IdleSleepInhibitor::holds() const {
    return Holds{held_->loginFd >= 0, held_->powerBus != nullptr};
}

}  // namespace tolvane::hostkit
