/*
 * Moves the guide screen between intro, downloading, playing, check and failed, without doing any
 * input or output itself. watch() and watchAgain() issue an attempt through begin(), and the
 * caller hands that attempt back with each outcome. isCurrent() and a stage test drop outcomes
 * that come too late or out of order. The key of a downloaded file outlives the attempt, so a
 * later viewing with the same key starts at playing.
 */
#include "TolvaneCore/Guide/GuideScreen.hpp"

#include <mutex>

namespace tolvane {

namespace guide_tick {

namespace {
// Indexed by enumerator value in rawValue() and paired by position with allCases in
// fromRawValue(), so all three orders must stay the same.
constexpr std::array<std::string_view, 3> names = {"speakLoudly", "sayWhatYouThink",
                                                   "describeWhatYouSee"};
}

std::string_view rawValue(GuideTick tick) { return names[static_cast<std::size_t>(tick)]; }

std::optional<GuideTick> fromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == raw) return allCases[i];
    }
    return std::nullopt;
}

}  // namespace guide_tick

namespace {

// Attempt numbers are unique for the life of the process, whichever thread
// begins an attempt; the first one is 1.
std::int64_t nextAttemptNumber() {
    static std::mutex lock;
    static std::int64_t counter = 0;
    std::lock_guard guard(lock);
    return ++counter;
}

}  // namespace

std::string GuideAttempt::sha256() const {
    std::string last;
    std::size_t from = 0;
    // The bound includes key.size() because a trailing bar leaves `from` there; find() then
    // returns npos and the loop ends. "a|b|" gives "b".
    while (from <= key.size()) {
        const std::size_t bar = key.find('|', from);
        const std::size_t end = bar == std::string::npos ? key.size() : bar;
        if (end > from) last = key.substr(from, end - from);
        if (bar == std::string::npos) break;
        from = bar + 1;
    }
    return last;
}

std::string GuideAttempt::makeKey(std::string_view participationId, std::string_view sha256) {
    return std::string(participationId) + "|" + std::string(sha256);
}

GuideAttempt GuideScreen::begin(const std::string& key) {
    GuideAttempt attempt{key, nextAttemptNumber()};
    attempt_ = attempt;
    restarted_ = false;
    pendingKey_ = key;
    // playbackFailed(), tampered() and back() leave readyKey_ set, so a retry skips the download
    // unless fileRemoved() was called first.
    stage_ = (readyKey_ && *readyKey_ == key) ? Stage::playing() : Stage::downloading();
    return attempt;
}

std::optional<GuideAttempt> GuideScreen::watch(const std::string& key) {
    switch (stage_.kind) {
        case Stage::Kind::intro:
        case Stage::Kind::failed:
            return begin(key);
        default:
            return std::nullopt;
    }
}

std::optional<GuideAttempt> GuideScreen::watchAgain() {
    if (stage_.kind != Stage::Kind::check || !attempt_) return std::nullopt;
    ticks_.clear();
    const std::string key = attempt_->key;
    return begin(key);
}

void GuideScreen::downloaded(const GuideAttempt& attempt) {
    if (!isCurrent(attempt) || stage_.kind != Stage::Kind::downloading) return;
    readyKey_ = attempt.key;
    stage_ = Stage::playing();
}

void GuideScreen::downloadFailed(const GuideAttempt& attempt) {
    if (!isCurrent(attempt) || stage_.kind != Stage::Kind::downloading) return;
    stage_ = Stage::failed(Failure::download);
}

void GuideScreen::playbackFailed(const GuideAttempt& attempt) {
    if (!isCurrent(attempt) || stage_.kind != Stage::Kind::playing) return;
    stage_ = Stage::failed(Failure::playback);
}

void GuideScreen::ended(const GuideAttempt& attempt) {
    if (!isCurrent(attempt) || stage_.kind != Stage::Kind::playing) return;
    stage_ = Stage::check();
    // Cleared on entry, so canContinue() starts out false and needs all three ticks anew.
    ticks_.clear();
}

void GuideScreen::tampered(const GuideAttempt& attempt) {
    if (!isCurrent(attempt) || stage_.kind != Stage::Kind::playing) return;
    stage_ = Stage::intro();
    ticks_.clear();
    // With no current attempt, further outcomes of this viewing change nothing. restarted_ stays
    // true until the next begin().
    attempt_.reset();
    pendingKey_.reset();
    restarted_ = true;
}

void GuideScreen::leftApp(const GuideAttempt& attempt) { tampered(attempt); }

// False means the screen was already at intro and nothing changed. Unlike tampered(), this leaves
// restarted_ as it was.
bool GuideScreen::back() {
    if (stage_.kind == Stage::Kind::intro) return false;
    stage_ = Stage::intro();
    ticks_.clear();
    attempt_.reset();
    pendingKey_.reset();
    return true;
}

void GuideScreen::set(GuideTick tick, bool on) {
    if (stage_.kind != Stage::Kind::check) return;
    if (on) {
        ticks_.insert(tick);
    } else {
        ticks_.erase(tick);
    }
}

GuideScreen GuideScreen::replacedByAnotherVideo() const {
    GuideScreen fresh;
    // Only a viewer who had moved past intro counts as restarted. The ready key is not carried
    // over, so the new video begins with a download.
    fresh.restarted_ = stage_.kind != Stage::Kind::intro;
    return fresh;
}

}  // namespace tolvane
