// libFuzzer target for the enrollment view: any byte string is the
// platform's enrollment reply. A reply that is not JSON (JSONParseError) or
// that the view refuses (APIError "invalid_response") is the expected
// answer; links are judged by a policy like the one the application builds.
#include <cstdint>
#include <string_view>

#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Base/UrlPolicy.hpp"
#include "TolvaneCore/Enrollment/EnrollmentView.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const tolvane::UrlPolicy policy("platform.example.test", {"cdn.example.test"});
    tolvane::JSONValue reply;
    try {
        reply =
            tolvane::JSONValue::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const tolvane::JSONParseError&) {
        return 0;
    }
    (void)tolvane::EnrollmentView::recordingComplete(reply);
    try {
        const tolvane::EnrollmentView view = tolvane::EnrollmentView::parse(reply, policy);
        (void)view.serverRecordingComplete();
        (void)view.consentContextKey();
        (void)view.consentVersions();
    } catch (const tolvane::APIError&) {
    }
    return 0;
}
