#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "TolvaneCore/Json/JSONValue.hpp"

namespace tolvane {

struct SessionRecord;

// The game's own sound in a recording of the shared core: the format of a
// separately captured game track, the order of the audio tracks, the status
// and reason words of a session record's game-audio facts, the decisions at
// the end of a capture, under memory pressure and before a merge, and the
// audio manifest sent with an upload. Stateless; touches no file.
struct GameAudioPolicy final {
    GameAudioPolicy() = delete;

    static constexpr int sampleRate = 44'100;  // Hz
    static constexpr int channels = 1;         // mono
    static constexpr int bitRate = 96'000;     // AAC, bits per second
    static constexpr int micAudioTrack = 0;
    static constexpr int gameAudioTrack = 1;
    static constexpr std::string_view gameFileName = "game.m4a";

    // A merge writes a second copy of the video and keeps this much free.
    static constexpr std::int64_t mergeMarginBytes = 50'000'000;

    // Status words; the first two are decided.
    static constexpr std::string_view capturedSeparate = "captured_separate";
    static constexpr std::string_view unavailable = "unavailable";
    static constexpr std::string_view capturing = "capturing";
    static constexpr std::string_view pendingMerge = "pending_merge";

    // Reason words.
    static constexpr std::string_view sizeLimit = "size_limit";
    static constexpr std::string_view captureStartFailed = "capture_start_failed";
    static constexpr std::string_view captureFailed = "capture_failed";
    static constexpr std::string_view trackFull = "track_full";
    static constexpr std::string_view noSamples = "no_samples";
    static constexpr std::string_view gameUnknown = "game_unknown";
    static constexpr std::string_view noGameSound = "no_game_sound";
    static constexpr std::string_view recordingNotFinalized = "recording_not_finalized";
    static constexpr std::string_view mergeFailed = "merge_failed";
    static constexpr std::string_view noMicrophoneTrack = "no_microphone_track";

    // The nine reasons an upload manifest may carry (not "no_microphone_track").
    static const std::set<std::string, std::less<>>& uploadReasons();

    enum class MemoryAction { none, dropGameAudio, finish };

    // The reason recorded for the game sound when a capture ends; absent
    // when the game sound is usable.
    static std::optional<std::string> afterCapture(const std::optional<std::string>& captureFailure,
                                                   bool recorderFinalized, std::int64_t gameSamples,
                                                   bool gameSignalSeen, std::int64_t micSamples);
    static MemoryAction memoryAction(std::int64_t footprintBytes, bool gameAudioActive,
                                     std::int64_t shedBytes, std::int64_t limitBytes);
    static bool canStartGameWriter(std::optional<std::int64_t> footprintBytes,
                                   std::int64_t shedBytes);
    // The video already holds the game's track.
    static bool alreadyMerged(std::int64_t audioTracks);
    // Room for a second copy of the video plus the 50 MB margin.
    static bool hasMergeSpace(std::int64_t videoBytes, std::int64_t freeBytes);
    static bool isDecided(const std::optional<std::string>& status);
    // The "audio" of upload-create for a stored session record; absent while
    // the game sound is undecided or when the video has no microphone track.
    static std::optional<JSONValue> uploadManifest(const SessionRecord& record);

private:
    static JSONValue track(int index, std::string_view source);
    friend struct GameAudioPolicyTestAccess;
};

}  // namespace tolvane
