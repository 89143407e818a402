#include "TolvaneVarirodeMac/Effects/GuideDownloadEffect.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "HostKit/Dispatch/CancellationError.hpp"
#include "TolvaneMacPlatform/Platform/MacVarirodePlatform.hpp"
#include "TolvaneVarirodeMac/Flow/FlowModel.hpp"

namespace tolvane {

namespace ev = flow_event;

// One download as both threads see it: the stop that cancels it, and the hand-over of a
// refreshed descriptor from the main thread to the transfer's thread.
struct GuideDownloadEffect::Download {
    GuideAttempt attempt;
    std::stop_source stop;

    std::mutex lock;
    std::condition_variable_any answered;
    std::optional<std::optional<OnboardingGuide>> refreshed;  // outer: answered at all

    bool cancelled() const { return stop.stop_requested(); }
    void answer(std::optional<OnboardingGuide> guide) {
        {
            std::lock_guard guard(lock);
            if (refreshed) return;
            refreshed = std::move(guide);
        }
        answered.notify_all();
    }
};

namespace {

using Download = GuideDownloadEffect::Download;
using Weak = std::weak_ptr<FlowModel*>;

bool isCurrent(const FlowModel& model, const GuideAttempt& attempt) {
    const auto& current = model.flow().guideScreen().attempt();
    return current && *current == attempt;
}

// The flow waits on the guide stage (also while the permissions stage holds it) for this very
// viewing of the session's current video.
bool stillWaitedFor(const FlowModel& model, const GuideAttempt& attempt) {
    const RecorderFlow& flow = model.flow();
    return isCurrent(model, attempt) &&
           flow.guideScreen().stage() == GuideScreen::Stage::downloading() &&
           flow.heldStage() == FlowStage::guide &&
           RecorderFlow::guideKey(flow.session()) == attempt.key;
}

// Waits on the main thread, in steps of `refreshPoll`, for the session refresh the flow started
// to end, then hands over the refreshed guide when it still belongs to this viewing.
void awaitRefresh(Weak weak, std::shared_ptr<MainQueue> queue, std::shared_ptr<Download> job,
                  std::int64_t adoptedBefore) {
    const auto self = weak.lock();
    if (!self || job->cancelled()) return job->answer(std::nullopt);
    const FlowModel& model = **self;
    if (model.flow().isRefreshing()) {
        queue->postAfter(GuideDownloadEffect::refreshPoll, [weak, queue, job, adoptedBefore] {
            awaitRefresh(weak, queue, job, adoptedBefore);
        });
        return;
    }
    const RecorderFlow& flow = model.flow();
    const bool adopted = flow.adoptedRefreshes() > adoptedBefore;
    if (adopted && flow.heldStage() == FlowStage::guide && isCurrent(model, job->attempt) &&
        RecorderFlow::guideKey(flow.session()) == job->attempt.key && flow.session()->guide) {
        return job->answer(*flow.session()->guide);
    }
    job->answer(std::nullopt);
}

void startRefresh(Weak weak, std::shared_ptr<MainQueue> queue, std::shared_ptr<Download> job) {
    const auto self = weak.lock();
    if (!self || job->cancelled()) return job->answer(std::nullopt);
    FlowModel& model = **self;
    if (!isCurrent(model, job->attempt)) return job->answer(std::nullopt);
    const std::int64_t adoptedBefore = model.flow().adoptedRefreshes();
    // The flow starts a session refresh only while it waits for this viewing and none runs;
    // one already running is waited for all the same.
    model.send(ev::GuideRefreshRequested{job->attempt});
    if (!model.flow().isRefreshing()) return job->answer(std::nullopt);
    awaitRefresh(weak, queue, job, adoptedBefore);
}

void finished(FlowModel* model, const GuideFetcher& fetcher, const Download& job,
              const std::optional<GuideFetcher::Fetched>& fetched) {
    if (!model || job.cancelled()) {
        if (fetched) fetcher.discard(fetched->staging);
        return;
    }
    if (!fetched) {
        model->send(ev::GuideDownloadFailed{job.attempt});
        return;
    }
    if (!stillWaitedFor(*model, job.attempt)) {
        fetcher.discard(fetched->staging);
        return;
    }
    std::filesystem::path file;
    try {
        file = fetcher.promote(fetched->guide, fetched->staging);
    } catch (const std::exception&) {
        fetcher.discard(fetched->staging);
        model->send(ev::GuideDownloadFailed{job.attempt});
        return;
    }
    // Published before the event, so the flow and the screen find the file when they hear it.
    model->setGuideFile(file);
    model->send(ev::GuideDownloaded{job.attempt});
}

}  // namespace

void GuideDownloadEffect::downloadGuide(FlowModel& model, const GuideAttempt& attempt) {
    const auto& session = model.flow().session();
    if (!session || !session->guide) {
        model.send(ev::GuideDownloadFailed{attempt});
        return;
    }
    const OnboardingGuide guide = *session->guide;
    if (current_) current_->stop.request_stop();
    current_.reset();
    model.setGuideFile(std::nullopt);
    model.setGuideProgress(std::nullopt);
    if (model.guidePlayerStop) model.guidePlayerStop();
    // Without a folder of this process that could be made safe no video can be kept.
    const auto& directory = model.guideDirectory();
    if (!directory) {
        model.send(ev::GuideDownloadFailed{attempt});
        return;
    }
    const auto real = model.realPlatform();
    GuideFetcher fetcher(real ? real->guideDownloadPolicy() : DownloadUrlPolicy(), *directory,
                         GuideFetcher::wallClockMs, options_.session);
    fetcher.stallTimeout = options_.stallTimeoutSeconds;

    auto job = std::make_shared<Download>();
    job->attempt = attempt;
    current_ = job;
    const Weak weak = model.lifetime();
    const std::shared_ptr<MainQueue> queue = model.sharedQueue();
    model.tasks().start([weak, queue, job, fetcher, guide](std::stop_token runner) {
        // Tearing the runner down cancels the download too.
        const std::stop_callback linked(runner, [job] { job->stop.request_stop(); });
        const std::stop_token stop = job->stop.get_token();

        // Runs on this thread: asks the main thread and waits for its answer, or the cancel.
        const GuideFetcher::Refresh refresh = [weak, queue, job, stop] {
            queue->post([weak, queue, job] { startRefresh(weak, queue, job); });
            std::unique_lock lock(job->lock);
            job->answered.wait(lock, stop, [&] { return job->refreshed.has_value(); });
            if (!job->refreshed) return std::optional<OnboardingGuide>();
            return *job->refreshed;
        };
        const GuideFetcher::Progress progress = [weak, queue, attempt = job->attempt](
                                                    std::int64_t received, std::int64_t total) {
            queue->post([weak, attempt, received, total] {
                const auto self = weak.lock();
                if (!self || !isCurrent(**self, attempt)) return;
                (*self)->setGuideProgress(
                    total > 0 ? std::optional<double>(static_cast<double>(received) /
                                                      static_cast<double>(total))
                              : std::nullopt);
            });
        };

        try {
            auto fetched = fetcher.fetch(guide, job->attempt.number, refresh, progress, stop);
            queue->post([weak, job, fetcher, fetched = std::move(fetched)] {
                const auto self = weak.lock();
                finished(self ? *self : nullptr, fetcher, *job, fetched);
            });
        } catch (const CancellationError&) {
            // Cancelled: the fetcher left no staging file, and nobody waits for an answer.
        } catch (...) {
            queue->post([weak, job] {
                const auto self = weak.lock();
                if (!self || job->cancelled() || !isCurrent(**self, job->attempt)) return;
                (*self)->send(ev::GuideDownloadFailed{job->attempt});
            });
        }
    });
}

void GuideDownloadEffect::cancelGuideDownload(FlowModel&) {
    if (current_) current_->stop.request_stop();
    current_.reset();
}

}  // namespace tolvane
