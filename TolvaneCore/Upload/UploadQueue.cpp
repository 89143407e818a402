/*
 * Sends queued recordings one after another on a background thread and publishes snapshots of its
 * state. start() launches a run, which takes the front id, loads and uploads that recording and
 * removes the id, until the queue is empty or a pause or a queue-stopping error ends it. The run
 * and the public methods share one State, held by shared_ptr so that it can outlive the queue
 * object. Where both locks are needed, publishMutex is taken before mutex, and callbacks run
 * without mutex. pause() and clear() ask the run to stop but do not wait for it.
 */
#include "TolvaneCore/Upload/UploadQueue.hpp"

#include <algorithm>
#include <condition_variable>

#include "TolvaneCore/Api/UploadPolicy.hpp"
#include "TolvaneCore/Base/ErrorMapping.hpp"
#include "TolvaneCore/Recording/SessionStore.hpp"
#include "TolvaneCore/Upload/UploadWorker.hpp"
#include "TolvaneCore/Upload/UploadableSessionRecord.hpp"

namespace tolvane {

struct UploadQueue::State {
    LoadRecording loadRecording;
    Upload upload;
    UpdateFailure updateFailure;
    CurrentEnrollment enrollment;
    bool requiresEnrollmentToken = false;
    IsRecording isRecording;
    OnChange onChange;

    // Outer: orders each change with its publication. Inner: the state.
    std::recursive_mutex publishMutex;
    // Not held while a callback runs, so onChange can read or change the queue.
    std::mutex mutex;
    // Signalled at the end of finish(), after the run's last snapshot was published.
    std::condition_variable runEnded;

    std::vector<std::string> queue;
    // Stays joinable after its run has ended, until start() or the destructor retires it;
    // taskRunning tells whether a run is under way.
    std::jthread task;
    bool taskRunning = false;
    bool finishing = false;  // a run's last snapshot is being published
    bool paused = false;
    bool active = false;
    UploadPhase phase = UploadPhase::idle;
    int runDone = 0;
    int runTotal = 0;
    int percent = 0;
    std::optional<std::string> currentSessionId;
    std::optional<APIError> lastError;

    // The caller holds the mutex, so that the fields belong to one moment.
    UploadSnapshot snapshot() const {
        return UploadSnapshot{phase,
                              active,
                              static_cast<int>(queue.size()),
                              runDone,
                              runTotal,
                              percent,
                              currentSessionId,
                              lastError};
    }
    void remove(const std::string& id) {
        queue.erase(std::remove(queue.begin(), queue.end(), id), queue.end());
    }
};

namespace {

bool isBlank(const std::optional<std::string>& text) {
    if (!text) return true;
    // An empty text is blank as well, since all_of is true for an empty range.
    return std::all_of(text->begin(), text->end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

// Joins a finished run, or lets it go when this is that run's own thread
// (a start() from inside onChange).
void retire(std::jthread& thread) {
    if (!thread.joinable()) return;
    // join() on the own thread would throw. Once detached, the thread finishes with its own
    // shared_ptr to the State.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

}  // namespace

UploadQueue::UploadQueue(LoadRecording loadRecording, Upload upload, UpdateFailure updateFailure,
                         CurrentEnrollment enrollment, bool requiresEnrollmentToken,
                         IsRecording isRecording, OnChange onChange)
    : state_(std::make_shared<State>()) {
    state_->loadRecording = std::move(loadRecording);
    state_->upload = std::move(upload);
    state_->updateFailure = std::move(updateFailure);
    state_->enrollment = std::move(enrollment);
    state_->requiresEnrollmentToken = requiresEnrollmentToken;
    state_->isRecording = std::move(isRecording);
    state_->onChange = std::move(onChange);
}

UploadQueue::UploadQueue(std::shared_ptr<UploadWorker> worker, std::shared_ptr<SessionStore> store,
                         CurrentEnrollment enrollment, bool requiresEnrollmentToken,
                         IsRecording isRecording, OnChange onChange)
    : UploadQueue(
          [store](const std::string& sessionId) -> std::shared_ptr<const UploadableRecording> {
              const std::optional<SessionRecord> record = store->load(sessionId);
              // A null recording makes the run drop the id, so a recording already uploaded is not
              // sent twice.
              if (!record || !record->isUploadable() || record->isUploaded()) return nullptr;
              return std::make_shared<UploadableSessionRecord>(*record);
          },
          [worker](const UploadableRecording& recording, const Enrollment& enrollment,
                   const ProgressHandler& progress, std::stop_token stop) {
              worker->upload(recording.id(), enrollment, std::nullopt, std::nullopt, true, progress,
                             std::move(stop));
          },
          [store](const std::string& sessionId, const std::string& state,
                  const std::optional<std::string>& code) {
              try {
                  store->update(sessionId, [&](SessionRecord& record) {
                      record.uploadState = state;
                      // Without a code, as after a pause, the error stored earlier is left as it
                      // was.
                      if (code) record.uploadError = *code;
                  });
              } catch (...) {
                  // The record may be gone; the queue goes on either way.
              }
          },
          std::move(enrollment), requiresEnrollmentToken, std::move(isRecording),
          std::move(onChange)) {}

UploadQueue::~UploadQueue() {
    std::jthread task;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->taskRunning) {
            state_->paused = true;
            state_->task.request_stop();
        }
        // The thread is moved out under the lock but joined after it, because the ending run needs
        // the same mutex in finish().
        task = std::move(state_->task);
    }
    retire(task);
}

// Takes the snapshot under the caller's lock and releases that lock before calling onChange.
// Callers also hold publishMutex, so snapshots arrive in the order of the changes. A caller that
// touches the state afterwards has to lock again, as start() and finish() do.
void UploadQueue::publish(State& state, std::unique_lock<std::mutex>& lock) {
    const UploadSnapshot copy = state.snapshot();
    lock.unlock();
    if (state.onChange) state.onChange(copy);
}

// Turns an error code into the phase shown for it. Two codes share participationClosed, and a code
// not listed becomes failed.
UploadPhase UploadQueue::forError(const std::string& code) {
    static const std::vector<std::pair<std::string, UploadPhase>> phases = {
        {"session_expired", UploadPhase::sessionExpired},
        {"participation_closed", UploadPhase::participationClosed},
        {"test_concluded", UploadPhase::participationClosed},
        {"development_connection_required", UploadPhase::connectionRequired},
        {"session_recording_done", UploadPhase::sessionRecordingDone},
        {"onboarding_done", UploadPhase::onboardingDone},
        {"upgrade_required", UploadPhase::upgradeRequired},
        {"recording_context_changed", UploadPhase::recordingContextChanged},
        {"wrong_platform", UploadPhase::wrongPlatform},
        {"code_replaced", UploadPhase::codeReplaced},
        {"consent_required", UploadPhase::consentRequired},
        {"consent_outdated", UploadPhase::consentOutdated},
    };
    for (const auto& [known, phase] : phases) {
        if (known == code) return phase;
    }
    return UploadPhase::failed;
}

void UploadQueue::enqueue(const std::vector<std::string>& sessionIds) {
    std::lock_guard order(state_->publishMutex);
    std::unique_lock lock(state_->mutex);
    for (const auto& id : sessionIds) {
        // An id already waiting keeps its place. A run under way picks up new ids too, since it
        // reads the front of the queue afresh each round.
        if (std::find(state_->queue.begin(), state_->queue.end(), id) == state_->queue.end()) {
            state_->queue.push_back(id);
        }
    }
    publish(*state_, lock);
}

void UploadQueue::start() {
    std::jthread finished;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->taskRunning) return;
        finished = std::move(state_->task);
    }
    // Joined without the mutex: a run that has already cleared taskRunning still locks it once
    // more after its last publication.
    retire(finished);

    std::lock_guard order(state_->publishMutex);
    const bool recording = state_->isRecording && state_->isRecording();
    std::unique_lock lock(state_->mutex);
    // Checked again because another start() may have got in while the mutex was free.
    if (state_->taskRunning) return;
    if (state_->queue.empty() || recording) {
        state_->active = false;  // the phase stays what the last run left
        publish(*state_, lock);
        return;
    }
    state_->paused = false;
    state_->lastError.reset();
    state_->active = true;
    state_->phase = UploadPhase::uploading;
    state_->runTotal = static_cast<int>(state_->queue.size());
    state_->runDone = 0;
    state_->percent = 0;
    state_->currentSessionId.reset();
    // Set before the publication, so a start() called from this onChange returns at once and no
    // second thread is made.
    state_->taskRunning = true;
    publish(*state_, lock);
    // The thread is created after the "uploading" snapshot went out, so the run's own snapshots
    // follow it. The lock is needed again because pause() and the destructor use task under it.
    lock.lock();
    state_->task =
        std::jthread([state = state_](std::stop_token stop) { run(state, std::move(stop)); });
}

void UploadQueue::pause() {
    std::lock_guard lock(state_->mutex);
    if (!state_->taskRunning) return;
    // The flag decides the phase the run ends with; the stop request reaches the upload in
    // progress. The id being sent stays in the queue for the next start().
    state_->paused = true;
    state_->task.request_stop();
}

void UploadQueue::clear() {
    std::lock_guard order(state_->publishMutex);
    std::unique_lock lock(state_->mutex);
    if (state_->taskRunning) {
        // Lets the interrupted run end as paused, not as a failed upload.
        state_->paused = true;
        state_->task.request_stop();
    }
    state_->queue.clear();
    publish(*state_, lock);
}

void UploadQueue::clearStatus() {
    std::lock_guard order(state_->publishMutex);
    std::unique_lock lock(state_->mutex);
    // A run in progress keeps its phase and error; the snapshot is published in either case.
    if (!state_->active) {
        state_->phase = UploadPhase::idle;
        state_->lastError.reset();
    }
    publish(*state_, lock);
}

UploadSnapshot UploadQueue::snapshot() const {
    std::lock_guard lock(state_->mutex);
    return state_->snapshot();
}

bool UploadQueue::isActive() const {
    std::lock_guard lock(state_->mutex);
    return state_->active;
}

std::vector<std::string> UploadQueue::queuedIds() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue;
}

void UploadQueue::waitUntilIdle() {
    std::unique_lock lock(state_->mutex);
    // Also waits for onChange to return from the last snapshot. Called from inside an onChange of
    // the run, it would therefore wait for itself.
    state_->runEnded.wait(lock, [&] { return !state_->taskRunning && !state_->finishing; });
}

void UploadQueue::run(const std::shared_ptr<State>& statePtr, std::stop_token stop) {
    State& state = *statePtr;
    // The one way out of a run. A pause replaces the given phase, so succeeded becomes paused, but
    // an expired session is still reported as such.
    const auto finish = [&](UploadPhase phase) {
        std::lock_guard order(state.publishMutex);
        std::unique_lock lock(state.mutex);
        state.phase =
            state.paused && phase != UploadPhase::sessionExpired ? UploadPhase::paused : phase;
        state.active = false;
        state.currentSessionId.reset();
        // Cleared before the last publication so that onChange can call start(); finishing keeps
        // waitUntilIdle() waiting until that call is over.
        state.taskRunning = false;
        state.finishing = true;
        publish(state, lock);
        lock.lock();
        state.finishing = false;
        state.runEnded.notify_all();
    };
    const auto isPaused = [&] {
        std::lock_guard lock(state.mutex);
        return state.paused;
    };

    // One enrollment serves the whole run.
    const std::optional<Enrollment> enrollment =
        state.enrollment ? state.enrollment() : std::nullopt;
    // A blank token matters only where one is required, but a missing or withdrawn enrollment ends
    // the run in either case. The queue is left as it is.
    if (!enrollment || (state.requiresEnrollmentToken && isBlank(enrollment->sessionToken)) ||
        enrollment->withdrawn) {
        finish(UploadPhase::sessionExpired);
        return;
    }

    // Holds the phase of the latest failed recording, and a later success does not reset it: if
    // the first of two fails with an unlisted code and the second is sent, the run ends as failed
    // with runDone 1.
    UploadPhase outcome = UploadPhase::succeeded;
    // Catches a pause() that came between the first snapshot and the creation of the thread, when
    // there was nothing yet for request_stop() to reach.
    if (isPaused()) {
        finish(outcome);
        return;
    }
    while (true) {
        if (state.isRecording && state.isRecording()) {
            {
                std::lock_guard lock(state.mutex);
                // Makes finish() report paused; the remaining ids wait for the next start().
                state.paused = true;
            }
            finish(outcome);
            return;
        }
        std::string id;
        {
            std::lock_guard lock(state.mutex);
            if (state.queue.empty()) break;
            // Copied, not taken out: the id leaves the queue only after it was sent, dropped or
            // failed, so a pause loses nothing.
            id = state.queue.front();
        }
        const std::shared_ptr<const UploadableRecording> recording =
            state.loadRecording ? state.loadRecording(id) : nullptr;
        const std::optional<std::string> owner =
            recording ? recording->participationId() : std::nullopt;
        if (!owner || *owner != enrollment->participationId) {
            // Gone, already sent or someone else's: dropped without a word.
            std::lock_guard lock(state.mutex);
            // Not counted in runDone, and no snapshot is published for it.
            state.remove(id);
            continue;
        }
        {
            std::lock_guard order(state.publishMutex);
            std::unique_lock lock(state.mutex);
            state.currentSessionId = id;
            state.percent = 0;
            publish(state, lock);
        }
        // A progress handler kept beyond the run does not keep the State alive.
        const std::weak_ptr<State> weak = statePtr;
        const ProgressHandler progress = [weak, id](int value) {
            const std::shared_ptr<State> alive = weak.lock();
            if (!alive) return;
            std::lock_guard order(alive->publishMutex);
            std::unique_lock lock(alive->mutex);
            // Late or out-of-order reports are dropped; the percent never falls.
            if (!alive->active || alive->currentSessionId != id || value < alive->percent) return;
            // After 40, a report of 35 is dropped and one of 120 is shown as 100.
            alive->percent = std::min(value, 100);
            publish(*alive, lock);
        };
        try {
            state.upload(*recording, *enrollment, progress, stop);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            {
                std::lock_guard lock(state.mutex);
                // From here on a late progress report no longer matches the current id and is
                // dropped.
                state.currentSessionId.reset();
            }
            // An exception after a pause or stop is put down to that request: the id stays queued,
            // its state becomes "paused" and no error is shown.
            if (isPaused() || stop.stop_requested()) {
                {
                    std::lock_guard lock(state.mutex);
                    state.paused = true;
                }
                if (state.updateFailure) state.updateFailure(id, "paused", std::nullopt);
                finish(outcome);
                return;
            }
            const std::string code = ErrorMapping::code(error);
            const UploadPhase phase = forError(code);
            APIError shown(code);
            // Rethrown to see its type: an APIError is shown as it was thrown, not rebuilt from
            // its code.
            try {
                std::rethrow_exception(error);
            } catch (const APIError& apiError) {
                shown = apiError;
            } catch (...) {
                // Any other failure is shown by its code alone.
            }
            {
                std::lock_guard lock(state.mutex);
                state.lastError = shown;
            }
            if (phase == UploadPhase::recordingContextChanged) {
                // Stays first in the queue for when the context is sorted out.
                if (state.updateFailure) state.updateFailure(id, "paused", code);
                finish(phase);
                return;
            }
            if (state.updateFailure) state.updateFailure(id, "error", code);
            {
                std::lock_guard lock(state.mutex);
                // A failed recording is not tried again in this run. A closed participation
                // empties the rest of the queue as well, since the run sends for one participation
                // only.
                state.remove(id);
                if (phase == UploadPhase::participationClosed) state.queue.clear();
            }
            // Errors that would stop the next recording too end the run here; ids still queued
            // stay for a later start(). Other errors let the loop go on.
            if (phase == UploadPhase::connectionRequired ||
                UploadPolicy::isTerminalForQueue(code)) {
                finish(phase);
                return;
            }
            {
                std::lock_guard order(state.publishMutex);
                std::unique_lock lock(state.mutex);
                publish(state, lock);
            }
            outcome = phase;
            continue;
        }
        {
            std::lock_guard order(state.publishMutex);
            std::unique_lock lock(state.mutex);
            // Removed by id and not by position, because clear() and enqueue() may have changed
            // the queue during the upload.
            state.remove(id);
            ++state.runDone;
            state.currentSessionId.reset();
            publish(state, lock);
        }
        // A pause that arrived too late to interrupt this upload still holds back the next one.
        if (isPaused()) break;
    }
    finish(outcome);
}

}  // namespace tolvane
