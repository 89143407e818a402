#pragma once

#include <string_view>

namespace tolvane {

struct UploadPolicy {
    // An upload id is 1 to 128 bytes, each an ASCII letter, digit, '_' or '-'.
    static bool isValidUploadId(std::string_view uploadId);
};

}  // namespace tolvane
