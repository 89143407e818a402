// libFuzzer target for the upload calls' reply parsers: any byte string is
// the reply to upload-create/upload-status, to a part grant and to
// upload-complete, and all three parsers read it. A reply that is not JSON
// (JSONParseError) or that a parser refuses (APIError "invalid_response") is
// the expected answer.
#include <cstdint>
#include <string_view>

#include "TolvaneCore/Api/APIClient.hpp"
#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tolvane::JSONValue reply;
    try {
        reply =
            tolvane::JSONValue::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const tolvane::JSONParseError&) {
        return 0;
    }
    try {
        (void)tolvane::APIClient::uploadStatus(reply);
    } catch (const tolvane::APIError&) {
    }
    try {
        (void)tolvane::APIClient::partGrant(reply);
    } catch (const tolvane::APIError&) {
    }
    try {
        (void)tolvane::APIClient::uploadCompletion(reply);
    } catch (const tolvane::APIError&) {
    }
    return 0;
}
