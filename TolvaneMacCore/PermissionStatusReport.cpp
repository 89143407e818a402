/*
 * Writes the permission status as a JSON object with a fixed key order, assembled by hand. Text
 * values go through one escaping helper that also adds the quotes, while the screen recording flag
 * is written bare as true or false. Line breaks inside values are escaped, which keeps the result
 * on one line.
 */
#include "TolvaneMacCore/PermissionStatusReport.hpp"

#include <cstdio>

#include "HostKit/Text/Unicode.hpp"

namespace tolvane {

namespace {

void appendString(std::string& out, const std::string& raw) {
    const std::string text = Unicode::sanitizedUTF8(raw);
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace

std::string PermissionStatusReport::jsonLine() const {
    std::string out = "{\"bundleId\":";
    appendString(out, bundleId);
    out += ",\"microphone\":";
    appendString(out, std::string(microphone_state::rawValue(snapshot.microphone)));
    out += ",\"screenRecording\":";
    out += snapshot.screenRecording ? "true" : "false";
    out += ",\"signing\":";
    appendString(out, signing);
    out += '}';
    return out;
}

}  // namespace tolvane
