/*
 * Builds the two JSON values that describe a finished recording for upload: its audio tracks and
 * its metadata. Both are computed from the clip's own fields and change nothing, so they can be
 * called in any order. Times and counts are forced into fixed ranges, while a capture size or end
 * reason that does not qualify is left out altogether.
 */
#include "TolvaneMacPlatform/Delivery/MacClip.hpp"

#include <algorithm>

#include "TolvaneMacCore/Recording/StopReason.hpp"
#include "TolvaneMacPlatform/Platform/MacPlatformConfiguration.hpp"

namespace tolvane {

namespace {

constexpr std::int64_t dayMs = 86'400'000;
constexpr std::int64_t maxPauseCount = 100'000;
// The largest integer a JSON reader with doubles still holds exactly.
constexpr std::int64_t maxExactInteger = 9'007'199'254'740'992;
constexpr std::int64_t maxCaptureSide = 16'384;

// An absent reason is not terminal. Any raw value the stop reasons know is enough here, whether or
// not it counts as a completion.
bool isTerminalReason(const std::optional<std::string>& reason) {
    if (!reason) return false;
    return *reason == "time_complete" || stop_reason::fromRawValue(*reason).has_value();
}

}  // namespace

std::optional<JSONValue> MacClip::audioManifest() const {
    const auto count = manifest.audioTrackCount;
    // An absent count equals neither value and leaves here too, so the dereference below always
    // has a value.
    if (count != std::optional<std::int64_t>(1) && count != std::optional<std::int64_t>(2)) {
        return std::nullopt;
    }
    JSONValue::Array tracks{
        JSONValue::Object{{"index", 0}, {"source", "microphone"}, {"codec", "aac"}}};
    JSONValue::Object description{{"schemaVersion", 1}};
    if (*count == 2) {
        tracks.emplace_back(JSONValue::Object{{"index", 1}, {"source", "game"}, {"codec", "aac"}});
        description["gameAudio"] = "captured_separate";
    } else {
        description["gameAudio"] = "unavailable";
        description["gameAudioReason"] = "capture_failed";
    }
    description["tracks"] = JSONValue(std::move(tracks));
    return JSONValue(std::move(description));
}

JSONValue::Object MacClip::uploadMetadata(const std::string& appVersion,
                                          std::int64_t /*osMajorVersion*/,
                                          const std::string& /*captureScope*/,
                                          const std::set<std::string>& /*terminalReasons*/) const {
    JSONValue::Object m;
    m["sessionId"] = clipId;
    m["state"] = "completed";
    m["recorderFinalized"] = true;
    // Out-of-range times are pulled to the nearest bound: -5 becomes 0 and 90,000,000 becomes
    // 86,400,000.
    m["activeDurationMs"] = std::clamp<std::int64_t>(manifest.activeMs, 0, dayMs);
    m["pausedDurationMs"] = std::clamp<std::int64_t>(manifest.pausedMs, 0, dayMs);
    const std::int64_t pauses = manifest.pauseCount.value_or(0);
    // An absent or negative count is sent as 0, and 250,000 as 100,000.
    m["pauseCount"] = pauses < 0 ? 0 : std::min(pauses, maxPauseCount);
    m["captureScope"] = manifest.uploadCaptureScope();
    m["appVersion"] =
        MacPlatformConfiguration::validAppVersion(manifest.appVersion).value_or(appVersion);
    m["createdAtUnixMs"] = std::clamp<std::int64_t>(manifest.startedAtUnixMs, 0, maxExactInteger);
    const auto inRange = [](const std::optional<std::int64_t>& side) {
        return side && *side >= 1 && *side <= maxCaptureSide;
    };
    // Both sides are sent or neither: 1920 by 20,000 drops the width as well.
    if (inRange(manifest.captureWidth) && inRange(manifest.captureHeight)) {
        m["captureWidth"] = *manifest.captureWidth;
        m["captureHeight"] = *manifest.captureHeight;
    }
    if (isTerminalReason(manifest.endReason)) m["terminalReason"] = *manifest.endReason;
    if (testMode) m["testMode"] = true;
    return m;
}

}  // namespace tolvane
