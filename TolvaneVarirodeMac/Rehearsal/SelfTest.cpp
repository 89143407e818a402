/*
 * Records a launched test game on a schedule of pauses and reports what was recorded. A run passes
 * its guards, launches the game, starts the recording, follows the schedule, stops, ends the game
 * and then probes the movie for its tracks. Everything it needs from the machine comes in through
 * the parts, which production() fills with the real launcher, capture and clocks. A flag shared
 * with the recording's automatic stop cuts the schedule short. The asynchronous entry does all
 * this on a thread of its own and posts the report back to the Qt application's thread.
 */
#include "TolvaneVarirodeMac/Rehearsal/SelfTest.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>

#include "HostKit/Bundle/RunningBundle.hpp"
#include "HostKit/Session/ChildOutput.hpp"
#include "HostKit/Text/CLocaleNumber.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacCapture/MacRecordingSession.hpp"
#include "TolvaneMacCapture/MacRecordingWriter.hpp"
#include "TolvaneMacCore/SelfTest/DevStandInPlatform.hpp"
#include "TolvaneMacCore/SelfTest/ReportFile.hpp"
#include "TolvaneMacCore/SelfTest/SelfTestPolicy.hpp"
#include "TolvaneMacPlatform/Game/GameError.hpp"
#include "TolvaneMacPlatform/Game/LaunchServicesLauncher.hpp"

// Qt last: its keywords would otherwise rename identifiers in our headers.
#include <QCoreApplication>
#include <QMetaObject>

namespace tolvane {

// Keeps the first reason and drops later ones, so the value tells what ended the schedule. The
// lock lets the recording report a stop from a different thread than the one polling the flag.
void StopFlag::set(StopReason reason) {
    std::lock_guard guard(lock_);
    if (!value_) value_ = reason;
}

bool StopFlag::isSet() const {
    std::lock_guard guard(lock_);
    return value_.has_value();
}

std::optional<StopReason> StopFlag::value() const {
    std::lock_guard guard(lock_);
    return value_;
}

namespace {

// Fits the capture session to the interface the run works with. Calls and host times in
// nanoseconds are passed on unchanged, and the session is shared because others may hold it too.
class SessionRecording final : public SelfTestRecording {
public:
    explicit SessionRecording(std::shared_ptr<MacRecordingSession> session)
        : session_(std::move(session)) {}

    void start() override { session_->start(); }
    void pause(std::int64_t hostNs) override { session_->pause(hostNs); }
    void resume(std::int64_t hostNs) override { session_->resume(hostNs); }
    RecordingReport stop(std::int64_t hostNs) override { return session_->stop(hostNs); }

private:
    std::shared_ptr<MacRecordingSession> session_;
};

// Rethrows the stored exception so that the catch clauses can sort it by type. The specific types
// must come before std::exception, and the last clause gives even a foreign exception a text, so
// nothing escapes into the run.
std::string startFailure(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const MacRecordingSession::SessionError& error) {
        return error == MacRecordingSession::SessionError::notEnoughSpace ? "notEnoughSpace"
                                                                          : "noMicrophone";
    } catch (const GameError& error) {
        return error.reason;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

SelfTest::Parts SelfTest::Parts::production(std::string_view bundleId) {
    Parts parts;
    parts.outputState = [] { return SystemAudio::outputState(); };
    parts.bundleId = std::string(bundleId);
    parts.bundlePath = hostkit::RunningBundle::path();
    parts.launcher = std::make_shared<LaunchServicesLauncher>();
    parts.makeRecording = [](const std::filesystem::path& movie, std::int32_t pid,
                             std::function<void(StopReason)> autoStop) {
        auto session = MacRecordingSession::create(
            movie, pid, std::string(DevStandInPlatform::testGameBundleId), std::nullopt,
            std::nullopt);
        // The callback is attached before the session is handed out. As run() calls start() only
        // afterwards, a stop right after the start is not missed.
        session->onAutoStop = std::move(autoStop);
        return std::unique_ptr<SelfTestRecording>(
            std::make_unique<SessionRecording>(std::move(session)));
    };
    // Two clocks are in use: the host clock stamps the pause, resume and stop calls, while the
    // steady one below times the schedule.
    parts.hostNowNs = [] { return MacRecordingWriter::hostNowNs(); };
    parts.now = steadyNow;
    parts.sleeper = std::make_shared<RealSleeper>();
    parts.tracks = [](const std::filesystem::path& movie) { return SelfTest::tracks(movie); };
    return parts;
}

RecordingReport SelfTest::run(const SelfTestOptions& options, const Parts& parts) {
    RecordingReport report;
    const SystemAudio::OutputState output = parts.outputState();
    // The guards come before the launch, so a refused run starts no game and returns a report with
    // a single error.
    if (!SelfTestPolicy::audioIsSilent(output.volume, output.muted)) {
        report.errors.emplace_back(notSilent);
        return report;
    }
    if (!options.isConsistent()) {
        report.errors.emplace_back(inconsistent);
        return report;
    }
    // Without a bundle path the policy is not asked at all; both that and its refusal end in the
    // same error.
    const std::optional<std::filesystem::path> game =
        parts.bundlePath
            ? SelfTestPolicy::gamePath(parts.bundleId, *parts.bundlePath, options.gamePath)
            : std::nullopt;
    if (!game) {
        report.errors.emplace_back(notTheTestGame);
        return report;
    }

    std::int32_t pid = 0;
    try {
        // Only the process id is kept. It names the process to record and, later, the one to end,
        // so each way out from here on must terminate it.
        pid = parts.launcher->open(*game).pid;
    } catch (const GameError& error) {
        report.errors.push_back("cannot launch the test game: " + error.reason);
        return report;
    } catch (const std::exception& error) {
        report.errors.push_back(std::string("cannot launch the test game: ") + error.what());
        return report;
    }
    // The game gets this time between its launch and the start of the recording.
    parts.sleeper->sleep(windowGrace, {});

    const std::filesystem::path movie(options.outputPath);
    std::error_code ignored;
    // A bare file name has no parent folder, so there is nothing to create. A failure here is not
    // reported; the run goes on to the recording.
    if (movie.has_parent_path()) std::filesystem::create_directories(movie.parent_path(), ignored);

    // The callback holds its own share of the flag, so a late automatic stop still finds it after
    // this function has returned.
    const auto flag = std::make_shared<StopFlag>();
    std::unique_ptr<SelfTestRecording> recording;
    try {
        recording =
            parts.makeRecording(movie, pid, [flag](StopReason reason) { flag->set(reason); });
        recording->start();
    } catch (...) {
        // The exception is stored first so that the game can be ended before the failure is put
        // into words. Creating the recording and starting it are covered alike.
        const std::exception_ptr failure = std::current_exception();
        parts.launcher->terminate(pid);
        report.errors.push_back("start failed: " + startFailure(failure));
        return report;
    }
    // Second 0 of the schedule is the moment start() returned; the launch and the grace time do
    // not count.
    const auto started = parts.now();

    // Waits until `at` seconds after the start, checking every 200 ms at most; the first
    // automatic stop ends this and every later wait at once.
    const auto waitUntil = [&](SelfTestOptions::Seconds at) {
        while (!flag->isSet()) {
            const auto remaining = at - std::chrono::duration<double>(parts.now() - started);
            if (remaining.count() <= 0) return;
            // Rounding up keeps a rest below one millisecond from becoming a sleep of 0 and a busy
            // loop. With 450 ms left, the slices are 200, 200 and 50 ms.
            const auto slice = std::min<std::chrono::milliseconds>(
                schedulePoll, std::chrono::ceil<std::chrono::milliseconds>(remaining));
            parts.sleeper->sleep(slice, {});
        }
    };
    // Times count from the start, not from the previous step, so delays do not add up. A pause at
    // 2 s with a length of 3 s resumes at 5 s. After an automatic stop the waits return at once,
    // but the remaining pause and resume calls are still made.
    for (const SelfTestOptions::Pause& pause : options.pauses) {
        waitUntil(pause.at);
        recording->pause(parts.hostNowNs());
        waitUntil(pause.at + pause.length);
        recording->resume(parts.hostNowNs());
    }
    // The length includes the paused time: 10 s with a 3 s pause still stops 10 s after the start.
    waitUntil(options.length);
    // The session's report replaces the local one completely, so anything added to it earlier
    // would be lost.
    report = recording->stop(parts.hostNowNs());
    // The recording is released before the movie is probed, and the tracks are filled in last
    // because they are read from the file on disk.
    recording.reset();
    parts.launcher->terminate(pid);
    report.tracks = parts.tracks(movie);
    return report;
}

std::vector<RecordingReport::Track> SelfTest::parseTracks(const std::string& probeJSON) {
    std::vector<RecordingReport::Track> tracks;
    JSONValue root;
    try {
        root = JSONValue::parse(probeJSON);
    } catch (const JSONParseError&) {
        return tracks;
    }
    const auto streams = root["streams"];
    const JSONValue::Array* list = streams ? streams->arrayPtr() : nullptr;
    // Text that is not JSON, or has no "streams" array, gives an empty list rather than an error.
    if (list == nullptr) return tracks;
    for (const JSONValue& stream : *list) {
        RecordingReport::Track track;
        track.kind = JSONValue::optString(stream["codec_type"]);
        // ffprobe writes the duration as a decimal string, "N/A" or nothing when unknown.
        // It writes a point whatever the locale, so it is read in the C locale.
        const std::optional<double> seconds =
            CLocaleNumber::read(JSONValue::optString(stream["duration"]));
        // A missing, negative or infinite duration leaves the track's default in place. The track
        // is added all the same, so the list keeps one entry per stream, in order.
        if (seconds && std::isfinite(*seconds) && *seconds >= 0) track.durationSeconds = *seconds;
        tracks.push_back(std::move(track));
    }
    return tracks;
}

std::vector<RecordingReport::Track> SelfTest::tracks(const std::filesystem::path& movie,
                                                     const std::filesystem::path& ffprobe,
                                                     std::chrono::milliseconds limit) {
    // The "--" ends the options, so a movie name that begins with a dash is still read as a file.
    const hostkit::ChildOutput probe =
        hostkit::ChildOutput::run(ffprobe,
                                  {"-v", "error", "-show_entries", "stream=codec_type,duration",
                                   "-of", "json", "--", movie.string()},
                                  limit);
    // A probe that ran out of time gives no tracks; its partial output is not parsed.
    if (!probe.finished) return {};
    return parseTracks(probe.output);
}

int SelfTest::finish(const RecordingReport& report, const std::filesystem::path& reportPath) {
    bool written = true;
    try {
        ReportFile::write(report.json(), reportPath);
    } catch (const std::exception&) {
        // A report nobody can read is no pass: the caller would see success without proof.
        written = false;
    }
    // A 0 needs both an empty error list and a written report, so a clean recording whose report
    // could not be saved gives 1.
    return report.errors.empty() && written ? 0 : 1;
}

void startRecordSelfTest(const SelfTestOptions& options,
                         std::function<void(RecordingReport)> done) {
    const std::string bundleId = hostkit::RunningBundle::identifier();
    // The options are copied because the detached thread outlives this call. The run sleeps and
    // waits for a child process, which would block the main loop here.
    std::thread([options, bundleId, done = std::move(done)]() mutable {
        RecordingReport report = SelfTest::run(options, SelfTest::Parts::production(bundleId));
        // The queued call runs `done` on the application object's thread, once its event loop gets
        // to it, and not on the worker.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [done = std::move(done), report = std::move(report)]() mutable {
                done(std::move(report));
            },
            Qt::QueuedConnection);
    }).detach();
}

}  // namespace tolvane
