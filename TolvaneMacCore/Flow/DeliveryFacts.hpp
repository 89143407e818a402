#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "TolvaneCore/Base/URL.hpp"
#include "TolvaneMacCore/Flow/FlowStage.hpp"

namespace tolvane {

// What is known after a send or a feedback step, and which stage follows.
// An empty receipt identifier counts as no receipt.
struct DeliveryFacts {
    bool isOnboarding = false;
    std::optional<std::string> receiptId;
    std::optional<URL> contactURL;
    std::int64_t acceptedActiveMs = 0;
    std::int64_t minimumActiveMs = 0;
    bool minimumReached = false;
    std::int64_t uploaded = 0;
    bool submitted = false;
    bool onboardingInReview = false;
    bool needsNotes = false;
    bool notesPending = false;
    bool needsQuestionnaire = false;
    bool questionnairePending = false;
    std::int64_t unsentRecordings = 0;
    std::int64_t deletedRecordings = 0;
    bool cleanupFailed = false;

    bool hasReceipt() const { return receiptId && !receiptId->empty(); }

    bool delivered() const { return hasReceipt() || (isOnboarding && submitted); }

    // An onboarding never asks for notes; a varirode session without a
    // receipt stays where it is.
    std::optional<FlowStage> nextStage() const {
        if (hasReceipt()) {
            if (!isOnboarding && needsNotes) return FlowStage::notes;
            return needsQuestionnaire ? FlowStage::questionnaire : FlowStage::done;
        }
        if (!isOnboarding || !submitted) return std::nullopt;
        return needsQuestionnaire ? FlowStage::questionnaire : FlowStage::done;
    }

    // Time still owed; never negative.
    std::int64_t remainingMs() const {
        if (minimumReached) return 0;
        std::int64_t difference = 0;
        if (__builtin_sub_overflow(minimumActiveMs, acceptedActiveMs, &difference)) {
            return acceptedActiveMs < 0 ? INT64_MAX : 0;
        }
        return difference > 0 ? difference : 0;
    }

    friend bool operator==(const DeliveryFacts&, const DeliveryFacts&) = default;
};

}  // namespace tolvane
