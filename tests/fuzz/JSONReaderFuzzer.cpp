// libFuzzer target for the JSON reader: any byte string is a reply body. A
// refusal (JSONParseError) is the expected answer; whatever is accepted must
// write out as text that reads back as the same tree, since stored records
// and request bodies are written by the writer and read by the reader.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TolvaneCore/Json/JSONValue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    tolvane::JSONValue value;
    try {
        value = tolvane::JSONValue::parse(bytes);
    } catch (const tolvane::JSONParseError&) {
        return 0;
    }
    for (const bool pretty : {false, true}) {
        if (tolvane::JSONValue::parse(value.encoded(pretty)) != value) std::abort();
    }
    return 0;
}
