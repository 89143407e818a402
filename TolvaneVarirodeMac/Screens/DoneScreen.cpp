/*
 * Turns the delivery facts, a feedback failure and the busy flag into the texts and flags of the
 * done screen. `make` is a pure function of its input: it starts from an empty screen and fills
 * only what applies, so an optional left unset means that part has nothing to show. `text` and
 * `counted` supply the failure wording and the duration.
 */
#include "TolvaneVarirodeMac/Screens/DoneScreen.hpp"

namespace tolvane {

DoneScreen DoneScreen::make(const Input& in) {
    DoneScreen screen;
    // Absent facts become default ones, so the code below needs no further check for them.
    const DeliveryFacts facts = in.deliveryFacts.value_or(DeliveryFacts{});
    screen.title = ScreenText::of(facts.isOnboarding ? "done.onboardingTitle" : "done.title");
    if (!facts.isOnboarding) {
        screen.body = ScreenText::of("done.body");
    } else {
        screen.body = ScreenText::of(facts.onboardingInReview ? "done.onboardingInReview"
                                                              : "done.onboardingDone");
    }
    if (facts.receiptId) {
        screen.received = true;
        screen.receipt = ScreenText::of("delivery.receipt", *facts.receiptId);
    }
    // With a receipt the time is shown even when it is zero, as "0 s"; without one it needs a
    // positive amount.
    if (facts.receiptId || facts.acceptedActiveMs > 0) {
        screen.time = ScreenText::of("done.time", counted(facts.acceptedActiveMs));
    }
    // One line at most, the most pressing first: a failed cleanup hides unsent recordings, and
    // these hide deleted ones.
    if (facts.cleanupFailed) {
        screen.files = Line{ScreenText::of("done.cleanupFailed"), ScreenTint::orange, true};
    } else if (facts.unsentRecordings > 0) {
        screen.files = Line{ScreenText::of("done.unsent"), ScreenTint::primary, false};
    } else if (facts.deletedRecordings > 0) {
        screen.files = Line{ScreenText::of("done.deleted"), ScreenTint::primary, false};
    }
    if (facts.notesPending) {
        screen.notesPending = Line{ScreenText::of("notes.pending"), ScreenTint::orange, false};
    }
    if (facts.questionnairePending) {
        screen.questionnairePending =
            Line{ScreenText::of("quest.pending"), ScreenTint::orange, false};
    }
    if (in.failure) screen.failure = text(*in.failure);
    screen.contact = facts.contactURL;
    // With nothing pending there is no retry title, and the button state and spinner keep their
    // false defaults.
    if (facts.notesPending || facts.questionnairePending) {
        screen.retryTitle =
            ScreenText::of(facts.questionnairePending ? "notes.retryAll" : "notes.retry");
        screen.retryEnabled = !in.busy;
        screen.spinner = in.busy;
    }
    screen.doneTitle = ScreenText::of("sum.done");
    return screen;
}

ScreenText DoneScreen::text(const FeedbackFailure& failure) {
    using Kind = FeedbackFailure::Kind;
    // No default label, so a compiler can warn when a new kind is not handled. The return after
    // the switch covers values outside the enumerators.
    switch (failure.kind) {
        case Kind::upgradeRequired:
            return ScreenText::of("quest.updateRequired");
        case Kind::codeReplaced:
        case Kind::wrongPlatform:
        case Kind::sessionEnded:
            return ScreenText::of("delivery.reauth");
        case Kind::offline:
            return ScreenText::of("code.err.offline");
        case Kind::outdated:
            return ScreenText::of("quest.outdated");
        case Kind::closed:
            return ScreenText::of("code.err.closed");
        case Kind::unavailable:
            return ScreenText::of("code.err.unavailable");
        case Kind::invalid:
        case Kind::failed:
            return ScreenText::of("code.err.failed");
    }
    return ScreenText::of("code.err.failed");
}

std::string DoneScreen::counted(std::int64_t ms) {
    // Division drops the remainder: 59'999 gives "59 s", 60'000 and 119'999 both give "1 min".
    // Negative values give "0 s".
    if (ms >= 60'000) return std::to_string(ms / 60'000) + " min";
    return std::to_string(ms > 0 ? ms / 1000 : 0) + " s";
}

}  // namespace tolvane
