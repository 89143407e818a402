/*
 * Takes one inhibition when constructed and gives it back when destroyed. The screen saver service
 * is tried first and the X server only if that fails, so at most one of bus and x is set
 * afterwards. Each attempt puts its pointer back to null on failure, and the destructor of Held
 * goes by these pointers to know what to undo.
 */
#include "HostKit/Session/DisplaySleepInhibitor.hpp"

#include <systemd/sd-bus.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>

namespace tolvane::hostkit {

namespace {

constexpr const char* service = "org.freedesktop.ScreenSaver";
constexpr const char* objectPath = "/org/freedesktop/ScreenSaver";
constexpr const char* interface = "org.freedesktop.ScreenSaver";
// A screen saver that does not answer within 3 s is treated as absent.
constexpr std::uint64_t callTimeoutUs = 3'000'000;

}  // namespace

struct DisplaySleepInhibitor::Held {
    Means means = Means::none;
    // The bus connection stays open while the cookie is held: the service drops the cookie of a
    // client whose connection closes.
    sd_bus* bus = nullptr;
    // Has a meaning only while bus is set; no value of it stands for "not held".
    std::uint32_t cookie = 0;
    // The X connection stays open while the suspension holds: the server ends a client's
    // suspension when its connection closes.
    xcb_connection_t* x = nullptr;

    bool inhibitThroughService(const std::string& application, const std::string& reason) {
        if (sd_bus_open_user(&bus) < 0) {
            bus = nullptr;
            return false;
        }
        (void)sd_bus_set_method_call_timeout(bus, callTimeoutUs);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int called =
            sd_bus_call_method(bus, service, objectPath, interface, "Inhibit", &error, &reply, "ss",
                               application.c_str(), reason.c_str());
        bool held = false;
        // The hold counts only when the reply also carries a cookie, since without one it could
        // not be released by UnInhibit.
        if (called >= 0 && sd_bus_message_read(reply, "u", &cookie) >= 0) held = true;
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        if (!held) {
            // The call returns null, which also marks the service as not held for the destructor.
            bus = sd_bus_flush_close_unref(bus);
            return false;
        }
        return true;
    }

    bool suspendXScreenSaver() {
        x = xcb_connect(nullptr, nullptr);
        // xcb_connect returns an object even when it fails, so failure is asked for separately and
        // the object must still be disconnected.
        if (xcb_connection_has_error(x) != 0) {
            xcb_disconnect(x);
            x = nullptr;
            return false;
        }
        // This data belongs to the connection and must not be freed, unlike the version reply and
        // the error below.
        const xcb_query_extension_reply_t* extension =
            xcb_get_extension_data(x, &xcb_screensaver_id);
        bool suspended = false;
        if (extension != nullptr && extension->present) {
            // Suspend came with version 1.1 of the extension.
            xcb_screensaver_query_version_reply_t* version = xcb_screensaver_query_version_reply(
                x, xcb_screensaver_query_version(x, 1, 1), nullptr);
            // A server that answers 1.0 is turned down; 1.1 and 2.0 pass.
            if (version != nullptr &&
                (version->server_major_version > 1 ||
                 (version->server_major_version == 1 && version->server_minor_version >= 1))) {
                // The checked request waits for the server's verdict; null means that it raised no
                // error.
                xcb_generic_error_t* failure =
                    xcb_request_check(x, xcb_screensaver_suspend_checked(x, 1));
                suspended = failure == nullptr;
                std::free(failure);
            }
            std::free(version);
        }
        if (!suspended) {
            xcb_disconnect(x);
            x = nullptr;
        }
        return suspended;
    }

    ~Held() {
        // Released explicitly first, then the connection is closed. The result is ignored, because
        // a destructor has no one to report to.
        if (bus != nullptr) {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            (void)sd_bus_call_method(bus, service, objectPath, interface, "UnInhibit", &error,
                                     nullptr, "u", cookie);
            sd_bus_error_free(&error);
            sd_bus_flush_close_unref(bus);
        }
        if (x != nullptr) {
            // Waiting for the check makes sure the server has handled the request before the
            // connection goes.
            xcb_generic_error_t* failure =
                xcb_request_check(x, xcb_screensaver_suspend_checked(x, 0));
            std::free(failure);
            xcb_disconnect(x);
        }
    }
};

DisplaySleepInhibitor::DisplaySleepInhibitor(const std::string& application,
                                             const std::string& reason)
    : held_(std::make_unique<Held>()) {
    // When both attempts fail, means stays none and the object is still valid; the constructor
    // does not throw for it.
    if (held_->inhibitThroughService(application, reason)) {
        held_->means = Means::screenSaverService;
    } else if (held_->suspendXScreenSaver()) {
        held_->means = Means::xServer;
    }
}

DisplaySleepInhibitor::~DisplaySleepInhibitor() = default;

DisplaySleepInhibitor::Means DisplaySleepInhibitor::means() const { return held_->means; }

}  // namespace tolvane::hostkit
