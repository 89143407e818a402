#pragma once

#include <QObject>
#include <memory>
#include <optional>
#include <vector>

#include "TolvaneMacPlatform/Game/GuidePlaybackBackend.hpp"

class QAudioOutput;
class QMediaPlayer;
class QTimer;
class QVideoSink;

namespace tolvane {

// The guide video's media player over Qt Multimedia (GStreamer on Debian 12). Frames go to a
// video sink of its own until the view attaches its own output. Qt has no notion of sending
// the video to another screen, so there is nothing to switch off. Main thread only.
class QtGuidePlayback final : public GuidePlaybackBackend {
public:
    QtGuidePlayback();
    ~QtGuidePlayback() override;
    QtGuidePlayback(const QtGuidePlayback&) = delete;
    QtGuidePlayback& operator=(const QtGuidePlayback&) = delete;

    // A QVideoWidget, a QVideoSink or a QGraphicsVideoItem that shows the frames.
    void setVideoOutput(QObject* output);

    void load(const std::filesystem::path& file, Events events) override;
    void unload() override;
    void play() override;
    void pause() override;
    void loadVideoTracks(std::function<void(bool hasVideoTrack)> done) override;
    std::optional<double> currentSeconds() const override;
    std::optional<double> durationSeconds() const override;
    float rate() const override;
    TimeControl timeControl() const override;

private:
    void disconnectAll();

    std::unique_ptr<QMediaPlayer> player_;
    std::unique_ptr<QAudioOutput> audio_;
    std::unique_ptr<QVideoSink> sink_;
    std::unique_ptr<QTimer> periodic_;
    std::vector<QMetaObject::Connection> connections_;
    Events events_;
    bool reportedReady_ = false;
    std::optional<double> endSeconds_;
    double lastPositionSeconds_ = 0;
};

}  // namespace tolvane
