#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>

namespace tolvane {

// Adds a separately captured game sound to a recording's video as its second
// audio track (microphone first, game second).
class GameAudioMerging {
public:
    virtual ~GameAudioMerging() = default;
    // Number of audio tracks in the movie file.
    virtual std::int64_t audioTrackCount(const std::filesystem::path& movie,
                                         std::stop_token stop) = 0;
    // Writes to `output` the video and microphone track of `video` with the
    // sound of `game` as a further audio track.
    virtual void merge(const std::filesystem::path& video, const std::filesystem::path& game,
                       const std::filesystem::path& output, std::stop_token stop) = 0;
};

}  // namespace tolvane
