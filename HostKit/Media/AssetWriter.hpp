#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "HostKit/Media/SampleBuffer.hpp"

namespace tolvane {

// An asset writer's error: a readable description, a domain ("POSIX" for
// errno values, "FFmpeg" for the library's own codes) and a numeric code.
struct AssetWriterError final : std::exception {
    AssetWriterError(std::string description, std::string domain, int code)
        : description(std::move(description)), domain(std::move(domain)), code(code) {}
    const char* what() const noexcept override { return description.c_str(); }
    std::string description;
    std::string domain;
    int code = 0;
    friend bool operator==(const AssetWriterError& a, const AssetWriterError& b) {
        return a.description == b.description && a.domain == b.domain && a.code == b.code;
    }
};

// The numbers are part of the writer's failure text ("... with status 3").
enum class AssetWriterStatus { unknown = 0, writing = 1, completed = 2, failed = 3, cancelled = 4 };

// H.264 High profile; frames arrive as BGRA and are converted to yuv420p.
struct VideoInputSettings {
    int width = 0;
    int height = 0;
    int averageBitRate = 0;
    int maxKeyFrameInterval = 60;
    bool allowFrameReordering = false;
    bool expectsMediaDataInRealTime = true;
    friend bool operator==(const VideoInputSettings&, const VideoInputSettings&) = default;
};

// AAC at the given rate and channel count; any linear-PCM input is converted.
struct AudioInputSettings {
    int sampleRate = 48'000;
    int channels = 0;
    int bitRate = 0;
    bool expectsMediaDataInRealTime = true;
    friend bool operator==(const AudioInputSettings&, const AudioInputSettings&) = default;
};

using AssetWriterInputSettings = std::variant<VideoInputSettings, AudioInputSettings>;

// One movie file being written: inputs are added in track order, writing
// starts, a session starts at a source time, samples are appended per input,
// the inputs are marked finished and the file is finished or cancelled.
// Calls come from one thread at a time (the owner's serial queue).
class AssetWriter {
public:
    using InputId = int;

    virtual ~AssetWriter() = default;

    virtual bool canAddInput(const AssetWriterInputSettings& settings) const = 0;
    // The new input's id (0, 1, ... in the order added); -1 when refused.
    virtual InputId addInput(const AssetWriterInputSettings& settings) = 0;
    virtual bool startWriting() = 0;
    virtual void startSession(std::int64_t sourceTimeNs) = 0;
    virtual bool isReadyForMoreMediaData(InputId input) const = 0;
    // Appends one sample with its timing relative to the session start.
    virtual bool append(InputId input, const SampleBuffer& sample) = 0;
    virtual void markAsFinished(InputId input) = 0;
    virtual void endSession(std::int64_t sourceTimeNs) = 0;
    // Completes the file; the completion runs once, possibly on another thread.
    virtual void finishWriting(std::function<void()> completion) = 0;
    virtual void cancelWriting() = 0;
    virtual AssetWriterStatus status() const = 0;
    virtual std::optional<AssetWriterError> error() const = 0;
};

struct MP4WriterOptions {
    // Movie fragment interval in whole seconds; fragments also start at every
    // video key frame, so a crash loses at most the fragment being written.
    int fragmentIntervalSeconds = 10;
    bool shouldOptimizeForNetworkUse = false;
    // x264 speed preset; "veryfast" keeps a 1080p30 capture in real time.
    std::string videoPreset = "veryfast";
};

// A fragmented MP4 writer for `path` (which must not yet be open elsewhere).
// Throws AssetWriterError when the file cannot be set up.
std::unique_ptr<AssetWriter> makeMP4AssetWriter(const std::filesystem::path& path,
                                                const MP4WriterOptions& options);

}  // namespace tolvane
