/*
 * Runs one recording from the free-space check to the finished report. start() creates the writer,
 * publishes it under lock_, then starts the microphone and the screen source, whose samples are
 * handed to the writer with their timestamps. The exit watch, the monitor, the writer and stream
 * failures ask for an automatic stop through raise(), which tells the owner and stops nothing
 * itself. stop() seals the timeline, shuts down watches and sources, waits for the writer and
 * checks the file. Callbacks can arrive on other threads, so the state they share sits behind
 * lock_.
 */
#include "TolvaneMacCapture/MacRecordingSession.hpp"

#include <future>
#include <system_error>

#include "HostKit/Files/VolumeSpace.hpp"
#include "HostKit/Media/MovieReader.hpp"
#include "HostKit/Workspace/ProcessWatch.hpp"
#include "TolvaneMacCapture/AVMicSource.hpp"
#include "TolvaneMacCapture/SCKScreenSource.hpp"
#include "TolvaneMacCore/Recording/StopPolicy.hpp"

namespace tolvane {

namespace {

constexpr double nanos = 1'000'000'000.0;
// A microphone peak above this counts as sound; a sine source at full
// scale is far above, an unplugged input's noise floor below.
constexpr double micSignalThreshold = 0.002;
// Diagnostics are kept until 50 messages are held; failures always.
constexpr std::size_t maxDiagnostics = 50;

}  // namespace

MacRecordingSession::Probes MacRecordingSession::Probes::system() {
    Probes probes;
    probes.freeBytes = [](const std::filesystem::path& folder) {
        return hostkit::availableBytes(folder);
    };
    // The error_code overload keeps a missing file from throwing; it yields no value, which both
    // callers here turn into 0 bytes.
    probes.fileBytes = [](const std::filesystem::path& file) -> std::optional<std::int64_t> {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(file, error);
        if (error) return std::nullopt;
        return static_cast<std::int64_t>(size);
    };
    probes.processExists = [](std::int32_t pid) { return hostkit::processExists(pid); };
    probes.watchExit = [](std::int32_t pid, std::function<void()> exited) -> std::shared_ptr<void> {
        return std::make_shared<hostkit::ProcessExitWatch>(pid, std::move(exited));
    };
    return probes;
}

std::shared_ptr<MacRecordingSession> MacRecordingSession::create(
    std::filesystem::path outputURL, std::int32_t pid, std::string bundleId,
    std::optional<GameProcessIdentity> identity, std::optional<std::int64_t> maximumDurationNs,
    ScreenFactory screenFactory, MicFactory micFactory, Probes probes) {
    if (!screenFactory) {
        screenFactory = [identity](std::int32_t gamePid, const std::string& gameBundleId) {
            return std::shared_ptr<ScreenSource>(
                SCKScreenSource::make(gamePid, gameBundleId, identity));
        };
    }
    if (!micFactory)
        micFactory = [] { return std::shared_ptr<MicSource>(std::make_shared<AVMicSource>()); };
    return std::shared_ptr<MacRecordingSession>(new MacRecordingSession(
        std::move(outputURL), pid, std::move(bundleId), maximumDurationNs, std::move(screenFactory),
        std::move(micFactory), std::move(probes)));
}

MacRecordingSession::MacRecordingSession(std::filesystem::path url, std::int32_t pid,
                                         std::string bundleId,
                                         std::optional<std::int64_t> maximumDurationNs,
                                         ScreenFactory makeScreen, MicFactory makeMic,
                                         Probes probes)
    : url_(std::move(url)),
      pid_(pid),
      bundleId_(std::move(bundleId)),
      maximumDurationNs_(maximumDurationNs),
      makeScreen_(std::move(makeScreen)),
      makeMic_(std::move(makeMic)),
      probes_(std::move(probes)) {}

// Destroying cancels nothing the owner started: a started session is stopped
// first. The monitor and the exit watch only hold the session weakly.
MacRecordingSession::~MacRecordingSession() {
    if (monitor_) monitor_->cancel();
    monitor_.reset();
}

// Returns a counted copy, so a caller on another thread keeps the writer alive after the lock is
// released, even if abandon() clears the member.
std::shared_ptr<MacRecordingWriter> MacRecordingSession::writer() const {
    std::lock_guard lock(lock_);
    return writer_;
}

void MacRecordingSession::start() {
    const std::filesystem::path folder = url_.parent_path();
    // Unknown free space does not block the start. The refusal is thrown before the try block, so
    // abandon() does not run and a file already at url_ is left alone.
    if (const std::optional<std::int64_t> free = probes_.freeBytes(folder.empty() ? "." : folder)) {
        if (!StopPolicy::canStart(*free)) throw SessionError::notEnoughSpace;
    }
    try {
        screen_ = makeScreen_(pid_, bundleId_);

        MacRecordingWriter::Config config(url_, screen_->width(), screen_->height());
        config.videoBitsPerSecond = videoBitsPerSecond;
        config.fragmentIntervalSeconds = fragmentIntervalSeconds;
        config.maximumDurationNs = maximumDurationNs_;
        std::shared_ptr<MacRecordingWriter> writer = MacRecordingWriter::create(config);
        // The session owns the writer and the sources, so a strong reference in their callbacks
        // could form a cycle that keeps them all alive.
        const std::weak_ptr<MacRecordingSession> weak = weak_from_this();
        writer->onFatal = [weak](StopReason reason) {
            if (auto self = weak.lock()) self->raise(reason);
        };
        writer->onFirstFrame = [weak](std::int64_t hostNs) {
            if (auto self = weak.lock(); self && self->onFirstFrame) self->onFirstFrame(hostNs);
        };
        {
            std::lock_guard lock(lock_);
            writer_ = writer;
            report_.targetApp = screen_->appName();
            report_.captureWidth = screen_->width();
            report_.captureHeight = screen_->height();
        }

        mic_ = makeMic_();
        mic_->start([weak](const SampleBuffer& buffer, std::int64_t hostNs) {
            auto self = weak.lock();
            if (!self) return;
            if (auto w = self->writer()) w->appendMic(buffer, hostNs);
        });

        // The microphone runs before the game's frames and sound flow.
        screen_->start(weak);
    } catch (...) {
        abandon();
        throw;
    }
    watchGame();
    startMonitor();
}

// Each step tolerates a member that was not set yet, since start() can fail at any point of its
// try block. The sources stop before the writer is taken away.
void MacRecordingSession::abandon() {
    if (mic_) mic_->stop();
    mic_.reset();
    if (screen_) screen_->stop();
    screen_.reset();
    std::shared_ptr<MacRecordingWriter> writer;
    {
        std::lock_guard lock(lock_);
        writer = std::move(writer_);
        writer_.reset();
    }
    if (writer) {
        // The cancel runs on the writer's queue; wait for it, so the file is
        // gone before the start reports its failure.
        std::promise<void> done;
        writer->cancel();
        // cancel() stores a result on the writer's serial queue, so the finish() queued behind it
        // is answered with that result at once and releases the wait.
        writer->finish(MacRecordingWriter::hostNowNs(),
                       [&done](const MacRecordingWriter::Finished&) { done.set_value(); });
        done.get_future().wait();
    }
    std::error_code ignored;
    std::filesystem::remove(url_, ignored);
}

// autoStop_ decides under the lock whether this reason counts. onAutoStop runs after the lock is
// released: the mutex is not recursive, and a callback using the session could block on it.
void MacRecordingSession::raise(StopReason reason) {
    {
        std::lock_guard lock(lock_);
        if (!autoStop_.raise(reason)) return;
    }
    if (onAutoStop) onAutoStop(reason);
}

void MacRecordingSession::watchGame() {
    const std::weak_ptr<MacRecordingSession> weak = weak_from_this();
    exitWatcher_ = probes_.watchExit(pid_, [weak] {
        if (auto self = weak.lock()) self->raise(StopReason::appExited);
    });
}

void MacRecordingSession::startMonitor() {
    monitorQueue_ = std::make_unique<SerialQueue>("tolvane.monitor");
    const std::weak_ptr<MacRecordingSession> weak = weak_from_this();
    // The count lives outside the callback so that it carries over between beats. It is raised
    // before use: the first beat is 1, and the first file check comes on beat 4.
    auto ticks = std::make_shared<std::int64_t>(0);
    monitor_ = monitorQueue_->scheduleRepeating(probes_.monitorInterval, [weak, ticks] {
        if (auto self = weak.lock()) self->monitorTick(++*ticks);
    });
}

// Nudges the writer first so that silent stretches get filled, then looks for the game. This
// polling backs up the exit watch; if both notice the same exit, raise() reports it once.
void MacRecordingSession::monitorTick(std::int64_t tick) {
    if (auto w = writer()) w->tick(MacRecordingWriter::hostNowNs());
    if (!probes_.processExists(pid_)) {
        raise(StopReason::appExited);
        return;
    }
    // The file system is asked on every fourth beat only (every 2 s).
    if (tick % 4 != 0) return;
    const std::int64_t fileBytes = probes_.fileBytes(url_).value_or(0);
    const std::optional<std::int64_t> freeBytes = probes_.freeBytes(url_.parent_path());
    if (const std::optional<StopReason> reason = StopPolicy::decide(fileBytes, freeBytes))
        raise(*reason);
}

// A frame without a presentation time is skipped, since the writer places samples by that time.
void MacRecordingSession::screenFrame(const SampleBuffer& frame) {
    const auto w = writer();
    if (!w) return;
    if (const std::optional<std::int64_t> pts = frame.presentationTimeNs())
        w->appendVideo(frame, *pts);
}

void MacRecordingSession::gameAudio(const SampleBuffer& buffer) {
    const auto w = writer();
    if (!w) return;
    if (const std::optional<std::int64_t> pts = buffer.presentationTimeNs())
        w->appendGame(buffer, *pts);
}

void MacRecordingSession::screenFailed(const std::string& message) {
    {
        std::lock_guard lock(lock_);
        streamErrors_.push_back(message);
        // Once stop() has begun, the message is still kept but raises no automatic stop.
        if (stopped_) return;
    }
    // A stream that died because the game quit is the game's exit.
    const bool alive = probes_.processExists(pid_);
    if (const std::optional<StopReason> reason = AutoStop::decide(alive, true)) raise(*reason);
}

void MacRecordingSession::screenDiagnostic(const std::string& message) {
    std::lock_guard lock(lock_);
    // The limit counts failures too, as both kinds share the list: 50 stored failures leave no
    // room for a diagnostic.
    if (streamErrors_.size() < maxDiagnostics) streamErrors_.push_back(message);
}

void MacRecordingSession::pause(std::int64_t hostNs) {
    if (auto w = writer()) w->pause(hostNs);
    if (screen_) screen_->setPaused(true);
}

void MacRecordingSession::resume(std::int64_t hostNs) {
    if (screen_) screen_->setPaused(false);
    if (auto w = writer()) w->resume(hostNs);
}

void MacRecordingSession::seal(std::int64_t hostNs) {
    if (auto w = writer()) w->seal(hostNs);
}

// Waits for work on the writer's queue, so it must not be called from a callback running there,
// which onAutoStop can be after a writer error. The lock is not held while waiting, because
// raise() may need it on that same queue. A concurrent second call may see the report before it is
// filled in.
RecordingReport MacRecordingSession::stop(std::int64_t hostNs) {
    {
        std::lock_guard lock(lock_);
        if (stopped_) return report_;
        stopped_ = true;
    }
    // Sealing first fixes the end: samples stamped at the cut-off or later are dropped, however
    // long the shutdown below takes.
    seal(hostNs);
    if (monitor_) monitor_->cancel();
    monitor_.reset();
    exitWatcher_.reset();
    if (mic_) mic_->stop();
    bool framingUsed = false;
    if (screen_) {
        screen_->stop();
        framingUsed = screen_->windowFramingUsed();
    }

    std::optional<MacRecordingWriter::Finished> finished;
    if (const auto w = writer()) {
        std::promise<MacRecordingWriter::Finished> done;
        std::future<MacRecordingWriter::Finished> result = done.get_future();
        // A promise can be set once; a second call would throw. The flag is shared with the
        // callback, so a late repeat finds it used and does not touch the local promise.
        auto once = std::make_shared<std::once_flag>();
        w->finish(hostNs, [&done, once](const MacRecordingWriter::Finished& value) {
            std::call_once(*once, [&] { done.set_value(value); });
        });
        finished = result.get();
    }

    const std::int64_t fileBytes = probes_.fileBytes(url_).value_or(0);
    std::optional<std::string> problem;
    std::optional<std::int64_t> audioTracks;
    // The file is opened only when the writer reported success. It must then have bytes, be
    // readable and hold a video track. After a writer error audioTracks stays empty.
    if (finished && !finished->error) {
        const std::optional<MovieInfo> movie = MovieReader::read(url_);
        if (movie) audioTracks = movie->audioTrackCount();
        if (fileBytes <= 0 || !movie || movie->videoTrackCount() == 0) problem = noVideoTrack;
    }

    std::lock_guard lock(lock_);
    report_.outputPath = url_.string();
    report_.fileBytes = fileBytes;
    report_.captureScope = framingUsed ? "window" : "application";
    report_.audioTrackCount = audioTracks;
    if (finished) {
        const MacRecordingWriter::Counters& c = finished->counters;
        report_.timelineSeconds = static_cast<double>(finished->timelineNs) / nanos;
        report_.pausedSeconds = static_cast<double>(finished->pausedNs) / nanos;
        report_.videoFramesAppended = c.videoAppended;
        report_.videoFramesDropped = c.videoDropped;
        report_.micBuffersAppended = c.micAppended;
        report_.micBuffersDropped = c.micDropped;
        report_.gameBuffersAppended = c.gameAppended;
        report_.gameBuffersDropped = c.gameDropped;
        report_.micLateDropped = c.micLateDropped;
        report_.gameLateDropped = c.gameLateDropped;
        report_.micSilenceSeconds = static_cast<double>(c.micSilenceNs()) / nanos;
        report_.gameSilenceSeconds = static_cast<double>(c.gameSilenceNs()) / nanos;
        report_.micPeak = c.micPeak;
        report_.gamePeak = c.gamePeak;
        // The comparison is strict: a peak of exactly 0.002 counts as no signal.
        report_.micSignalSeen = c.micPeak > micSignalThreshold;
    }
    if (autoStop_.reason)
        report_.stopReason = std::string(stop_reason::rawValue(*autoStop_.reason));
    // At most one of the two is set, because the file is checked only without a writer error. It
    // goes into both lists, while the stream messages below go into errors alone.
    for (const std::optional<std::string>& text :
         {finished ? finished->error : std::nullopt, problem}) {
        if (!text) continue;
        report_.errors.push_back(*text);
        report_.fileErrors.push_back(*text);
    }
    report_.errors.insert(report_.errors.end(), streamErrors_.begin(), streamErrors_.end());
    return report_;
}

}  // namespace tolvane
