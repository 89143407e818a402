/*
 * Keeps the feedback screens' state on the main thread while the blocking platform calls run
 * elsewhere. Each operation checks its preconditions, marks itself as running, copies the answers
 * it needs and hands the call to perform, which brings the result or the exception back through
 * the main queue. The continuation then reports a flow event, sets a notice or stores a failure,
 * and notifies the screens last. Refusals go to the flow instead of the failure field. Draft saves
 * take the same route after a delay, guarded by a generation number and an armed flag.
 */
#include "TolvaneVarirodeMac/Flow/FeedbackModel.hpp"

#include <utility>

#include "TolvaneCore/Base/Overloaded.hpp"
#include "TolvaneMacPlatform/Platform/MacVarirodePlatform.hpp"

namespace tolvane {

namespace {

// Forwards each call unchanged and shares ownership of the platform client, so a call still
// running on the task runner keeps that client alive even if the model is gone by then.
class MacFeedbackPlatform final : public FeedbackPlatform {
public:
    explicit MacFeedbackPlatform(std::shared_ptr<MacVarirodePlatform> platform)
        : platform_(std::move(platform)) {}

    DeliveryFacts saveNotes(const NotesDraft& draft) override {
        return platform_->saveNotes(draft);
    }
    DeliveryFacts retryFeedback() override { return platform_->retryFeedback(); }
    QuestionnaireOutcome submitQuestionnaire(const QuestionnaireRawAnswers& raw) override {
        return platform_->submitQuestionnaire(raw);
    }
    std::optional<DeliveryFacts> facts(std::optional<std::int64_t> uploaded,
                                       std::optional<bool> minimumReached) override {
        return platform_->facts(uploaded, minimumReached);
    }
    std::optional<RecorderSession::QuestionnaireEditor> questionnaireEditor() override {
        return platform_->questionnaireEditor();
    }
    void saveQuestionnaireDraft(const QuestionnaireRawAnswers& raw) override {
        platform_->saveQuestionnaireDraft(raw);
    }

private:
    std::shared_ptr<MacVarirodePlatform> platform_;
};

}  // namespace

// Null in gives null out, so the model's own check of its platform member is enough to know that a
// client exists behind it.
std::shared_ptr<FeedbackPlatform> FeedbackPlatform::of(
    std::shared_ptr<MacVarirodePlatform> platform) {
    if (!platform) return nullptr;
    return std::make_shared<MacFeedbackPlatform>(std::move(platform));
}

// self_ holds a raw pointer to this model and serves as its lifetime guard: queued closures keep
// only a weak reference to it and do nothing once the model has been destroyed. The pointer is
// tied to this address, which is why the model can't be copied.
FeedbackModel::FeedbackModel(std::shared_ptr<MainQueue> queue, std::shared_ptr<TaskRunner> tasks)
    : queue_(std::move(queue)),
      tasks_(std::move(tasks)),
      self_(std::make_shared<FeedbackModel*>(this)) {}

FeedbackModel::~FeedbackModel() = default;

void FeedbackModel::notify() {
    if (changed) changed();
}

// Must be called on the main thread with a non-null platform, as the task dereferences the client
// without a check. The client is captured here by shared pointer, so the task never reads the
// model's members. Neither closure touches the model until the guard has been locked on the main
// queue.
template <class Result>
void FeedbackModel::perform(
    std::function<Result(FeedbackPlatform&)> work,
    std::function<void(FeedbackModel&, std::optional<Result>, std::exception_ptr)> then) {
    std::weak_ptr<FeedbackModel*> weak = self_;
    std::shared_ptr<MainQueue> queue = queue_;
    std::shared_ptr<FeedbackPlatform> client = platform;
    tasks_->start([weak, queue, client, work = std::move(work),
                   then = std::move(then)](std::stop_token) mutable {
        // Exactly one of the two is set afterwards: a value if work returned, the exception if it
        // threw. Continuations therefore test the optional and read the error only when it is
        // empty.
        std::optional<Result> result;
        std::exception_ptr error;
        try {
            result.emplace(work(*client));
        } catch (...) {
            error = std::current_exception();
        }
        queue->post([weak, then = std::move(then), result = std::move(result), error]() mutable {
            if (const auto self = weak.lock()) then(**self, std::move(result), error);
        });
    });
}

// Brings the published state back to its starting values and disarms a waiting draft save, so that
// answers from the previous session are not written later by its timer.
void FeedbackModel::reset() {
    notes = NotesDraft{};
    busy = false;
    failure.reset();
    showMissingNotes = false;
    cancelDraft();
    load = QuestionnaireLoad{};
    form.reset();
    notice.reset();
    showIssues = false;
    // Passing true marks this as a restore rather than an edit, so emptying the answers can't
    // schedule a draft save.
    assignRaw({}, true);
    notify();
}

void FeedbackModel::setAnswer(const std::string& key, std::optional<std::int64_t> rating) {
    if (rating) {
        notes.answers[key] = *rating;
    } else {
        // Clearing a rating removes its key instead of storing a placeholder number, so the map
        // holds only questions with a rating.
        notes.answers.erase(key);
    }
    notify();
}

// Splits errors by who handles them: a refusal becomes a flow event and leaves the failure field
// alone, anything else is kept for the screen. It doesn't notify, so callers do that once their
// other changes are made.
void FeedbackModel::fail(const FeedbackFailure& f) {
    if (const auto refusal = f.refusal()) {
        if (report) report(flow_event::FeedbackRefused{*refusal});
        return;
    }
    failure = f;
}

void FeedbackModel::submitNotes() {
    if (busy || !platform) return;
    // This check comes before the one for report, so the hint about missing notes appears even
    // when no receiver for the result is wired.
    if (!notes.canSend()) {
        showMissingNotes = true;
        notify();
        return;
    }
    if (!report) return;
    busy = true;
    failure.reset();
    notify();
    // The task works on a copy because the main thread may change the notes while the call is
    // running.
    const NotesDraft copy = notes;
    perform<DeliveryFacts>(
        [copy](FeedbackPlatform& p) { return p.saveNotes(copy); },
        [](FeedbackModel& m, std::optional<DeliveryFacts> facts, std::exception_ptr error) {
            if (facts) {
                // Reported while busy is still set, so a submission triggered from within the
                // report is turned away.
                if (m.report) m.report(flow_event::NotesSaved{*facts});
            } else {
                m.fail(FeedbackFailure::from(error));
            }
            m.busy = false;
            m.notify();
        });
}

void FeedbackModel::retryFeedback() {
    if (busy || !platform || !report) return;
    busy = true;
    failure.reset();
    notify();
    perform<DeliveryFacts>(
        [](FeedbackPlatform& p) { return p.retryFeedback(); },
        [](FeedbackModel& m, std::optional<DeliveryFacts> facts, std::exception_ptr error) {
            if (facts) {
                if (m.report) m.report(flow_event::FeedbackRetried{*facts});
            } else {
                m.fail(FeedbackFailure::from(error));
            }
            m.busy = false;
            m.notify();
        });
}

// Does nothing while a load is already running, but may start from any other load state, including
// Ready. It doesn't look at busy, which lets a finishing submission start it.
void FeedbackModel::loadQuestionnaire() {
    if (!platform || load.is<QuestionnaireLoad::Loading>()) return;
    load.value = QuestionnaireLoad::Loading{};
    failure.reset();
    notify();
    using Loaded = std::pair<std::optional<RecorderSession::QuestionnaireEditor>,
                             std::optional<DeliveryFacts>>;
    // The pair carries either an editor or, when there is none, the current facts. The optional
    // around it is empty only if one of the calls threw, so the continuation has three cases:
    // error, form to fill in, nothing left to answer.
    perform<Loaded>(
        [](FeedbackPlatform& p) {
            auto editor = p.questionnaireEditor();
            std::optional<DeliveryFacts> facts;
            // Nothing left to answer: the current facts tell the flow so.
            if (!editor) facts = p.facts(0, std::nullopt);
            return Loaded{std::move(editor), std::move(facts)};
        },
        [](FeedbackModel& m, std::optional<Loaded> loaded, std::exception_ptr error) {
            if (!loaded) {
                const FeedbackFailure f = FeedbackFailure::from(error);
                // A refusal is the flow's to handle, so the load returns to Idle instead of
                // showing a failed state.
                if (f.refusal()) {
                    m.load.value = QuestionnaireLoad::Idle{};
                    m.fail(f);
                } else {
                    m.load.value = QuestionnaireLoad::Failed{f};
                }
                m.notify();
                return;
            }
            if (auto& editor = loaded->first) {
                m.form = editor->form;
                // Restored answers come from the platform client, so they are assigned as a
                // restore, and before Ready is set, to keep them from being saved straight back as
                // a draft.
                m.assignRaw(editor->raw, true);
                using Editor = RecorderSession::QuestionnaireEditor;
                // Editing leaves the notice as it is. A notice set just before a reload, such as
                // outdated, therefore stays visible next to the freshly loaded form.
                std::visit(Overloaded{
                               [](const Editor::Editing&) {},
                               [&](const Editor::Queued&) {
                                   // This notice also switches off draft saving, since
                                   // scheduleDraftSave returns early while it is shown.
                                   m.notice = QuestionnaireNotice{Notice::pendingRetry, {}};
                               },
                               [&](const Editor::Invalid&) {
                                   m.notice = QuestionnaireNotice{Notice::rejected, {}};
                               },
                               [&](const Editor::UpgradeRequired& u) {
                                   m.notice = QuestionnaireNotice{Notice::upgradeRequired,
                                                                  u.minAppVersion};
                               },
                           },
                           editor->status);
                m.load.value = QuestionnaireLoad::Ready{};
            } else {
                if (loaded->second && m.report)
                    m.report(flow_event::QuestionnaireSaved{*loaded->second});
                m.load.value = QuestionnaireLoad::Idle{};
            }
            m.notify();
        });
}

void FeedbackModel::submitQuestionnaire() {
    if (busy || !platform || !form) return;
    if (!issues().empty()) {
        showIssues = true;
        notify();
        return;
    }
    busy = true;
    failure.reset();
    // Disarms a draft save still waiting for its delay, so it doesn't follow the submission with
    // an older copy of the answers.
    cancelDraft();
    notify();
    const QuestionnaireRawAnswers copy = raw_;
    perform<QuestionnaireOutcome>(
        [copy](FeedbackPlatform& p) { return p.submitQuestionnaire(copy); },
        [](FeedbackModel& m, std::optional<QuestionnaireOutcome> outcome,
           std::exception_ptr error) {
            bool reload = false;
            if (outcome) {
                using O = QuestionnaireOutcome;
                std::visit(Overloaded{
                               [&](const O::Delivered& d) {
                                   if (m.report) m.report(flow_event::QuestionnaireSaved{d.facts});
                               },
                               [&](const O::SavedForRetry& s) {
                                   // Answers kept for a later retry count as saved for the flow,
                                   // just like delivered ones; only the facts passed along can
                                   // tell the two apart.
                                   if (m.report) m.report(flow_event::QuestionnaireSaved{s.facts});
                               },
                               [&](const O::UpgradeRequired& u) {
                                   m.notice = QuestionnaireNotice{Notice::upgradeRequired,
                                                                  u.minimumVersion};
                               },
                               [&](const O::NeedsReview&) {
                                   // The form must be fetched again, so the old issues are hidden
                                   // and the load state is released before the reload below.
                                   m.notice = QuestionnaireNotice{Notice::outdated, {}};
                                   m.showIssues = false;
                                   m.load.value = QuestionnaireLoad::Idle{};
                                   reload = true;
                               },
                               [&](const O::Rejected&) {
                                   m.notice = QuestionnaireNotice{Notice::rejected, {}};
                               },
                               [&](const O::SessionEnded&) {
                                   m.notice = QuestionnaireNotice{Notice::sessionEnded, {}};
                               },
                               [&](const O::Closed&) {
                                   m.notice = QuestionnaireNotice{Notice::closed, {}};
                               },
                           },
                           outcome->value);
            } else {
                const FeedbackFailure f = FeedbackFailure::from(error);
                // Failures thrown by the call are mapped onto the same notices as the matching
                // outcomes: outdated reloads the form, invalid shows as rejected. Only what fits
                // none of these becomes a general failure.
                if (f.refusal()) {
                    m.fail(f);
                } else if (f.kind == FeedbackFailure::Kind::outdated) {
                    m.notice = QuestionnaireNotice{Notice::outdated, {}};
                    m.load.value = QuestionnaireLoad::Idle{};
                    reload = true;
                } else if (f.kind == FeedbackFailure::Kind::invalid) {
                    m.notice = QuestionnaireNotice{Notice::rejected, {}};
                } else {
                    m.failure = f;
                }
            }
            // Loading clears the failure but not the notice, so the reason for the reload survives
            // it. Busy is still set here, which blocks another submission but not the load.
            if (reload) m.loadQuestionnaire();
            m.busy = false;
            m.notify();
        });
}

void FeedbackModel::setRaw(QuestionnaireRawAnswers raw) { assignRaw(std::move(raw), false); }

void FeedbackModel::assignRaw(QuestionnaireRawAnswers raw, bool restoring) {
    // Compared before the move, as raw is empty or unspecified afterwards. Equal answers schedule
    // no save but still notify.
    const bool differs = raw != raw_;
    raw_ = std::move(raw);
    if (differs && !restoring && load.is<QuestionnaireLoad::Ready>()) scheduleDraftSave();
    notify();
}

void FeedbackModel::scheduleDraftSave() {
    if (!platform) return;
    if (notice && notice->kind == Notice::pendingRetry) return;
    // Each change takes a new number, which makes earlier timers stale. With changes at 0 and 300
    // ms, the timer at 400 ms holds 1, finds 2 and returns; the one at 700 ms saves. Cancelling
    // leaves the number alone, so the armed flag is needed as well.
    const std::uint64_t generation = ++draftGeneration_;
    draftArmed_ = true;
    const QuestionnaireRawAnswers copy = raw_;
    std::weak_ptr<FeedbackModel*> weak = self_;
    queue_->postAfter(draftDelay, [weak, generation, copy] {
        const auto self = weak.lock();
        if (!self) return;
        FeedbackModel& m = **self;
        // A later change or a submission replaced or cancelled this save.
        if (generation != m.draftGeneration_ || !m.draftArmed_) return;
        m.draftArmed_ = false;
        m.perform<bool>(
            [copy](FeedbackPlatform& p) {
                p.saveQuestionnaireDraft(copy);
                return true;
            },
            // A failed draft save changes nothing; the next change or a submission saves again.
            [](FeedbackModel&, std::optional<bool>, std::exception_ptr) {});
    });
}

// Recomputed from the current form and answers on each call. Without a form the result is empty,
// which is why submitQuestionnaire checks for the form separately.
std::map<std::string, QuestionnaireIssue> FeedbackModel::issues() const {
    std::map<std::string, QuestionnaireIssue> out;
    if (!form) return out;
    for (auto& [id, issue] : QuestionnaireIssues::issues(*form, raw_)) out.emplace(id, issue);
    return out;
}

}  // namespace tolvane
