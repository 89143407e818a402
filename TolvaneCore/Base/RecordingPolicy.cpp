/*
 * Holds the recording rules: stop reasons, end states, duration texts, encoded picture size, pause
 * accounting and the delay of the minimum-time alert. PauseLedger takes elapsed times from its
 * caller and reads no clock, so all its calls must use the same clock. pause() and resume() change
 * the ledger, the other methods derive times from it, and toJSON() and fromJSON() carry it across
 * a save, including a pause that is still open.
 */
#include "TolvaneCore/Base/RecordingPolicy.hpp"

#include <algorithm>
#include <cstdint>

namespace tolvane {

// Differs from iosTerminalReasons(): only user_stop, max_size and pause_timeout are in both sets,
// so a change to a shared reason belongs in both.
const std::set<std::string>& RecordingPolicy::uploadTerminalReasons() {
    static const std::set<std::string> reasons{"user_stop", "projection_revoked", "max_size",
                                               "pause_timeout", "task_removed"};
    return reasons;
}

const std::set<std::string>& RecordingPolicy::iosTerminalReasons() {
    static const std::set<std::string> reasons{"user_stop",   "max_size",        "pause_timeout",
                                               "storage_low", "memory_pressure", "writer_error"};
    return reasons;
}

std::int64_t RecordingPolicy::remainingMinutes(std::int64_t ms) {
    if (ms <= 0) return 0;
    // Rounds up: 60,000 gives 1 and 60,001 gives 2. Adding the remainder's minute after the
    // division avoids overflow near the largest value.
    return ms / 60'000 + (ms % 60'000 != 0 ? 1 : 0);
}

std::string RecordingPolicy::terminalState(bool userRequested, bool stopOK) {
    // A failed stop outranks the user's request, so it ends as "error" either way.
    if (!stopOK) return "error";
    return userRequested ? "completed" : "interrupted";
}

namespace {
std::string twoDigits(std::int64_t n) {
    return n > 9 ? std::to_string(n) : "0" + std::to_string(n);
}
}  // namespace

std::string RecordingPolicy::formatDuration(std::int64_t ms) {
    const std::int64_t t = std::max<std::int64_t>(ms, 0);
    // Part seconds are dropped: 65,999 ms gives "1:05". From one hour on, the minutes are padded
    // too: 3,725,000 ms is 3,725 s and gives "1:02:05".
    const std::int64_t s = t / 1'000;
    if (t >= 3'600'000) {
        return std::to_string(t / 3'600'000) + ":" + twoDigits((s % 3'600) / 60) + ":" +
               twoDigits(s % 60);
    }
    return std::to_string((s % 3'600) / 60) + ":" + twoDigits(s % 60);
}

RecordingPolicy::Size RecordingPolicy::encodedSize(int sourceWidth, int sourceHeight) {
    const int w = sourceWidth <= 0 ? 1 : sourceWidth;
    const int h = sourceHeight <= 0 ? 1 : sourceHeight;
    // Rounds down to an even number but never below 2: 5 gives 4, and 1 gives 2.
    const auto even = [](int x) { return x < 3 ? 2 : (x & ~1); };
    if (w <= maxEncodedLongEdge && h <= maxEncodedLongEdge) return {even(w), even(h)};
    // The product is taken in 64 bits because a large side times the limit could overflow an int.
    // A source twice the limit wide and exactly the limit high gets half the limit as its height,
    // before rounding to even.
    const std::int64_t longSide = std::max(w, h);
    const std::int64_t shortSide =
        static_cast<std::int64_t>(std::min(w, h)) * maxEncodedLongEdge / longSide;
    const int s = even(static_cast<int>(shortSide));
    if (w < h) return {s, maxEncodedLongEdge};
    return {maxEncodedLongEdge, s};
}

bool PauseLedger::pause(std::int64_t atElapsedMs) {
    // A refused call changes nothing, so a repeated pause neither moves the start of the open one
    // nor raises the count.
    if (isPaused() || atElapsedMs < startedAtElapsedMs) return false;
    openPauseStartedAtElapsedMs = atElapsedMs;
    ++pauseCount;
    return true;
}

bool PauseLedger::resume(std::int64_t atElapsedMs) {
    if (!isPaused() || atElapsedMs < *openPauseStartedAtElapsedMs) return false;
    // Started at 1,000, paused at 4,000 and resumed at 6,000, the ledger adds 2,000 here;
    // activeMs(10,000) is then 9,000 - 2,000 = 7,000.
    pausedTotalMs += atElapsedMs - *openPauseStartedAtElapsedMs;
    openPauseStartedAtElapsedMs.reset();
    return true;
}

std::optional<std::int64_t> PauseLedger::spanMs(std::int64_t atElapsedMs) const {
    if (atElapsedMs < startedAtElapsedMs) return std::nullopt;
    return atElapsedMs - startedAtElapsedMs;
}

std::optional<std::int64_t> PauseLedger::pausedMs(std::int64_t atElapsedMs) const {
    if (pausedTotalMs < 0) return std::nullopt;
    if (!isPaused()) return pausedTotalMs;
    if (atElapsedMs < *openPauseStartedAtElapsedMs) return std::nullopt;
    // The open pause grows as fast as the span, so active time stands still while paused.
    return pausedTotalMs + (atElapsedMs - *openPauseStartedAtElapsedMs);
}

std::optional<std::int64_t> PauseLedger::activeMs(std::int64_t atElapsedMs) const {
    // fromJSON() does not check that the numbers agree, so inconsistent values are caught here and
    // give none instead of a wrong or negative time.
    if (atElapsedMs < startedAtElapsedMs || pausedTotalMs < 0) return std::nullopt;
    if (isPaused() && (*openPauseStartedAtElapsedMs < startedAtElapsedMs ||
                       atElapsedMs < *openPauseStartedAtElapsedMs)) {
        return std::nullopt;
    }
    const auto paused = pausedMs(atElapsedMs);
    const auto span = spanMs(atElapsedMs);
    if (!paused || !span || *paused > *span) return std::nullopt;
    return *span - *paused;
}

bool PauseLedger::pauseTimedOut(std::int64_t atElapsedMs) const {
    if (!isPaused() || atElapsedMs < *openPauseStartedAtElapsedMs) return false;
    // Reaching the limit exactly counts as timed out. This only reports; the pause stays open
    // until resume().
    return atElapsedMs - *openPauseStartedAtElapsedMs >= RecordingPolicy::pauseTimeoutMs;
}

JSONValue PauseLedger::toJSON() const {
    JSONValue::Object o{{"startedAtElapsedMs", JSONValue(startedAtElapsedMs)},
                        {"pausedTotalMs", JSONValue(pausedTotalMs)},
                        {"pauseCount", JSONValue(pauseCount)}};
    // The key is left out when no pause is open; fromJSON() reads a missing key or null as not
    // paused.
    if (openPauseStartedAtElapsedMs)
        o.emplace("openPauseStartedAtElapsedMs", JSONValue(*openPauseStartedAtElapsedMs));
    return JSONValue(std::move(o));
}

std::optional<PauseLedger> PauseLedger::fromJSON(const JSONValue& json) {
    const auto* object = json.objectPtr();
    if (object == nullptr) return std::nullopt;
    const auto integer = [&](const char* key) -> std::optional<std::int64_t> {
        const auto it = object->find(key);
        if (it == object->end()) return std::nullopt;
        return it->second.int64Value();
    };
    const auto started = integer("startedAtElapsedMs");
    const auto pausedTotal = integer("pausedTotalMs");
    const auto count = integer("pauseCount");
    if (!started || !pausedTotal || !count) return std::nullopt;
    // A count beyond int's range is not a count this program wrote.
    if (*count < INT32_MIN || *count > INT32_MAX) return std::nullopt;
    PauseLedger ledger(*started);
    ledger.pausedTotalMs = *pausedTotal;
    ledger.pauseCount = static_cast<int>(*count);
    const auto open = object->find("openPauseStartedAtElapsedMs");
    if (open != object->end() && !open->second.isNull()) {
        const auto value = open->second.int64Value();
        // A value that is not an integer rejects the whole ledger, as dropping it would turn a
        // paused recording into a running one.
        if (!value) return std::nullopt;
        ledger.openPauseStartedAtElapsedMs = *value;
    }
    return ledger;
}

bool MinimumAlertPolicy::alreadyMet(std::int64_t minimumMs, std::int64_t priorActiveMs) {
    return minimumMs <= 0 || priorActiveMs >= minimumMs;
}

std::optional<std::int64_t> MinimumAlertPolicy::delayMs(std::int64_t minimumMs,
                                                        std::int64_t priorActiveMs,
                                                        std::int64_t liveActiveMs) {
    // None means the earlier active time already meets the minimum, while 0 means the live time
    // has just covered the rest. A minimum of 600,000 with 200,000 before and 100,000 live gives
    // 300,000.
    if (alreadyMet(minimumMs, priorActiveMs)) return std::nullopt;
    const std::int64_t delay =
        (minimumMs - priorActiveMs) - std::max<std::int64_t>(liveActiveMs, 0);
    return std::max<std::int64_t>(delay, 0);
}

}  // namespace tolvane
