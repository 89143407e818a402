#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane {

// What a movie file holds, read back by demuxing every packet.
struct MovieTrackInfo {
    std::string mediaType;  // "video", "audio" or "other"
    std::string codecName;  // e.g. "h264", "aac"
    std::string profile;    // e.g. "High", "LC"; empty when unknown
    int width = 0;
    int height = 0;
    int channels = 0;
    int sampleRate = 0;
    std::int64_t packetCount = 0;
    std::int64_t keyFrameCount = 0;
    // First presentation time and span from it to the end of the last packet.
    std::int64_t startNs = 0;
    std::int64_t durationNs = 0;
    // True when any packet is shown in another order than decoded (B-frames).
    bool reordered = false;
};

struct MovieInfo {
    std::vector<MovieTrackInfo> tracks;
    std::int64_t durationNs = 0;      // the container's duration
    std::int64_t movieFragments = 0;  // top-level "moof" boxes
    std::int64_t videoTrackCount() const;
    std::int64_t audioTrackCount() const;
};

struct MovieReader final {
    MovieReader() = delete;
    // Absent when the file cannot be opened or demuxed at all.
    static std::optional<MovieInfo> read(const std::filesystem::path& path);
};

}  // namespace tolvane
