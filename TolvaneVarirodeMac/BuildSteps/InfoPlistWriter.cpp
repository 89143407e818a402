// Build step: writes a bundle's Contents/Info.plist (XML property list) from
// the build identity, so the file and the identifier compiled into the
// executable come from the same constant.
//
//     make-info-plist <bundle identifier> <output file> [<version>]
//
// The version (CFBundleShortVersionString) defaults to the build's own; a
// build option gives another one, so the tests can build a newer bundle.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "TolvaneCore/Base/RecorderVersion.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"

namespace {

using tolvane::BuildMetadata;
using tolvane::JSONValue;

// Works one character at a time, so the ampersand of an inserted entity is not escaped again.
// Quotes stay as they are: the result is used as element text, not inside an attribute.
std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Calls itself for nested values, one tab deeper per level: an array directly in the top
// dictionary is indented by one tab and its elements by two. A value that matches no branch and
// has no string is written as an empty string element.
void write(std::ostream& out, const JSONValue& value, const std::string& indent) {
    if (const auto* object = value.objectPtr()) {
        out << indent << "<dict>\n";
        for (const auto& [key, member] : *object) {
            out << indent << "\t<key>" << escaped(key) << "</key>\n";
            write(out, member, indent + "\t");
        }
        out << indent << "</dict>\n";
    } else if (const auto* array = value.arrayPtr()) {
        out << indent << "<array>\n";
        for (const auto& element : *array) write(out, element, indent + "\t");
        out << indent << "</array>\n";
    } else if (const auto flag = value.boolValue()) {
        out << indent << (*flag ? "<true/>" : "<false/>") << "\n";
    } else if (const auto number = value.int64Value()) {
        out << indent << "<integer>" << *number << "</integer>\n";
    } else {
        out << indent << "<string>" << escaped(value.stringValue().value_or("")) << "</string>\n";
    }
}

}  // namespace

// Returns 2 for rejected arguments, before the output file is opened, so an existing file is left
// untouched; 1 when writing fails; 0 otherwise.
int main(int argc, char** argv) {
    // The count includes the program name: 3 means no version was given, 4 that one was.
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: make-info-plist <bundle identifier> <output file> [<version>]\n";
        return 2;
    }
    const std::string bundleId = argv[1];
    BuildMetadata build;
    if (bundleId == BuildMetadata::devBundleId) {
        build = BuildMetadata::dev();
    } else if (bundleId == BuildMetadata::releaseBundleId) {
        build = BuildMetadata::release();
    } else {
        std::cerr << "make-info-plist: unknown bundle identifier " << bundleId << "\n";
        return 2;
    }
    JSONValue::Object plist = build.infoPlist(
        "Tolvane Varirode records your voice while you play, so the game team hears what you "
        "think.",
        "Tolvane Varirode records the game window while you play.");
    // An empty version argument counts as none and keeps the build's own.
    if (argc == 4 && argv[3][0] != '\0') {
        if (!tolvane::RecorderVersion::isStable(argv[3])) {
            std::cerr << "make-info-plist: " << argv[3] << " is not a MAJOR.MINOR.PATCH version\n";
            return 2;
        }
        plist["CFBundleShortVersionString"] = std::string(argv[3]);
    }

    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n";
    write(out, JSONValue(std::move(plist)), "");
    out << "</plist>\n";
    // Closing flushes what is still buffered, so the stream state read next also covers a late
    // write error, as well as a failed open.
    out.close();
    return out ? 0 : 1;
}
