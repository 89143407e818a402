/*
 * Writes a movie with one video and two audio tracks from samples stamped in host-clock
 * nanoseconds. Appends, pauses, ticks and finishes become jobs on one serial queue, so the
 * timeline, counters and track state need no lock; the cut-off time is set at once under its own
 * lock. Video frames are retimed and appended or dropped, and the first accepted one starts the
 * movie. Audio is held back by one buffer per track and laid out by frame count, with silence in
 * the gaps. Finishing pads both audio tracks to the end, and deliver() hands the result to the
 * waiting callers.
 */
#include "TolvaneMacCapture/MacRecordingWriter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>

#include "HostKit/Dispatch/HostClock.hpp"
#include "HostKit/Dispatch/SerialQueue.hpp"
#include "TolvaneMacCapture/AudioSamples.hpp"

namespace tolvane {

namespace {

constexpr std::int64_t nanos = 1'000'000'000;
constexpr std::int64_t rate = MacRecordingWriter::sampleRate;
// Gaps up to 10 ms (480 frames) are closed by writing the next buffer early.
constexpr std::int64_t gapToleranceFrames = 480;
// Silence goes out in buffers of at most half a second.
constexpr std::int64_t silenceChunkFrames = 24'000;
// At finish an audio input gets up to 3 s to become ready.
constexpr std::int64_t finishWaitNs = 3'000'000'000;
constexpr std::chrono::milliseconds inputPoll{2};

// ⌊max(d, 0) × 48,000 / 10⁹⌋ without an intermediate that overflows.
std::int64_t framesOf(std::int64_t d) {
    // Negative spans count as 0. Whole seconds and the rest are scaled apart: 1,500,000,000 ns
    // gives 48,000 + 24,000 = 72,000 frames. Even the int64 maximum, which stands for no duration
    // limit, fits this way.
    d = std::max<std::int64_t>(d, 0);
    return (d / nanos) * rate + (d % nanos) * rate / nanos;
}

// f × 10⁹ / 48,000, split the same way.
std::int64_t movieTimeNs(std::int64_t f) { return (f / rate) * nanos + (f % rate) * nanos / rate; }

// The writer's serial queue. Queued jobs hold the writer, so its last
// reference may go on the queue's own thread; a queue cannot join itself,
// so it is then taken down from a helper thread once the current job returns.
std::shared_ptr<SerialQueue> makeWriterQueue() {
    return std::shared_ptr<SerialQueue>(new SerialQueue(MacRecordingWriter::queueLabel),
                                        [](SerialQueue* queue) {
                                            if (queue->isCurrent()) {
                                                std::thread([queue] { delete queue; }).detach();
                                            } else {
                                                delete queue;
                                            }
                                        });
}

std::unique_ptr<AssetWriter> makeDefaultAssetWriter(const MacRecordingWriter::Config& config) {
    MP4WriterOptions options;
    // The fragment interval is a whole number of seconds, at least one.
    const double seconds = std::isfinite(config.fragmentIntervalSeconds)
                               ? std::round(config.fragmentIntervalSeconds)
                               : MacRecordingWriter::fragmentIntervalSeconds;
    // Rounding can give 0, so 0.2 s becomes 1 s, while 10.4 s becomes 10 s. The upper bound keeps
    // the cast to int in range.
    options.fragmentIntervalSeconds = static_cast<int>(std::clamp(seconds, 1.0, 3600.0));
    options.shouldOptimizeForNetworkUse = false;
    return makeMP4AssetWriter(config.url, options);
}

}  // namespace

std::int64_t MacRecordingWriter::Counters::micSilenceNs() const {
    return movieTimeNs(micSilenceFrames);
}
std::int64_t MacRecordingWriter::Counters::gameSilenceNs() const {
    return movieTimeNs(gameSilenceFrames);
}

std::shared_ptr<MacRecordingWriter> MacRecordingWriter::create(const Config& config) {
    return create(config, {});
}

// Fills each empty hook with the real implementation, then starts the file on the caller's thread.
// Nobody else holds the writer yet, so start() can touch its state outside the queue.
std::shared_ptr<MacRecordingWriter> MacRecordingWriter::create(const Config& config,
                                                               Environment environment) {
    if (!environment.makeAssetWriter) environment.makeAssetWriter = makeDefaultAssetWriter;
    if (!environment.enqueue) {
        auto queue = makeWriterQueue();
        environment.enqueue = [queue](std::function<void()> job) { queue->async(std::move(job)); };
    }
    if (!environment.uptimeNs) environment.uptimeNs = [] { return HostClock::nowNs(); };
    if (!environment.sleeper) environment.sleeper = std::make_shared<RealSleeper>();
    std::shared_ptr<MacRecordingWriter> writer(
        new MacRecordingWriter(config, std::move(environment)));
    writer->start(config);
    return writer;
}

// No limit is stored as the int64 maximum, so later comparisons need no separate case.
MacRecordingWriter::MacRecordingWriter(const Config& config, Environment environment)
    : env_(std::move(environment)),
      url_(config.url),
      maximumDurationNs_(
          config.maximumDurationNs.value_or(std::numeric_limits<std::int64_t>::max())) {}

MacRecordingWriter::~MacRecordingWriter() = default;

// Removes any file at the path, then checks all three inputs before adding the first. A negative
// input id counts as a refusal. The writer's own error is preferred over the general cannotStart.
void MacRecordingWriter::start(const Config& config) {
    deleteFile();
    writer_ = env_.makeAssetWriter(config);
    if (!writer_) throw WriterError::cannotStart;

    const VideoInputSettings video{config.width, config.height, config.videoBitsPerSecond,
                                   60,           false,         true};
    const AudioInputSettings micSettings{48'000, 1, 64'000, true};
    const AudioInputSettings gameSettings{48'000, 2, 128'000, true};
    // Track order in the file follows the order added: video, microphone, game.
    for (const AssetWriterInputSettings& settings :
         {AssetWriterInputSettings(video), AssetWriterInputSettings(micSettings),
          AssetWriterInputSettings(gameSettings)}) {
        if (!writer_->canAddInput(settings)) throw WriterError::cannotAddInput;
    }
    videoInput_ = writer_->addInput(video);
    mic_.input = writer_->addInput(micSettings);
    game_.input = writer_->addInput(gameSettings);
    if (videoInput_ < 0 || mic_.input < 0 || game_.input < 0) throw WriterError::cannotAddInput;
    if (!writer_->startWriting()) {
        if (auto error = writer_->error()) throw *error;
        throw WriterError::cannotStart;
    }
}

std::int64_t MacRecordingWriter::hostNowNs() { return HostClock::nowNs(); }

std::optional<std::int64_t> MacRecordingWriter::ptsNs(const SampleBuffer& buffer) {
    return buffer.presentationTimeNs();
}

// Shifts every entry by the same delta, so the first lands on toNs and the spacing is kept: times
// 100 and 120 moved to 0 become 0 and 20. Decode times move along where present. Missing timing or
// an overflow gives no buffer, which the callers count as a drop.
std::optional<SampleBuffer> MacRecordingWriter::retime(const SampleBuffer& buffer,
                                                       std::int64_t toNs) {
    auto timing = buffer.timing();
    if (timing.empty()) return std::nullopt;
    std::int64_t delta = 0;
    if (__builtin_sub_overflow(toNs, timing.front().ptsNs, &delta)) return std::nullopt;
    for (auto& entry : timing) {
        if (__builtin_add_overflow(entry.ptsNs, delta, &entry.ptsNs)) return std::nullopt;
        if (entry.dtsNs && __builtin_add_overflow(*entry.dtsNs, delta, &*entry.dtsNs))
            return std::nullopt;
    }
    return buffer.withTiming(std::move(timing));
}

// MARK: queued entry points

void MacRecordingWriter::queued(std::function<void(MacRecordingWriter&)> work) {
    // The job holds a shared reference, so the writer outlives its queued work. This needs an
    // owner holding it by shared_ptr, which create() provides.
    env_.enqueue([self = shared_from_this(), work = std::move(work)] { work(*self); });
}

void MacRecordingWriter::appendVideo(SampleBuffer frame, std::int64_t ptsNs) {
    queued([frame = std::move(frame), ptsNs](MacRecordingWriter& w) {
        w.doAppendVideo(frame, ptsNs);
    });
}

void MacRecordingWriter::appendMic(SampleBuffer buffer, std::int64_t ptsNs) {
    queued([buffer = std::move(buffer), ptsNs](MacRecordingWriter& w) {
        w.doAppendAudio(Track::mic, buffer, ptsNs);
    });
}

void MacRecordingWriter::appendGame(SampleBuffer buffer, std::int64_t ptsNs) {
    queued([buffer = std::move(buffer), ptsNs](MacRecordingWriter& w) {
        w.doAppendAudio(Track::game, buffer, ptsNs);
    });
}

void MacRecordingWriter::pause(std::int64_t hostNs) {
    queued([hostNs](MacRecordingWriter& w) { w.doPause(hostNs); });
}

void MacRecordingWriter::resume(std::int64_t hostNs) {
    queued([hostNs](MacRecordingWriter& w) { w.doResume(hostNs); });
}

void MacRecordingWriter::tick(std::int64_t hostNs) {
    queued([hostNs](MacRecordingWriter& w) { w.doTick(hostNs); });
}

// Takes effect at once instead of queueing, so jobs already waiting see the cut-off when they run.
// The first time set stays, so the hostNs given to finish() counts only when nothing was sealed
// before.
void MacRecordingWriter::seal(std::int64_t hostNs) {
    std::lock_guard lock(cutoffLock_);
    if (!stopHostNs_) stopHostNs_ = hostNs;
}

void MacRecordingWriter::finish(std::int64_t hostNs,
                                std::function<void(const Finished&)> completion) {
    seal(hostNs);
    queued([completion = std::move(completion)](MacRecordingWriter& w) mutable {
        w.doFinish(std::move(completion));
    });
}

void MacRecordingWriter::cancel() {
    queued([](MacRecordingWriter& w) { w.doCancel(); });
}

// MARK: helpers on the queue

bool MacRecordingWriter::healthy() const {
    return !failureText_ && writer_->status() == AssetWriterStatus::writing;
}

std::optional<std::int64_t> MacRecordingWriter::cutoff() const {
    std::lock_guard lock(cutoffLock_);
    return stopHostNs_;
}

// Movie time at hostNs, ending no later than the cut-off or the start of an open pause. With a
// start at 10 s, an offset of 2 s and a pause open since 18 s, asking at 20 s gives 18 - 2 - 10 =
// 6 s. Empty until the timeline has a start.
std::optional<std::int64_t> MacRecordingWriter::activeDuration(std::int64_t hostNs) const {
    const auto start = timeline_.sessionStartNs();
    if (!start) return std::nullopt;
    std::int64_t end = hostNs;
    if (const auto cut = cutoff(); cut && *cut < end) end = *cut;
    if (pauseStartedNs_ && *pauseStartedNs_ < end) end = *pauseStartedNs_;
    return std::clamp<std::int64_t>(end - timeline_.offsetNs() - *start, 0, maximumDurationNs_);
}

void MacRecordingWriter::countDropped(Track track) {
    ++(track == Track::mic ? counters_.micDropped : counters_.gameDropped);
}

// Asks at least once, so a wait of 0 is a single check without sleeping. Polling also ends early
// when the writer is no longer healthy.
bool MacRecordingWriter::waitForInput(Track track, std::int64_t waitNs, bool useProbe) {
    const AssetWriter::InputId input = state(track).input;
    const std::int64_t deadline = env_.uptimeNs() + std::max<std::int64_t>(waitNs, 0);
    for (;;) {
        std::optional<bool> ready;
        if (useProbe && readinessProbeForTests)
            ready = readinessProbeForTests(track == Track::mic ? "mic" : "game");
        if (ready.value_or(writer_->isReadyForMoreMediaData(input))) return true;
        if (!healthy() || env_.uptimeNs() >= deadline) return false;
        env_.sleeper->sleep(inputPoll, {});
    }
}

void MacRecordingWriter::flush(Track track, std::int64_t limitFrame, std::int64_t waitNs) {
    AudioTrackState& t = state(track);
    if (!t.pending) return;
    PendingAudio held = std::move(*t.pending);
    t.pending.reset();
    const std::int64_t s = held.startFrame;
    const std::int64_t n = held.buffer.numSamples();
    const std::int64_t count = std::min(n, limitFrame - s);
    if (count <= 0) return countDropped(track);
    // The whole span is already written, for instance as silence by a tick, so the buffer came too
    // late and gets its own counter.
    if (t.frames >= s + count) {
        ++(track == Track::mic ? counters_.micLateDropped : counters_.gameLateDropped);
        return;
    }
    if (!waitForInput(track, waitNs, true)) return countDropped(track);
    const std::int64_t gap = s - t.frames;
    // A large gap is filled with silence up to the buffer's start. If the input stopped taking
    // data on the way, the gap is still too wide and the buffer is dropped rather than placed too
    // early.
    if (gap > gapToleranceFrames) {
        t.maxGapNs = std::max(t.maxGapNs, movieTimeNs(gap));
        writeSilence(track, s, 0);
        if (s - t.frames > gapToleranceFrames) return countDropped(track);
    }
    const std::int64_t skip = std::max<std::int64_t>(t.frames - s, 0);
    const std::int64_t keep = std::min(limitFrame - t.frames, count - skip);
    if (keep <= 0) return countDropped(track);
    SampleBuffer buffer = held.buffer;
    if (skip > 0 || keep < n) {
        auto trimmed = buffer.copyForRange(skip, keep);
        if (!trimmed) return countDropped(track);
        buffer = std::move(*trimmed);
    }
    if (!waitForInput(track, waitNs, true)) return countDropped(track);
    // Placed at t.frames, not at its own start, so the audio stays contiguous. Starts come from
    // the timeline, so small gaps closed this way add up until they pass 480 frames together and
    // get silence.
    auto retimed = retime(buffer, movieTimeNs(t.frames));
    if (!retimed) return countDropped(track);
    if (!writer_->append(t.input, *retimed)) {
        countDropped(track);
        if (!healthy()) noteWriterFailure();
        return;
    }
    t.frames += keep;
    const double peak = AudioSamples::peak(*retimed);
    if (track == Track::mic) {
        ++counters_.micAppended;
        counters_.micPeak = std::max(counters_.micPeak, peak);
    } else {
        ++counters_.gameAppended;
        counters_.gamePeak = std::max(counters_.gamePeak, peak);
    }
}

// Fills towards targetFrame in chunks and leaves a rest of up to 480 frames: a gap of 48,300
// becomes two chunks of 24,000, and 300 stay open. One deadline covers all chunks. An early stop
// is not reported; t.frames shows how far it got.
void MacRecordingWriter::writeSilence(Track track, std::int64_t targetFrame, std::int64_t waitNs) {
    AudioTrackState& t = state(track);
    // A track that has had no buffer yet uses its default format, so a source that stays silent
    // can still get a track filled with silence.
    const AudioStreamBasicDescription format = t.firstFormat.value_or(
        track == Track::mic ? AudioSamples::micFormat() : AudioSamples::gameFormat());
    const std::int64_t deadline = env_.uptimeNs() + std::max<std::int64_t>(waitNs, 0);
    if (failureText_) return;
    while (writer_->status() == AssetWriterStatus::writing &&
           targetFrame - t.frames > gapToleranceFrames) {
        while (!writer_->isReadyForMoreMediaData(t.input)) {
            if (!healthy() || env_.uptimeNs() >= deadline) return;
            env_.sleeper->sleep(inputPoll, {});
        }
        const std::int64_t chunk = std::min(targetFrame - t.frames, silenceChunkFrames);
        auto silence = AudioSamples::makeBuffer(format, chunk, movieTimeNs(t.frames), 0, 0);
        if (!silence) return;
        if (!writer_->append(t.input, *silence)) return;
        t.frames += chunk;
        (track == Track::mic ? counters_.micSilenceFrames : counters_.gameSilenceFrames) += chunk;
        if (failureText_) return;
    }
}

// Keeps the first failure's text and raises onFatal once. The flag is shared with
// raiseFormatChanged(), so the owner hears of whichever comes first.
void MacRecordingWriter::noteWriterFailure() {
    if (!failureText_) {
        if (const auto error = writer_->error()) {
            failureText_ =
                error->description + " (" + error->domain + " " + std::to_string(error->code) + ")";
        } else {
            failureText_ = "the writer stopped with status " +
                           std::to_string(static_cast<int>(writer_->status()));
        }
    }
    if (!fatalRaised_) {
        fatalRaised_ = true;
        if (onFatal) onFatal(StopReason::writerError);
    }
}

// failureText_ stays empty here, so the writer still counts as healthy and the file can be
// finished.
void MacRecordingWriter::raiseFormatChanged() {
    if (fatalRaised_) return;
    fatalRaised_ = true;
    if (onFatal) onFatal(StopReason::formatChanged);
}

// Keeps the result for finish() calls that come later, and empties the list before any callback
// runs.
void MacRecordingWriter::deliver(const Finished& result) {
    finishResult_ = result;
    auto waiters = std::move(finishWaiters_);
    finishWaiters_.clear();
    for (auto& waiter : waiters) {
        if (waiter) waiter(result);
    }
}

bool MacRecordingWriter::fileExists() const {
    std::error_code ec;
    return std::filesystem::exists(url_, ec);
}

void MacRecordingWriter::deleteFile() const {
    std::error_code ec;
    std::filesystem::remove(url_, ec);
}

// MARK: the queued operations

void MacRecordingWriter::doAppendVideo(const SampleBuffer& frame, std::int64_t ptsNs) {
    if (finished_) return;
    if (!healthy()) return noteWriterFailure();
    const auto drop = [this] { ++counters_.videoDropped; };
    if (const auto cut = cutoff(); cut && ptsNs >= *cut) return drop();
    // Works on a copy of the timeline that is taken over only after the append succeeds, so a
    // dropped frame neither starts the movie nor shifts it.
    MediaTimeline next = timeline_;
    const auto adjusted = next.video(ptsNs);
    if (!adjusted) return drop();
    const std::int64_t rel = *adjusted - *next.sessionStartNs();
    if (rel >= maximumDurationNs_) return drop();
    // Video does not wait: a frame that finds the input busy is dropped so that the queue keeps
    // moving.
    if (!writer_->isReadyForMoreMediaData(videoInput_)) return drop();
    auto retimed = retime(frame, rel);
    if (!retimed) return drop();
    if (!writerSessionOpened_) {
        writer_->startSession(0);
        writerSessionOpened_ = true;
    }
    if (!writer_->append(videoInput_, *retimed)) {
        drop();
        if (!healthy()) noteWriterFailure();
        return;
    }
    timeline_ = next;
    ++counters_.videoAppended;
    if (counters_.videoAppended == 1 && onFirstFrame) onFirstFrame(ptsNs);
}

// Checks the buffer, writes the one held before it and then holds this one. The delay of one
// buffer lets a later pause or cut-off still trim the end of the sound.
void MacRecordingWriter::doAppendAudio(Track track, const SampleBuffer& buffer,
                                       std::int64_t ptsNs) {
    if (finished_) return;
    if (!healthy()) return noteWriterFailure();
    const auto cut = cutoff();
    if (cut && ptsNs >= *cut) return countDropped(track);
    const auto format = AudioSamples::asbd(buffer);
    if (!format) return;
    AudioTrackState& t = state(track);
    // The first buffer must be at 48,000 Hz, fractions ignored; it then fixes the format that
    // later ones must match.
    const bool formatOK = t.firstFormat ? AudioSamples::sameFormat(*t.firstFormat, *format)
                                        : std::trunc(format->sampleRate) == 48'000.0;
    if (!formatOK) {
        raiseFormatChanged();
        return countDropped(track);
    }
    if (!t.firstFormat) t.firstFormat = *format;
    const auto adjusted = track == Track::mic ? timeline_.audio(ptsNs) : timeline_.gameAudio(ptsNs);
    if (!adjusted) return countDropped(track);
    const std::int64_t startFrame = framesOf(*adjusted - *timeline_.sessionStartNs());
    std::optional<std::int64_t> active;
    if (cut) active = activeDuration(*cut);
    const std::int64_t limitFrame = framesOf(active.value_or(maximumDurationNs_));
    if (startFrame >= limitFrame) return countDropped(track);
    flush(track, limitFrame, 0);
    t.pending = PendingAudio{buffer, startFrame};
}

// A second pause is ignored, so the first start time stands. Held buffers are written now, trimmed
// at the pause.
void MacRecordingWriter::doPause(std::int64_t hostNs) {
    if (finished_ || timeline_.isPaused()) return;
    timeline_.pause(hostNs);
    pauseStartedNs_ = hostNs;
    if (!healthy()) return;
    if (const auto active = activeDuration(hostNs)) {
        const std::int64_t limit = framesOf(*active);
        flush(Track::mic, limit, 0);
        flush(Track::game, limit, 0);
    }
}

void MacRecordingWriter::doResume(std::int64_t hostNs) {
    if (finished_) return;
    if (!timeline_.resume(hostNs)) return;
    // A pause that ends before the movie has a start adds nothing to the paused time.
    if (timeline_.sessionStartNs() && pauseStartedNs_)
        pausedNs_ += std::max<std::int64_t>(hostNs - *pauseStartedNs_, 0);
    pauseStartedNs_.reset();
}

void MacRecordingWriter::doTick(std::int64_t hostNs) {
    if (finished_) return;
    if (!healthy()) return noteWriterFailure();
    if (timeline_.isPaused()) return;
    const auto active = activeDuration(hostNs);
    if (!active) return;
    for (const Track track : {Track::mic, Track::game}) {
        AudioTrackState& t = state(track);
        // At least 2 s behind, and half a second more than the largest gap seen.
        const std::int64_t allowance =
            std::max<std::int64_t>(t.maxGapNs + 500'000'000, 2'000'000'000);
        // Silence written too early would cover the place of sound still on its way, so the fill
        // stays behind. A largest gap of 1.8 s gives an allowance of 2.3 s: at 10 s of movie the
        // target is 7.7 s, frame 369,600. Early on the difference is negative and framesOf() makes
        // it 0.
        std::int64_t target = framesOf(*active - allowance);
        if (t.pending) {
            if (target >= t.pending->startFrame + t.pending->buffer.numSamples()) {
                flush(track, target, 0);
            } else {
                target = std::min(target, t.pending->startFrame);
            }
        }
        if (target - t.frames > gapToleranceFrames) writeSilence(track, target, 0);
    }
}

// A repeated call gets the stored result, or joins the waiters while the file is still being
// closed. finished_ is set before any work, so samples queued afterwards are ignored.
void MacRecordingWriter::doFinish(std::function<void(const Finished&)> completion) {
    if (finished_) {
        if (finishResult_) {
            if (completion) completion(*finishResult_);
        } else {
            finishWaiters_.push_back(std::move(completion));
        }
        return;
    }
    finished_ = true;
    finishWaiters_.push_back(std::move(completion));

    const std::int64_t cut = cutoff().value_or(hostNowNs());
    const auto active = activeDuration(cut);
    // Without a start there is no movie: the file is removed, and an earlier failure is preferred
    // as the explanation.
    if (!active) {
        if (writer_->status() == AssetWriterStatus::writing) writer_->cancelWriting();
        deleteFile();
        std::string error = "no video frame was written";
        if (failureText_) {
            error = *failureText_;
        } else if (const auto e = writer_->error()) {
            error = e->description;
        }
        return deliver(Finished{counters_, 0, pausedNs_, error, false});
    }
    // A pause still open at the cut-off is added: paused at 30 s and cut at 35 s, it gives 5 s.
    const std::int64_t openPause =
        pauseStartedNs_ ? std::max<std::int64_t>(cut - *pauseStartedNs_, 0) : 0;
    const std::int64_t paused = pausedNs_ + openPause;
    const auto failureOutcome = [&] {
        noteWriterFailure();
        deliver(Finished{counters_, *active, paused, failureText_, fileExists()});
    };
    if (!healthy()) return failureOutcome();

    const std::int64_t limit = framesOf(*active);
    // Held sound goes first, then silence pads each track towards the end. Silence written first
    // would cover the place of the held buffers.
    flush(Track::mic, limit, finishWaitNs);
    flush(Track::game, limit, finishWaitNs);
    writeSilence(Track::mic, limit, finishWaitNs);
    writeSilence(Track::game, limit, finishWaitNs);
    if (!healthy()) return failureOutcome();

    writer_->markAsFinished(videoInput_);
    writer_->markAsFinished(mic_.input);
    writer_->markAsFinished(game_.input);
    writer_->endSession(*active);
    const Counters snapshot = counters_;
    const std::int64_t timelineNs = *active;
    // The completion goes back through the queue before it touches the writer's state, and the
    // captured reference keeps the writer alive until then. A finish() call in between joins the
    // waiters.
    writer_->finishWriting([self = shared_from_this(), snapshot, timelineNs, paused] {
        self->queued([snapshot, timelineNs, paused](MacRecordingWriter& w) {
            std::optional<std::string> error;
            if (w.writer_->status() != AssetWriterStatus::completed) {
                const auto e = w.writer_->error();
                error = e ? e->description : std::string("writer failed");
            }
            w.deliver(
                Finished{snapshot, timelineNs, paused, error, error ? w.fileExists() : false});
        });
    });
}

// Does nothing once finishing has begun. Otherwise the stored result answers a later finish() at
// once, which the session relies on when a start fails.
void MacRecordingWriter::doCancel() {
    if (finished_) return;
    finished_ = true;
    if (writer_->status() == AssetWriterStatus::writing) writer_->cancelWriting();
    deleteFile();
    deliver(Finished{counters_, 0, 0, std::string("cancelled"), false});
}

}  // namespace tolvane
