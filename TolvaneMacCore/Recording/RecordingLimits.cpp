/*
 * Works out a clip's nominal length and its later cut-off. The plan first takes the time still
 * owed, limits it by the cap, then adds a bonus if time is still owed and the cap leaves room.
 * Saturating arithmetic keeps extreme inputs from wrapping round.
 */
#include "TolvaneMacCore/Recording/RecordingLimits.hpp"

#include "TolvaneMacCore/Base/Saturating.hpp"

namespace tolvane {

namespace sat = saturating;

std::int64_t RecordingLimits::ClipPlan::bonusMs() const { return sat::sub(stopAtMs, nominalMs); }

std::int64_t RecordingLimits::ClipPlan::warningLeadMs() const {
    return RecordingLimits::warningLeadMs(nominalMs);
}

// The two branches meet without a jump: 120,000 gives 60,000 by halving.
std::int64_t RecordingLimits::warningLeadMs(std::int64_t clipMs) {
    return clipMs > 120'000 ? 60'000 : clipMs / 2;
}

std::int64_t RecordingLimits::bonusMs(bool onboarding, std::int64_t requiredMs,
                                      std::int64_t creditedMs) {
    if (creditedMs >= requiredMs) return 0;
    return onboarding ? onboardingBonusMs : sessionBonusMs;
}

std::int64_t RecordingLimits::maximumMs(std::int64_t requiredMs, std::int64_t capMs) {
    return (capMs > 0 && capMs < requiredMs) ? capMs : requiredMs;
}

std::int64_t RecordingLimits::nextClipMs(std::int64_t requiredMs, std::int64_t creditedMs) {
    // With 1,800,000 required and 1,795,000 credited, the remaining 5,000 is raised to 15,000.
    // Zero, negative or complete credit gives the full required time.
    if (creditedMs > 0 && creditedMs < requiredMs) {
        return std::max(sat::sub(requiredMs, creditedMs), minimumClipMs);
    }
    return requiredMs;
}

std::int64_t RecordingLimits::stopMs(std::int64_t requiredMs, std::int64_t capMs,
                                     std::int64_t bonusMs) {
    const std::int64_t m = maximumMs(requiredMs, capMs);
    if (m < requiredMs || bonusMs <= 0) return m;
    const std::int64_t end = sat::add(requiredMs, bonusMs);
    // A cap equal to the required time does not hold back the bonus; only one strictly between the
    // two ends does.
    return (requiredMs < capMs && capMs < end) ? capMs : end;
}

RecordingLimits::ClipPlan RecordingLimits::plan(bool onboarding, std::int64_t requiredMs,
                                                std::int64_t creditedMs, std::int64_t capMs,
                                                std::optional<std::int64_t> bonusOverrideMs) {
    const std::int64_t clip = nextClipMs(requiredMs, creditedMs);
    const std::int64_t nominal = (capMs > 0 && capMs < clip) ? capMs : clip;
    if (creditedMs >= requiredMs) return ClipPlan(nominal, nominal);

    const std::int64_t bonus =
        bonusOverrideMs.value_or(onboarding ? onboardingBonusMs : sessionBonusMs);
    // An override of zero or less switches the bonus off.
    if (bonus <= 0) return ClipPlan(nominal, nominal);

    if (onboarding) {
        // The onboarding's bonus follows the plain remaining time, and its cap
        // is an absolute ceiling unless it merely equals the required time.
        const std::int64_t end =
            sat::add(sat::sub(requiredMs, std::max<std::int64_t>(creditedMs, 0)), bonus);
        const std::int64_t stop = (capMs > 0 && capMs != requiredMs && capMs < end) ? capMs : end;
        // A small bonus can end before the raised minimum: 5,000 left plus 2,000 is 7,000, so a
        // nominal 15,000 wins.
        return ClipPlan(nominal, std::max(stop, nominal));
    }
    // The cap has already shortened the clip, so no room is left for a bonus.
    if (nominal < clip) return ClipPlan(nominal, nominal);
    // The clip stands in for the required time here: clip 600,000, bonus 300,000 and cap 700,000
    // stop at 700,000.
    return ClipPlan(clip, std::max(stopMs(clip, capMs, bonus), clip));
}

}  // namespace tolvane
