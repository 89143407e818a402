#pragma once

// Here: a fragmented MP4 written with FFmpeg, libx264 for the frames and its AAC encoder for the
// sound (HostKit/Media).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "HostKit/Dispatch/Sleeper.hpp"
#include "HostKit/Media/AssetWriter.hpp"
#include "HostKit/Media/SampleBuffer.hpp"
#include "TolvaneCore/Recording/MediaTimeline.hpp"
#include "TolvaneMacCore/Recording/StopReason.hpp"

namespace tolvane {

// Writes one recording into one fragmented MP4: the game window's frames as
// H.264, the microphone as mono AAC and the game's sound as stereo AAC, in
// that track order. Paused stretches are cut out, each audio track is kept
// sample-continuous (silence into gaps, overlaps cut away), and the movie
// ends at the seal cut-off or the maximum duration. All writing runs on one
// serial queue; append, pause, resume, tick, finish and cancel only queue work.
class MacRecordingWriter final : public std::enable_shared_from_this<MacRecordingWriter> {
public:
    struct Config {
        Config(std::filesystem::path url, int width, int height)
            : url(std::move(url)), width(width), height(height) {}
        std::filesystem::path url;
        int width = 0;
        int height = 0;
        int videoBitsPerSecond = 4'000'000;
        double fragmentIntervalSeconds = 10.0;
        std::optional<std::int64_t> maximumDurationNs;
    };

    struct Counters {
        int videoAppended = 0;
        int videoDropped = 0;
        int micAppended = 0;
        int micDropped = 0;
        int micLateDropped = 0;
        int gameAppended = 0;
        int gameDropped = 0;
        int gameLateDropped = 0;
        std::int64_t micSilenceFrames = 0;
        std::int64_t gameSilenceFrames = 0;
        double micPeak = 0;
        double gamePeak = 0;

        std::int64_t micSilenceNs() const;
        std::int64_t gameSilenceNs() const;
        friend bool operator==(const Counters&, const Counters&) = default;
    };

    struct Finished {
        Counters counters;
        std::int64_t timelineNs = 0;
        std::int64_t pausedNs = 0;
        std::optional<std::string> error;
        bool keptPartialFile = false;
        friend bool operator==(const Finished&, const Finished&) = default;
    };

    enum class WriterError { cannotAddInput = 0, cannotStart = 1 };

    static constexpr double fragmentIntervalSeconds = 10.0;
    static constexpr std::int64_t sampleRate = 48'000;
    static constexpr const char* queueLabel = "com.tolvane.varirode.macos.writer";

    // What the writer needs from its surroundings. The defaults are the MP4
    // writer, a serial worker thread and the monotonic clock; tests replace them.
    struct Environment {
        std::function<std::unique_ptr<AssetWriter>(const Config&)> makeAssetWriter;
        // Runs jobs one at a time, in the order given.
        std::function<void(std::function<void()>)> enqueue;
        // Monotonic uptime in nanoseconds and the sleeper of the input waits.
        std::function<std::int64_t()> uptimeNs;
        std::shared_ptr<Sleeper> sleeper;
    };

    // Deletes any file at config.url and starts writing. Throws the asset
    // writer's AssetWriterError when the file cannot be set up, WriterError
    // when an input cannot be added or writing cannot start.
    static std::shared_ptr<MacRecordingWriter> create(const Config& config);
    static std::shared_ptr<MacRecordingWriter> create(const Config& config,
                                                      Environment environment);

    ~MacRecordingWriter();
    MacRecordingWriter(const MacRecordingWriter&) = delete;
    MacRecordingWriter& operator=(const MacRecordingWriter&) = delete;

    // Set before the first sample; called on the writer's queue.
    std::function<void(StopReason)> onFatal;
    std::function<void(std::int64_t hostNs)> onFirstFrame;
    // Answers for an audio input's readiness ("mic" or "game") when flushing
    // held audio; absent means: ask the input.
    std::function<std::optional<bool>(const std::string& track)> readinessProbeForTests;

    void appendVideo(SampleBuffer frame, std::int64_t ptsNs);
    void appendMic(SampleBuffer buffer, std::int64_t ptsNs);
    void appendGame(SampleBuffer buffer, std::int64_t ptsNs);
    void pause(std::int64_t hostNs);
    void resume(std::int64_t hostNs);
    void tick(std::int64_t hostNs);
    // Sets the cut-off once, on the caller's thread; later calls change nothing.
    void seal(std::int64_t hostNs);
    // Seals at hostNs, then finishes the file; the completion runs on the queue.
    void finish(std::int64_t hostNs, std::function<void(const Finished&)> completion);
    void cancel();

    static std::int64_t hostNowNs();
    static std::optional<std::int64_t> ptsNs(const SampleBuffer& buffer);
    // A copy shifted so that it starts at toNs; the data are shared.
    static std::optional<SampleBuffer> retime(const SampleBuffer& buffer, std::int64_t toNs);

private:
    enum class Track { mic, game };

    struct PendingAudio {
        SampleBuffer buffer;
        std::int64_t startFrame = 0;
    };

    struct AudioTrackState {
        AssetWriter::InputId input = -1;
        std::optional<AudioStreamBasicDescription> firstFormat;
        std::int64_t frames = 0;
        std::int64_t maxGapNs = 0;
        std::optional<PendingAudio> pending;
    };

    MacRecordingWriter(const Config& config, Environment environment);
    void start(const Config& config);

    void queued(std::function<void(MacRecordingWriter&)> work);
    void doAppendVideo(const SampleBuffer& frame, std::int64_t ptsNs);
    void doAppendAudio(Track track, const SampleBuffer& buffer, std::int64_t ptsNs);
    void doPause(std::int64_t hostNs);
    void doResume(std::int64_t hostNs);
    void doTick(std::int64_t hostNs);
    void doFinish(std::function<void(const Finished&)> completion);
    void doCancel();

    AudioTrackState& state(Track track) { return track == Track::mic ? mic_ : game_; }
    bool healthy() const;
    std::optional<std::int64_t> cutoff() const;
    std::optional<std::int64_t> activeDuration(std::int64_t hostNs) const;
    bool waitForInput(Track track, std::int64_t waitNs, bool useProbe);
    void flush(Track track, std::int64_t limitFrame, std::int64_t waitNs);
    void writeSilence(Track track, std::int64_t targetFrame, std::int64_t waitNs);
    void countDropped(Track track);
    void noteWriterFailure();
    void raiseFormatChanged();
    void deliver(const Finished& result);
    bool fileExists() const;
    void deleteFile() const;

    Environment env_;
    std::unique_ptr<AssetWriter> writer_;
    std::filesystem::path url_;
    std::int64_t maximumDurationNs_;
    AssetWriter::InputId videoInput_ = -1;
    AudioTrackState mic_;
    AudioTrackState game_;
    MediaTimeline timeline_;
    std::int64_t pausedNs_ = 0;
    std::optional<std::int64_t> pauseStartedNs_;
    bool writerSessionOpened_ = false;
    bool finished_ = false;
    bool fatalRaised_ = false;
    Counters counters_;
    std::optional<std::string> failureText_;
    std::optional<Finished> finishResult_;
    std::vector<std::function<void(const Finished&)>> finishWaiters_;
    mutable std::mutex cutoffLock_;
    std::optional<std::int64_t> stopHostNs_;
};

}  // namespace tolvane
