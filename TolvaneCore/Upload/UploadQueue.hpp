#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "TolvaneCore/Api/UploadableRecording.hpp"
#include "TolvaneCore/Enrollment/Enrollment.hpp"
#include "TolvaneCore/Upload/UploadSnapshot.hpp"

namespace tolvane {

class UploadWorker;
class SessionStore;

// Uploads stored session records one at a time in the background, for the
// mobile recorder: takes the first queued id, checks that the record still
// belongs to the current participation, uploads it, removes it, and goes on
// until the queue is empty, a recording begins, it is paused or an error
// stops it. It never retries by itself. After every change it publishes an
// UploadSnapshot through `onChange` (never while its state lock is held, and
// in the order of the changes).
//
// An actor: one mutex guards its state and is never held across an upload.
// A run is a std::jthread; pause() and clear() stop it through its token.
class UploadQueue final {
public:
    using ProgressHandler = std::function<void(int percent)>;
    using LoadRecording =
        std::function<std::shared_ptr<const UploadableRecording>(const std::string& sessionId)>;
    using Upload = std::function<void(const UploadableRecording&, const Enrollment&,
                                      const ProgressHandler&, std::stop_token)>;
    using UpdateFailure = std::function<void(const std::string& sessionId, const std::string& state,
                                             const std::optional<std::string>& code)>;
    using CurrentEnrollment = std::function<std::optional<Enrollment>()>;
    using IsRecording = std::function<bool()>;
    using OnChange = std::function<void(const UploadSnapshot&)>;

    UploadQueue(LoadRecording loadRecording, Upload upload, UpdateFailure updateFailure,
                CurrentEnrollment enrollment, bool requiresEnrollmentToken, IsRecording isRecording,
                OnChange onChange);
    // Loads, uploads and marks records of `store` through the worker's
    // session-record upload.
    UploadQueue(std::shared_ptr<UploadWorker> worker, std::shared_ptr<SessionStore> store,
                CurrentEnrollment enrollment, bool requiresEnrollmentToken, IsRecording isRecording,
                OnChange onChange);
    // Stops a run and waits for it to end.
    ~UploadQueue();
    UploadQueue(const UploadQueue&) = delete;
    UploadQueue& operator=(const UploadQueue&) = delete;

    // Appends each id not yet queued, in order; does not start a run.
    void enqueue(const std::vector<std::string>& sessionIds);
    void start();
    void pause();
    void clear();
    void clearStatus();

    UploadSnapshot snapshot() const;
    bool isActive() const;
    std::vector<std::string> queuedIds() const;

    // Waits until no run is in progress (for callers that must, e.g. tests
    // and shutdown).
    void waitUntilIdle();

private:
    struct State;
    static UploadPhase forError(const std::string& code);
    static void run(const std::shared_ptr<State>& state, std::stop_token stop);
    static void publish(State& state, std::unique_lock<std::mutex>& lock);

    std::shared_ptr<State> state_;
};

}  // namespace tolvane
