/*
 * Carries an update from check through install to the handover to a new version. The steps work on
 * a copy of the flow state and publish it when they are done. Fetching and installing run on their
 * own threads and post their outcome to the main queue, so the state itself is not touched from
 * those threads. Without an update source there is no catalog, and refresh and check return at
 * once. In a harness run an available release is installed without waiting for a button, and the
 * outcome goes to a result file.
 */
#include "TolvaneVarirodeMac/Update/RecorderUpdateModel.hpp"

#include <algorithm>

#include "HostKit/Files/AtomicFile.hpp"
#include "TolvaneCore/Json/JSONValue.hpp"
#include "TolvaneMacCore/Base/BuildMetadata.hpp"

namespace tolvane {

// The constructor is private, so make_shared cannot reach it. The model has to be owned by a
// shared_ptr, because check and install call weak_from_this and shared_from_this.
std::shared_ptr<RecorderUpdateModel> RecorderUpdateModel::make(Parts parts) {
    return std::shared_ptr<RecorderUpdateModel>(new RecorderUpdateModel(std::move(parts)));
}

// The flow is built from parts_, not from the moved-from parameter; this works because parts_ is
// declared before flow_.
RecorderUpdateModel::RecorderUpdateModel(Parts parts)
    : parts_(std::move(parts)), flow_(parts_.installedVersion) {
    const UpdateLaunchOptions options =
        UpdateLaunchOptions::parse(parts_.arguments, parts_.bundleID);
    // When disabled, both stay empty: no catalog is built, no check can start, and the relaunch
    // arguments stay empty.
    if (parts_.enabled) {
        source_ = options.source;
        harness_ = options.harness;
    }
    if (source_ && source_->developmentURL()) {
        relaunchArguments_ = {std::string(UpdateLaunchOptions::catalogOption),
                              source_->developmentURL()->absoluteString()};
    } else if (parts_.enabled && BuildMetadata::isDev(parts_.bundleID) &&
               std::find(parts_.arguments.begin(), parts_.arguments.end(),
                         UpdateLaunchOptions::catalogOption) != parts_.arguments.end()) {
        // A refused catalog stays refused in the relaunched instance.
        relaunchArguments_ = {std::string(UpdateLaunchOptions::catalogOption)};
    }
    // Appended after the catalog option, so a harness run against a development catalog relaunches
    // with six arguments: option and URL, root option and path, result option and path.
    if (harness_) {
        relaunchArguments_.insert(
            relaunchArguments_.end(),
            {std::string(UpdateLaunchOptions::rootOption), harness_->root.string(),
             std::string(UpdateLaunchOptions::resultOption), harness_->result.string()});
    }
    // Has to come after the steps above, because the installer receives the finished relaunch
    // arguments.
    installer_ = parts_.makeInstaller(relaunchArguments_,
                                      harness_ ? std::optional(harness_->root) : std::nullopt);
    if (source_) catalog_.emplace(parts_.makeTransport(), *source_);

    std::optional<std::string> stored;
    std::optional<UpdateRequirement> requirement;
    // Only a production source reads the stored requirement, and require writes it under the same
    // condition, so a run on a development catalog leaves the stored value alone.
    const bool production = source_ && source_->isProduction() && parts_.defaults;
    if (production) {
        stored = parts_.defaults->data(requirementKey);
        if (stored) requirement = UpdateRequirement::decode(*stored);
    }
    flow_ = RecorderUpdateFlow(parts_.installedVersion, requirement);
    // Stored text that left no requirement in the flow is removed, so that later starts do not
    // read it again.
    if (stored && !flow_.requirement()) {
        try {
            parts_.defaults->remove(requirementKey);
        } catch (const std::exception&) {
            // It is read again, and dropped again, at the next start.
        }
    }
}

RecorderUpdateModel::~RecorderUpdateModel() {
    // Clearing the tasks joins their threads, so the stop request goes first and a running fetch
    // can see it before the wait begins.
    if (checkTask_) checkTask_->request_stop();
    // The tasks hold the model weakly, so they only finish their transfer.
    tasks_.clear();
}

void RecorderUpdateModel::publish(RecorderUpdateFlow next) {
    flow_ = std::move(next);
    ++publishCount_;
}

void RecorderUpdateModel::refresh(const std::shared_ptr<FlowView>& flowModel) {
    if (!catalog_ || harnessFinished_) return;
    if (!started_) {
        started_ = true;
        // The harness is tested last, so the first launch is acknowledged in ordinary runs too;
        // only a harness run ends here, while others go on to the check.
        if (installer_ && installer_->acknowledgeFirstLaunch() && harness_) {
            writeHarnessResult("launched");
            return;
        }
    }
    check(RecorderUpdateFlow::Check::automatic, flowModel);
}

void RecorderUpdateModel::beforeRedeeming() {
    if (checkTask_) {
        checkTask_->request_stop();
        checkTask_.reset();
        // Outdates an answer that is already posted, which a stop request cannot recall. With
        // check 1 running this moves the number to 2, the next check becomes 3, and answer 1 no
        // longer matches.
        ++checkGeneration_;
    }
    RecorderUpdateFlow next = flow_;
    next.cancelCheck();
    // Publishing only a real change leaves publishCount_ alone when there was nothing to cancel.
    if (!(next == flow_)) publish(std::move(next));
}

void RecorderUpdateModel::require(const std::optional<std::string>& minimumVersion,
                                  const std::shared_ptr<FlowView>& flowModel) {
    // Drops a check begun before the demand, so that its answer cannot be taken for the one
    // requested below.
    beforeRedeeming();
    RecorderUpdateFlow next = flow_;
    next.requireUpdate(minimumVersion);
    publish(std::move(next));
    if (source_ && source_->isProduction() && flow_.requirement() && parts_.defaults) {
        try {
            parts_.defaults->set(requirementKey, flow_.requirement()->encoded());
        } catch (const std::exception&) {
            // The requirement still holds for this process.
        }
    }
    check(RecorderUpdateFlow::Check::automatic, flowModel);
}

void RecorderUpdateModel::check(RecorderUpdateFlow::Check kind,
                                const std::shared_ptr<FlowView>& flowModel) {
    if (!catalog_ || !flowModel) return;
    RecorderUpdateFlow next = flow_;
    // A refusal discards the copy and leaves flow_ as it was, so refresh can call this again and
    // again.
    if (!next.beginCheck(kind, flowModel->updateActivity(), flowModel->elapsedMs())) return;
    publish(std::move(next));

    std::stop_source stop;
    checkTask_ = stop;
    const std::uint64_t generation = ++checkGeneration_;
    std::weak_ptr<RecorderUpdateModel> model = weak_from_this();
    std::weak_ptr<FlowView> flowWeak = flowModel;
    std::shared_ptr<MainQueue> queue = parts_.mainQueue;
    // The thread gets its own copy of the catalog and only weak references to the model and the
    // view, so a slow fetch keeps neither alive.
    tasks_.emplace_back([catalog = *catalog_, stop, model, flowWeak, queue, generation] {
        std::optional<RecorderRelease> release = catalog.publishedRelease(stop.get_token());
        queue->post([model, flowWeak, generation, release = std::move(release)] {
            if (auto self = model.lock()) self->finishCheck(generation, release, flowWeak);
        });
    });
}

void RecorderUpdateModel::finishCheck(std::uint64_t generation,
                                      const std::optional<RecorderRelease>& release,
                                      const std::weak_ptr<FlowView>& flowWeak) {
    if (generation != checkGeneration_ || !checkTask_) return;
    const auto flowModel = flowWeak.lock();
    if (!flowModel) return;
    // From here on beforeRedeeming finds no check to stop and leaves the number as it is.
    checkTask_.reset();
    RecorderUpdateFlow next = flow_;
    next.finishCheck(release, flowModel->updateActivity());
    publish(std::move(next));
    if (!harness_) return;
    if (std::holds_alternative<RecorderUpdateFlow::Available>(flow_.state())) {
        install(flowModel);
    } else {
        writeHarnessResult("noUpdate");
    }
}

void RecorderUpdateModel::install(const std::shared_ptr<FlowView>& flowModel) {
    if (!source_ || !flowModel || !installer_) return;
    RecorderUpdateFlow next = flow_;
    const auto release = next.beginInstall(flowModel->updateActivity());
    if (!release) return;
    publish(std::move(next));

    std::shared_ptr<RecorderUpdateModel> self = shared_from_this();
    std::weak_ptr<RecorderUpdateModel> weak = self;
    std::shared_ptr<MainQueue> queue = parts_.mainQueue;
    // The install holds the model until it ends.
    tasks_.emplace_back([self, weak, queue, release = *release, source = *source_,
                         installer = installer_]() mutable {
        std::optional<UpdateInstallError> error;
        try {
            // Called from within the install, so the change to the restarting state is posted to
            // the main queue instead of being made here.
            installer->install(release, source, [weak, queue] {
                queue->post([weak] {
                    if (auto model = weak.lock()) {
                        RecorderUpdateFlow relaunching = model->flow_;
                        relaunching.beginRelaunch();
                        model->publish(std::move(relaunching));
                    }
                });
            });
        } catch (const UpdateInstallError& failure) {
            error = failure;
        } catch (...) {
            // An exception leaving a thread's function would end the process, so anything
            // unexpected is turned into a plain failure.
            error = UpdateInstallError(UpdateInstallError::Code::failed);
        }
        // Handed over whole, so the model is never released on this thread
        // (its destructor joins the tasks).
        queue->post([self = std::move(self), error] { self->finishInstall(error); });
    });
}

void RecorderUpdateModel::finishInstall(const std::optional<UpdateInstallError>& error) {
    RecorderUpdateFlow next = flow_;
    next.finishInstall(error);
    publish(std::move(next));
    if (!error) {
        // Set before terminate is called, so code that runs during the quit already reads true.
        handoffComplete_ = true;
        if (parts_.terminate) parts_.terminate();
        return;
    }
    writeHarnessResult(error->code == UpdateInstallError::Code::moveToApplications
                           ? "moveToApplications"
                           : "failed");
}

void RecorderUpdateModel::writeHarnessResult(std::string_view status) {
    if (!harness_) return;
    // Set before the write, so a failed write still ends the run and refresh starts no further
    // check.
    harnessFinished_ = true;
    try {
        const std::int64_t pid = parts_.processID ? parts_.processID() : 0;
        const std::string json = JSONValue(JSONValue::Object{{"status", std::string(status)},
                                                             {"version", flow_.installedVersion()},
                                                             {"pid", pid}})
                                     .encoded();
        AtomicFile::write(harness_->result, json);
    } catch (const std::exception&) {
        // The run still counts as finished.
    }
}

}  // namespace tolvane
