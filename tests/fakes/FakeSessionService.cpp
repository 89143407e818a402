// Stands in for the desktop's services in tests. On the session bus: the screen saver
// ("org.freedesktop.ScreenSaver": Inhibit and UnInhibit), the file manager
// ("org.freedesktop.FileManager1": ShowItems) and the power manager
// ("org.freedesktop.PowerManagement": Inhibit and UnInhibit). On the system bus (the one
// $DBUS_SYSTEM_BUS_ADDRESS names): the login manager ("org.freedesktop.login1": Manager.Inhibit),
// which hands out one end of a pipe as the inhibitor's descriptor and keeps the other end, so it
// sees the moment every copy of the descriptor it gave is closed. Every call and release is
// appended to the log file as one line of tab-separated fields:
//   ready
//   Inhibit <application> <reason> <cookie> <sender>
//   UnInhibit <cookie> <sender>
//   ShowItems <uri>... startup=<startup id>
//   PowerManagement.Inhibit <application> <reason> <cookie> <sender>
//   PowerManagement.UnInhibit <cookie> <sender>
//   PowerManagement.Dropped <cookie> <sender>   (the holder left the bus without UnInhibit)
//   login1.Inhibit <what> <who> <why> <mode> <number> <sender>
//   login1.Released <number>                    (the descriptor handed out is closed)
// "ready" comes once every asked-for name is owned. A service named with ":silent"
// ("screensaver:silent") logs the Inhibit calls it gets (cookie or number "-") and never answers
// them. Runs until it is signalled.
//   fake-session-service <log file> screensaver|filemanager|powermanagement|login1[:silent]...

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

std::string logPath;
std::uint32_t nextCookie = 7001;
std::uint32_t nextPowerCookie = 9001;
int nextInhibitor = 1;
// Calls of a silent service, kept so that they are never answered.
std::vector<sd_bus_message*> unanswered;
// The pipe ends whose other end was handed out, by inhibitor number.
std::map<int, int> heldInhibitors;
// The power manager's cookies and the connections that hold them.
std::map<std::uint32_t, std::string> powerHolders;

void note(const std::vector<std::string>& fields) {
    std::ofstream out(logPath, std::ios::app);
    for (std::size_t i = 0; i < fields.size(); ++i) out << (i ? "\t" : "") << fields[i];
    out << "\n" << std::flush;
}

std::string sender(sd_bus_message* m) {
    const char* name = sd_bus_message_get_sender(m);
    return name ? name : "";
}

bool silent(void* userdata) { return userdata != nullptr; }

int keepUnanswered(sd_bus_message* m) {
    unanswered.push_back(sd_bus_message_ref(m));
    return 1;
}

int inhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* application = nullptr;
    const char* reason = nullptr;
    const int r = sd_bus_message_read(m, "ss", &application, &reason);
    if (r < 0) return r;
    if (silent(userdata)) {
        note({"Inhibit", application, reason, "-", sender(m)});
        return keepUnanswered(m);
    }
    const std::uint32_t cookie = nextCookie++;
    note({"Inhibit", application, reason, std::to_string(cookie), sender(m)});
    return sd_bus_reply_method_return(m, "u", cookie);
}

int uninhibit(sd_bus_message* m, void*, sd_bus_error*) {
    std::uint32_t cookie = 0;
    const int r = sd_bus_message_read(m, "u", &cookie);
    if (r < 0) return r;
    note({"UnInhibit", std::to_string(cookie), sender(m)});
    return sd_bus_reply_method_return(m, "");
}

int showItems(sd_bus_message* m, void*, sd_bus_error*) {
    char** uris = nullptr;
    int r = sd_bus_message_read_strv(m, &uris);
    if (r < 0) return r;
    const char* startup = nullptr;
    r = sd_bus_message_read(m, "s", &startup);
    std::vector<std::string> fields{"ShowItems"};
    for (char** uri = uris; uri && *uri; ++uri) {
        fields.emplace_back(*uri);
        std::free(*uri);
    }
    std::free(uris);
    if (r < 0) return r;
    fields.push_back(std::string("startup=") + startup);
    note(fields);
    return sd_bus_reply_method_return(m, "");
}

int powerInhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* application = nullptr;
    const char* reason = nullptr;
    const int r = sd_bus_message_read(m, "ss", &application, &reason);
    if (r < 0) return r;
    if (silent(userdata)) {
        note({"PowerManagement.Inhibit", application, reason, "-", sender(m)});
        return keepUnanswered(m);
    }
    const std::uint32_t cookie = nextPowerCookie++;
    powerHolders[cookie] = sender(m);
    note({"PowerManagement.Inhibit", application, reason, std::to_string(cookie), sender(m)});
    return sd_bus_reply_method_return(m, "u", cookie);
}

int powerUninhibit(sd_bus_message* m, void*, sd_bus_error*) {
    std::uint32_t cookie = 0;
    const int r = sd_bus_message_read(m, "u", &cookie);
    if (r < 0) return r;
    powerHolders.erase(cookie);
    note({"PowerManagement.UnInhibit", std::to_string(cookie), sender(m)});
    return sd_bus_reply_method_return(m, "");
}

// A connection gone from the bus drops the cookies it held, as the power manager does.
int nameOwnerChanged(sd_bus_message* m, void*, sd_bus_error*) {
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
    if (after != nullptr && *after != '\0') return 0;
    for (auto it = powerHolders.begin(); it != powerHolders.end();) {
        if (it->second == name) {
            note({"PowerManagement.Dropped", std::to_string(it->first), name});
            it = powerHolders.erase(it);
        } else {
            ++it;
        }
    }
    return 0;
}

int loginInhibit(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    const char* what = nullptr;
    const char* who = nullptr;
    const char* why = nullptr;
    const char* mode = nullptr;
    const int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    if (silent(userdata)) {
        note({"login1.Inhibit", what, who, why, mode, "-", sender(m)});
        return keepUnanswered(m);
    }
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) < 0) {
        return sd_bus_error_set_errno(error, errno);
    }
    const int number = nextInhibitor++;
    note({"login1.Inhibit", what, who, why, mode, std::to_string(number), sender(m)});
    // The reply carries a copy of the write end; once it is sent, the caller's copies are the
    // only ones left.
    const int replied = sd_bus_reply_method_return(m, "h", ends[1]);
    ::close(ends[1]);
    heldInhibitors[number] = ends[0];
    return replied;
}

const sd_bus_vtable screenSaver[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ss", "u", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("UnInhibit", "u", "", uninhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable fileManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ShowItems", "ass", "", showItems, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable powerManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ss", "u", powerInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("UnInhibit", "u", "", powerUninhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable loginManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", loginInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

struct Service {
    const char* path;
    const char* name;
    const char* interface;
    const sd_bus_vtable* table;
    bool system;
};

bool lookUp(const std::string& which, Service& service) {
    if (which == "screensaver") {
        service = {"/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                   "org.freedesktop.ScreenSaver", screenSaver, false};
    } else if (which == "filemanager") {
        service = {"/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                   "org.freedesktop.FileManager1", fileManager, false};
    } else if (which == "powermanagement") {
        service = {"/org/freedesktop/PowerManagement/Inhibit", "org.freedesktop.PowerManagement",
                   "org.freedesktop.PowerManagement.Inhibit", powerManager, false};
    } else if (which == "login1") {
        service = {"/org/freedesktop/login1", "org.freedesktop.login1",
                   "org.freedesktop.login1.Manager", loginManager, true};
    } else {
        return false;
    }
    return true;
}

// Runs every message waiting on `bus`; false when the connection failed.
bool drain(sd_bus* bus) {
    int r = 0;
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    return r >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <log> screensaver|filemanager|powermanagement|login1...\n",
                     argv[0]);
        return 2;
    }
    logPath = argv[1];
    sd_bus* session = nullptr;
    sd_bus* system = nullptr;
    // Any non-null pointer marks a silent service's vtable.
    static int silentMark = 0;
    for (int i = 2; i < argc; ++i) {
        std::string which = argv[i];
        bool quiet = false;
        if (const auto colon = which.find(':'); colon != std::string::npos) {
            quiet = which.substr(colon + 1) == "silent";
            which.resize(colon);
        }
        Service service{};
        if (!lookUp(which, service)) {
            std::fprintf(stderr, "unknown service %s\n", argv[i]);
            return 2;
        }
        sd_bus*& bus = service.system ? system : session;
        if (bus == nullptr) {
            const int r = service.system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
            if (r < 0) {
                std::fprintf(stderr, "no %s bus\n", service.system ? "system" : "session");
                return 1;
            }
            if (!service.system &&
                sd_bus_match_signal(bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "NameOwnerChanged", nameOwnerChanged,
                                    nullptr) < 0) {
                std::fprintf(stderr, "cannot watch the session bus's names\n");
                return 1;
            }
        }
        if (sd_bus_add_object_vtable(bus, nullptr, service.path, service.interface, service.table,
                                     quiet ? &silentMark : nullptr) < 0 ||
            sd_bus_request_name(bus, service.name, 0) < 0) {
            std::fprintf(stderr, "cannot own %s\n", service.name);
            return 1;
        }
    }
    note({"ready"});
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<int> numbers;  // the inhibitor of each pipe end after the buses
        int timeoutMs = 1'000;
        for (sd_bus* bus : {session, system}) {
            if (bus == nullptr) continue;
            if (!drain(bus)) return 1;
            fds.push_back({sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0});
            std::uint64_t until = 0;
            if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                const std::uint64_t nowUs = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
                                            static_cast<std::uint64_t>(now.tv_nsec) / 1'000;
                const std::uint64_t leftMs = until > nowUs ? (until - nowUs) / 1'000 + 1 : 0;
                timeoutMs = std::min<int>(timeoutMs,
                                          static_cast<int>(std::min<std::uint64_t>(leftMs, 1'000)));
            }
        }
        const std::size_t buses = fds.size();
        for (const auto& [number, fd] : heldInhibitors) {
            fds.push_back({fd, POLLIN, 0});
            numbers.push_back(number);
        }
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) return 1;
        for (std::size_t i = buses; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            char byte = 0;
            // Nobody writes to the pipe: readable means every write end is closed.
            if (::read(fds[i].fd, &byte, 1) > 0) continue;
            const int number = numbers[i - buses];
            ::close(fds[i].fd);
            heldInhibitors.erase(number);
            note({"login1.Released", std::to_string(number)});
        }
    }
}
