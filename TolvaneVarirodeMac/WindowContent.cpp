#include "TolvaneVarirodeMac/WindowContent.hpp"

#include <QPointer>
#include <QTimer>
#include <utility>

#include "TolvaneVarirodeMac/FlowModel.hpp"
#include "TolvaneVarirodeMac/RecorderUpdateModel.hpp"
#include "TolvaneVarirodeMac/Screens/RootView.hpp"

namespace tolvane {

namespace {

// The root view over the flow model's first screens; the later stages' screens stay empty
// until their binding takes this place.
class BoundRootView final {
public:
    static QWidget* make(FlowModel& model, std::shared_ptr<RecorderUpdateModel> updater) {
        auto* view = new screens::RootView(actions(model));
        QPointer<screens::RootView> guard(view);
        auto apply = [guard, &model, updater] {
            if (!guard) return;
            static const RecorderUpdateFlow idle{std::string()};
            screens::RootState state;
            state.flow = &model.flow();
            state.snapshot = model.snapshot();
            state.codeText = model.codeText();
            state.endpoint = model.endpoint();
            state.isDev = model.isDev();
            state.guideProgress = model.guideProgress();
            state.guideFile = model.guideFile();
            state.update = updater ? &updater->flow() : &idle;
            state.updateHarness = updater && updater->isHarness();
            state.discardOffer = model.discardOffer();
            state.mediaCleanupFailed = model.mediaCleanupFailed();
            state.gameCleanupFailed = model.gameCleanupFailed();
            guard->apply(state);
        };
        // Observers hear of a change before the value is stored: apply on the next turn.
        model.observe([guard, apply](FlowModel::Change) {
            if (guard) QTimer::singleShot(0, guard, apply);
        });
        // The update model publishes without observers; its state is read with every second's
        // refresh as well.
        auto* ticker = new QTimer(view);
        ticker->setInterval(1000);
        QObject::connect(ticker, &QTimer::timeout, view, apply);
        ticker->start();
        apply();
        return view;
    }

private:
    static screens::RootActions actions(FlowModel& model) {
        screens::RootActions a;
        a.send = [&model](const FlowEvent& event) { model.send(event); };
        a.refresh = [&model](bool force) { model.refresh(force); };
        a.codeChanged = [&model](const std::string& text) { model.setCodeText(text); };
        a.submitCode = [&model](const std::string& code) { model.submitCode(code); };
        // No grant to ask for on this system: the refresh reads the state again.
        a.requestScreenRecording = [&model] { model.refresh(true); };
        a.requestMicrophone = [&model] { model.requestMicrophone(); };
        a.clearDiscardOffer = [&model] { model.setDiscardOffer({}); };
        a.setMediaCleanupFailed = [&model](bool value) { model.setMediaCleanupFailed(value); };
        a.clearGameCleanupFailed = [&model] { model.setGameCleanupFailed(false); };
        return a;
    }
};

}  // namespace

QWidget* makeWindowContent(FlowModel& model, std::shared_ptr<RecorderUpdateModel> updater) {
    return BoundRootView::make(model, std::move(updater));
}

}  // namespace tolvane
