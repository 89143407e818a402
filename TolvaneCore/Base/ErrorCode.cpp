/*
 * Tests a code against the two access-code rejections; an absent code is none.
 */
#include "TolvaneCore/Base/ErrorCode.hpp"

namespace tolvane {

bool ErrorCode::isCodeRejection(const std::optional<std::string>& code) {
    return code && (*code == codeReplaced || *code == wrongPlatform);
}

}  // namespace tolvane
