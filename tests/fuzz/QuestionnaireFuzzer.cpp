// libFuzzer target for the questionnaire parser: any byte string is the
// platform's reply, read both as the enveloped reply and as a bare form.
// APIError ("invalid_response", "upgrade_required") is the expected refusal;
// a form that is accepted must survive the outbox file's stored form
// unchanged, since a queued questionnaire is read back from it after a
// restart.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TolvaneCore/Base/APIError.hpp"
#include "TolvaneCore/Feedback/Questionnaire.hpp"

namespace {

void checkStoredForm(const tolvane::Questionnaire& form) {
    if (tolvane::Questionnaire::fromStoredJSON(form.storedJSON()) != form) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        checkStoredForm(tolvane::Questionnaire::parseResponse(bytes));
    } catch (const tolvane::APIError&) {
    }
    try {
        checkStoredForm(tolvane::Questionnaire::parse(bytes));
    } catch (const tolvane::APIError&) {
    }
    return 0;
}
