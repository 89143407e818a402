/*
 * Checks an upload id byte by byte against fixed ASCII ranges, so the result does not change with
 * the locale as isalnum's could.
 */
#include "TolvaneCore/UploadPolicy.hpp"

namespace tolvane {

bool UploadPolicy::isValidUploadId(std::string_view uploadId) {
    if (uploadId.empty() || uploadId.size() > 128) {
        return false;
    }
    for (const char c : uploadId) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

}  // namespace tolvane
