/*
 * Decides what happens to a recording's game sound: how a capture turned out, when memory use
 * calls for dropping it, whether a merge is already done or fits on disk, and which manifest
 * describes the tracks. The functions work from their arguments alone. A failure travels as a
 * reason string; the manifest passes on those listed in uploadReasons() and replaces others with
 * captureFailed.
 */
#include "TolvaneCore/Recording/GameAudioPolicy.hpp"

#include "TolvaneCore/Recording/SessionRecord.hpp"

namespace tolvane {

const std::set<std::string, std::less<>>& GameAudioPolicy::uploadReasons() {
    // noMicrophoneTrack is left out because uploadManifest() gives no manifest at all for it.
    static const std::set<std::string, std::less<>> reasons = {
        std::string(sizeLimit),     std::string(captureStartFailed),
        std::string(captureFailed), std::string(trackFull),
        std::string(noSamples),     std::string(gameUnknown),
        std::string(noGameSound),   std::string(recordingNotFinalized),
        std::string(mergeFailed),
    };
    return reasons;
}

std::optional<std::string> GameAudioPolicy::afterCapture(
    const std::optional<std::string>& captureFailure, bool recorderFinalized,
    std::int64_t gameSamples, bool gameSignalSeen, std::int64_t micSamples) {
    // The first failing test names the reason, so zero game samples give noSamples and not
    // noGameSound. An empty result means the capture is usable.
    if (captureFailure) return captureFailure;
    if (!recorderFinalized) return std::string(recordingNotFinalized);
    if (micSamples <= 0) return std::string(noMicrophoneTrack);
    if (gameSamples <= 0) return std::string(noSamples);
    if (!gameSignalSeen) return std::string(noGameSound);
    return std::nullopt;
}

GameAudioPolicy::MemoryAction GameAudioPolicy::memoryAction(std::int64_t footprintBytes,
                                                            bool gameAudioActive,
                                                            std::int64_t shedBytes,
                                                            std::int64_t limitBytes) {
    // The limit is tested first. With shed 100 and limit 200, a footprint of 250 must finish and
    // not merely drop the game sound.
    if (footprintBytes >= limitBytes) return MemoryAction::finish;
    if (gameAudioActive && footprintBytes >= shedBytes) return MemoryAction::dropGameAudio;
    return MemoryAction::none;
}

bool GameAudioPolicy::canStartGameWriter(std::optional<std::int64_t> footprintBytes,
                                         std::int64_t shedBytes) {
    // An unknown footprint does not block the start.
    return !footprintBytes || *footprintBytes < shedBytes;
}

bool GameAudioPolicy::alreadyMerged(std::int64_t audioTracks) { return audioTracks >= 2; }

bool GameAudioPolicy::hasMergeSpace(std::int64_t videoBytes, std::int64_t freeBytes) {
    // The margin is subtracted from the free space, since adding it to videoBytes could overflow.
    // Free space of margin + 10 fits a video of 10 bytes but not 11.
    return videoBytes > 0 && freeBytes >= mergeMarginBytes &&
           freeBytes - mergeMarginBytes >= videoBytes;
}

bool GameAudioPolicy::isDecided(const std::optional<std::string>& status) {
    return status && (*status == capturedSeparate || *status == unavailable);
}

JSONValue GameAudioPolicy::track(int index, std::string_view source) {
    return JSONValue::Object{{"index", index}, {"source", std::string(source)}, {"codec", "aac"}};
}

std::optional<JSONValue> GameAudioPolicy::uploadManifest(const SessionRecord& record) {
    if (!record.gameAudio) return std::nullopt;
    const GameAudioRecord& audio = *record.gameAudio;
    if (!isDecided(audio.status)) return std::nullopt;
    if (audio.reason == std::optional<std::string>(noMicrophoneTrack)) return std::nullopt;
    // Only a known count of zero or less stops the manifest; an absent count does not.
    if (record.micAudioSamples && *record.micAudioSamples <= 0) return std::nullopt;
    JSONValue::Array tracks{track(micAudioTrack, "microphone")};
    if (audio.status == capturedSeparate) tracks.push_back(track(gameAudioTrack, "game"));
    JSONValue::Object manifest{
        {"schemaVersion", 1}, {"gameAudio", audio.status}, {"tracks", std::move(tracks)}};
    if (audio.status == unavailable) {
        const bool known = audio.reason && uploadReasons().count(*audio.reason) != 0;
        manifest["gameAudioReason"] = known ? *audio.reason : std::string(captureFailed);
    }
    return JSONValue(std::move(manifest));
}

}  // namespace tolvane
