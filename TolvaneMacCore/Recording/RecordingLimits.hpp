#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace tolvane {

// How long one clip runs and when it is cut off, from the time the platform
// asks for, the time already credited, an optional cap and an optional bonus
// override. Constants and pure functions only. All values are milliseconds;
// sums and differences saturate at the 64-bit limits.
struct RecordingLimits final {
    RecordingLimits() = delete;

    // Required recording time when nothing else is known (30 min).
    static constexpr std::int64_t defaultRequiredMs = 1'800'000;
    // One pause this long ends the recording (5 min).
    static constexpr std::int64_t pauseLimitMs = 300'000;
    // Shortest nominal clip once time is already credited (15 s).
    static constexpr std::int64_t minimumClipMs = 15'000;
    static constexpr std::int64_t onboardingBonusMs = 60'000;
    static constexpr std::int64_t sessionBonusMs = 300'000;
    static constexpr std::int64_t bonusReminderIntervalMs = 60'000;

    struct ClipPlan {
        // Keeps stopAtMs at least nominalMs.
        ClipPlan(std::int64_t nominalMs, std::int64_t stopAtMs)
            : nominalMs(nominalMs), stopAtMs(std::max(nominalMs, stopAtMs)) {}

        std::int64_t nominalMs;
        std::int64_t stopAtMs;

        std::int64_t bonusMs() const;
        std::int64_t warningLeadMs() const;

        friend bool operator==(const ClipPlan&, const ClipPlan&) = default;
    };

    // 60 s before a clip longer than 2 min, else half the clip.
    static std::int64_t warningLeadMs(std::int64_t clipMs);
    static std::int64_t bonusMs(bool onboarding, std::int64_t requiredMs, std::int64_t creditedMs);
    static std::int64_t maximumMs(std::int64_t requiredMs, std::int64_t capMs);
    static std::int64_t nextClipMs(std::int64_t requiredMs, std::int64_t creditedMs);
    static std::int64_t stopMs(std::int64_t requiredMs, std::int64_t capMs, std::int64_t bonusMs);

    static ClipPlan plan(bool onboarding, std::int64_t requiredMs, std::int64_t creditedMs,
                         std::int64_t capMs, std::optional<std::int64_t> bonusOverrideMs);

    static bool canFinish(bool recordingActive, std::int64_t recordedMs, std::int64_t nominalMs) {
        return recordingActive && nominalMs > 0 && recordedMs >= nominalMs;
    }
    // Pause is offered except in an onboarding that can already finish.
    static bool offersPause(bool onboarding, bool canFinish) { return !(onboarding && canFinish); }
};

}  // namespace tolvane
