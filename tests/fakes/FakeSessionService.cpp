// Stands in for the desktop's services on the session bus in tests: the screen saver
// ("org.freedesktop.ScreenSaver": Inhibit and UnInhibit) and the file manager
// ("org.freedesktop.FileManager1": ShowItems). Every call is appended to the log file as one
// line of tab-separated fields:
//   ready
//   Inhibit <application> <reason> <cookie> <sender>
//   UnInhibit <cookie> <sender>
//   ShowItems <uri>... startup=<startup id>
// "ready" comes once every asked-for name is owned. Runs until it is signalled.
//   fake-session-service <log file> screensaver|filemanager...

#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string logPath;
std::uint32_t nextCookie = 7001;

void note(const std::vector<std::string>& fields) {
    std::ofstream out(logPath, std::ios::app);
    for (std::size_t i = 0; i < fields.size(); ++i) out << (i ? "\t" : "") << fields[i];
    out << "\n" << std::flush;
}

std::string sender(sd_bus_message* m) {
    const char* name = sd_bus_message_get_sender(m);
    return name ? name : "";
}

int inhibit(sd_bus_message* m, void*, sd_bus_error*) {
    const char* application = nullptr;
    const char* reason = nullptr;
    const int r = sd_bus_message_read(m, "ss", &application, &reason);
    if (r < 0) return r;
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <log> screensaver|filemanager...\n", argv[0]);
        return 2;
    }
    logPath = argv[1];
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) {
        std::fprintf(stderr, "no session bus\n");
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        const std::string which = argv[i];
        const char* path = nullptr;
        const char* name = nullptr;
        const sd_bus_vtable* table = nullptr;
        if (which == "screensaver") {
            path = "/org/freedesktop/ScreenSaver";
            name = "org.freedesktop.ScreenSaver";
            table = screenSaver;
        } else if (which == "filemanager") {
            path = "/org/freedesktop/FileManager1";
            name = "org.freedesktop.FileManager1";
            table = fileManager;
        } else {
            std::fprintf(stderr, "unknown service %s\n", argv[i]);
            return 2;
        }
        if (sd_bus_add_object_vtable(bus, nullptr, path, name, table, nullptr) < 0 ||
            sd_bus_request_name(bus, name, 0) < 0) {
            std::fprintf(stderr, "cannot own %s\n", name);
            return 1;
        }
    }
    note({"ready"});
    for (;;) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) return 1;
        if (r > 0) continue;
        if (sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
    }
}
