#include "TolvaneVarirodeMac/Qt/QtGuidePlayerFactory.hpp"

#include <QGuiApplication>
#include <QVBoxLayout>
#include <QVideoWidget>
#include <chrono>

#include "TolvaneMacPlatform/Game/GuideMacPlayer.hpp"
#include "TolvaneVarirodeMac/Qt/QtGuidePlayback.hpp"
#include "TolvaneVarirodeMac/Qt/QtGuidePlayerWindow.hpp"

namespace tolvane {

namespace {

// The player holds its window weakly: the video widget keeps it for as long as it exists.
class WindowKeeper final : public QObject {
public:
    WindowKeeper(std::shared_ptr<QtGuidePlayerWindow> window, QObject* owner)
        : QObject(owner), window(std::move(window)) {}
    std::shared_ptr<QtGuidePlayerWindow> window;
};

}  // namespace

std::unique_ptr<GuideMacPlayer> makeQtGuidePlayer(QWidget* surface, MainQueue* mainQueue) {
    // One video widget per viewing; the previous page's widget goes with it.
    for (auto* old : surface->findChildren<QVideoWidget*>(Qt::FindDirectChildrenOnly)) delete old;
    if (!surface->layout()) {
        auto* layout = new QVBoxLayout(surface);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    auto* video = new QVideoWidget(surface);
    // The picture is letter-boxed and takes no clicks: there is no way to seek.
    video->setAspectRatioMode(Qt::KeepAspectRatio);
    video->setAttribute(Qt::WA_TransparentForMouseEvents);
    surface->layout()->addWidget(video);

    auto backend = std::make_unique<QtGuidePlayback>();
    backend->setVideoOutput(video);
    auto player = std::make_unique<GuideMacPlayer>(GuideMacPlayer::Parts{
        std::move(backend), mainQueue,
        [] {
            return std::chrono::duration<double>(
                       std::chrono::steady_clock::now().time_since_epoch())
                .count();
        },
        [] { return QGuiApplication::applicationState() == Qt::ApplicationHidden; }});
    auto* keeper = new WindowKeeper(std::make_shared<QtGuidePlayerWindow>(video), video);
    player->windowChanged(keeper->window);
    return player;
}

}  // namespace tolvane
