#pragma once

#include <set>
#include <stop_token>
#include <string>

#include "TolvaneMacCore/Base/PlatformError.hpp"
#include "TolvaneMacCore/Platform/SessionParameters.hpp"

namespace tolvane {

// How the flow sees the varirode platform. Each operation blocks its worker
// task until the platform answers, returns fresh session parameters, and
// throws on failure (the flow model folds what it catches with
// PlatformError::from). A stop request on the token cancels the call.
class VarirodePlatform {
public:
    virtual ~VarirodePlatform() = default;

    virtual SessionParameters redeem(const std::string& code, std::stop_token stop) = 0;
    // A platform that only redeems codes keeps these defaults, which fail at
    // once with `unavailable`.
    virtual SessionParameters refresh(std::stop_token stop);
    virtual SessionParameters confirmConsent(const std::string& displayedContext,
                                             const std::set<std::string>& tickedCheckboxIds,
                                             std::stop_token stop);
    virtual SessionParameters confirmInstalled(std::stop_token stop);
};

// The platform used when no other can be built: every operation fails with
// `unavailable`.
class UnavailablePlatform final : public VarirodePlatform {
public:
    SessionParameters redeem(const std::string& code, std::stop_token stop) override;
};

}  // namespace tolvane
