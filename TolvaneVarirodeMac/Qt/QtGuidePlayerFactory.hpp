#pragma once

#include <memory>

class QWidget;

namespace tolvane {

class GuideMacPlayer;
class MainQueue;

// The production guide player for the guide screen's player page: Qt Multimedia playing into
// a video widget that fills `surface`, watching the surface's top-level window so that
// playback pauses while the window is minimised or hidden.
std::unique_ptr<GuideMacPlayer> makeQtGuidePlayer(QWidget* surface, MainQueue* mainQueue);

}  // namespace tolvane
