/*
 * Turns an absolute path into a percent-encoded URI and passes it to the file manager in a single
 * call, over a session bus connection opened for that call and closed after it. Failure at any
 * step gives false, with no reason reported.
 */
#include "HostKit/Session/FileManagerItems.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>

namespace tolvane::hostkit {

namespace {

// Starting a file manager through bus activation takes a few seconds on a cold desktop.
constexpr std::uint64_t callTimeoutUs = 5'000'000;

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string FileManagerItems::fileURI(const std::filesystem::path& file) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char ch : file.string()) {
        // char may be signed: a byte such as 0xC3 would be negative and the shift below would
        // index outside the table.
        const auto c = static_cast<unsigned char>(ch);
        if (unreserved(c)) {
            uri += ch;
        } else {
            uri += '%';
            // High half first, then the low: a space (0x20) becomes "%20", and "é" in UTF-8 (0xC3
            // 0xA9) becomes "%C3%A9".
            uri += hex[c >> 4];
            uri += hex[c & 0x0F];
        }
    }
    return uri;
}

bool FileManagerItems::show(const std::filesystem::path& file) {
    // In a relative path the first component would land where a URI has its host.
    if (!file.is_absolute()) return false;
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0) return false;
    (void)sd_bus_set_method_call_timeout(bus, callTimeoutUs);
    sd_bus_message* call = nullptr;
    bool answered = false;
    const std::string uri = fileURI(file);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // ShowItems(as uris, s startupId): one URI, and no startup notification identifier.
    if (sd_bus_message_new_method_call(bus, &call, "org.freedesktop.FileManager1",
                                       "/org/freedesktop/FileManager1",
                                       "org.freedesktop.FileManager1", "ShowItems") >= 0 &&
        sd_bus_message_append(call, "as", 1, uri.c_str()) >= 0 &&
        sd_bus_message_append(call, "s", "") >= 0) {
        answered = sd_bus_call(bus, call, 0, &error, &reply) >= 0;
    }
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return answered;
}

}  // namespace tolvane::hostkit
