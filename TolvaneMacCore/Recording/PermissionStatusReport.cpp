/*
 * Assembles the status line by hand, so the sorted key order comes purely from the order of the
 * appends.
 */
#include "TolvaneMacCore/Recording/PermissionStatusReport.hpp"

#include "HostKit/Json/JSONWriter.hpp"
#include "HostKit/Text/Unicode.hpp"

namespace tolvane {

namespace {

// Sanitising comes before quoting, so the quoting step gets valid UTF-8 even when the raw text
// holds stray bytes.
void appendString(std::string& out, const std::string& raw) {
    out += JSONWriter::quoted(Unicode::sanitizedUTF8(raw));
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
