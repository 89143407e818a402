/*
 * Supplies the operations that only fail: each body throws `unavailable` at once and reads neither
 * its arguments nor the stop token. UnavailablePlatform defines redeem alone and gets the other
 * failures by inheritance.
 */
#include "TolvaneMacCore/Platform/VarirodePlatform.hpp"

namespace tolvane {

SessionParameters VarirodePlatform::refresh(std::stop_token) { throw PlatformError::unavailable(); }

SessionParameters VarirodePlatform::confirmConsent(const std::string&, const std::set<std::string>&,
                                                   std::stop_token) {
    throw PlatformError::unavailable();
}

SessionParameters VarirodePlatform::confirmInstalled(std::stop_token) {
    throw PlatformError::unavailable();
}

SessionParameters UnavailablePlatform::redeem(const std::string&, std::stop_token) {
    throw PlatformError::unavailable();
}

}  // namespace tolvane
