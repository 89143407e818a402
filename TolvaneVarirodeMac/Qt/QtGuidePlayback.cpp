#include "TolvaneVarirodeMac/Qt/QtGuidePlayback.hpp"

#include <QAudioOutput>
// Before QMediaPlayer: its header needs the complete type in Qt 6.4.
#include <QMediaMetaData>
#include <QMediaPlayer>
#include <QTimer>
#include <QUrl>
#include <QVideoSink>
#include <algorithm>
#include <cmath>

namespace tolvane {

namespace {
// The periodic position report while playing, as often as the player's own labels need it.
constexpr int periodicMs = 250;
// A position change further than this from the last one (or backwards) is reported as a jump of
// the clock, so the skip tracker samples it at once; ordinary reports come every 100 ms or so.
constexpr double jumpSeconds = 1.0;
}  // namespace

QtGuidePlayback::QtGuidePlayback()
    : player_(std::make_unique<QMediaPlayer>()),
      audio_(std::make_unique<QAudioOutput>()),
      sink_(std::make_unique<QVideoSink>()),
      periodic_(std::make_unique<QTimer>()) {
    player_->setAudioOutput(audio_.get());
    player_->setVideoOutput(sink_.get());
    periodic_->setInterval(periodicMs);
}

QtGuidePlayback::~QtGuidePlayback() {
    disconnectAll();
    periodic_->stop();
    player_->stop();
    // The player goes before the outputs it refers to.
    player_.reset();
}

void QtGuidePlayback::setVideoOutput(QObject* output) {
    player_->setVideoOutput(output ? output : sink_.get());
}

void QtGuidePlayback::disconnectAll() {
    for (const auto& connection : connections_) QObject::disconnect(connection);
    connections_.clear();
}

void QtGuidePlayback::load(const std::filesystem::path& file, Events events) {
    events_ = std::move(events);
    QMediaPlayer* player = player_.get();
    connections_.push_back(QObject::connect(
        player, &QMediaPlayer::mediaStatusChanged, [this](QMediaPlayer::MediaStatus status) {
            switch (status) {
                case QMediaPlayer::LoadedMedia:
                case QMediaPlayer::BufferedMedia:
                    if (!reportedReady_) {
                        reportedReady_ = true;
                        if (events_.statusChanged) events_.statusChanged(Status::readyToPlay);
                    }
                    break;
                case QMediaPlayer::InvalidMedia:
                    if (!reportedReady_) {
                        if (events_.statusChanged) events_.statusChanged(Status::failed);
                    } else if (events_.failedToPlayToEnd) {
                        events_.failedToPlayToEnd();
                    }
                    break;
                case QMediaPlayer::EndOfMedia:
                    // Qt stops at the end and may move its position back; keep where it ended.
                    endSeconds_ = std::max(static_cast<double>(player_->position()) / 1000.0,
                                           lastPositionSeconds_);
                    if (events_.playedToEnd) events_.playedToEnd();
                    break;
                default:
                    break;
            }
        }));
    connections_.push_back(QObject::connect(player, &QMediaPlayer::errorOccurred,
                                            [this](QMediaPlayer::Error error, const QString&) {
                                                if (error == QMediaPlayer::NoError) return;
                                                if (!reportedReady_) {
                                                    if (events_.statusChanged)
                                                        events_.statusChanged(Status::failed);
                                                } else if (events_.failedToPlayToEnd) {
                                                    events_.failedToPlayToEnd();
                                                }
                                            }));
    connections_.push_back(QObject::connect(
        player, &QMediaPlayer::playbackStateChanged, [this](QMediaPlayer::PlaybackState state) {
            if (state == QMediaPlayer::PlayingState) {
                periodic_->start();
            } else {
                periodic_->stop();
            }
            if (events_.timeControlChanged) events_.timeControlChanged(timeControl(), rate());
        }));
    connections_.push_back(
        QObject::connect(player, &QMediaPlayer::playbackRateChanged, [this](qreal) {
            if (events_.rateChanged) events_.rateChanged(rate());
        }));
    connections_.push_back(
        QObject::connect(player, &QMediaPlayer::positionChanged, [this](qint64 positionMs) {
            const double seconds = static_cast<double>(positionMs) / 1000.0;
            const double moved = seconds - lastPositionSeconds_;
            lastPositionSeconds_ = seconds;
            if ((moved < 0 || moved > jumpSeconds) && events_.timeJumped) events_.timeJumped();
        }));
    connections_.push_back(QObject::connect(periodic_.get(), &QTimer::timeout, [this] {
        if (events_.periodicTime) events_.periodicTime(currentSeconds());
    }));
    player_->setSource(QUrl::fromLocalFile(QString::fromStdString(file.string())));
    if (events_.timeControlChanged) events_.timeControlChanged(timeControl(), rate());
}

void QtGuidePlayback::unload() {
    disconnectAll();
    events_ = {};
    periodic_->stop();
    player_->stop();
    player_->setSource(QUrl());
}

void QtGuidePlayback::play() {
    if (endSeconds_) return;  // one viewing: an ended item is not started again
    player_->play();
}

void QtGuidePlayback::pause() { player_->pause(); }

void QtGuidePlayback::loadVideoTracks(std::function<void(bool)> done) {
    // Tracks are known once the media is loaded; answer from the event loop, never from inside
    // the caller. The player is the context: a destroyed player answers nothing.
    QTimer::singleShot(0, player_.get(), [this, done = std::move(done)] {
        done(player_->hasVideo() || !player_->videoTracks().isEmpty());
    });
}

std::optional<double> QtGuidePlayback::currentSeconds() const {
    if (endSeconds_) return endSeconds_;
    const double seconds = static_cast<double>(player_->position()) / 1000.0;
    if (!std::isfinite(seconds)) return std::nullopt;
    return seconds;
}

std::optional<double> QtGuidePlayback::durationSeconds() const {
    const qint64 ms = player_->duration();
    if (ms <= 0) return std::nullopt;
    return static_cast<double>(ms) / 1000.0;
}

float QtGuidePlayback::rate() const {
    // The effective rate: 0 unless playing.
    if (player_->playbackState() != QMediaPlayer::PlayingState) return 0.0f;
    return static_cast<float>(player_->playbackRate());
}

GuidePlaybackBackend::TimeControl QtGuidePlayback::timeControl() const {
    if (player_->playbackState() != QMediaPlayer::PlayingState) return TimeControl::paused;
    switch (player_->mediaStatus()) {
        case QMediaPlayer::LoadingMedia:
        case QMediaPlayer::BufferingMedia:
        case QMediaPlayer::StalledMedia:
            return TimeControl::waitingToPlay;
        default:
            return TimeControl::playing;
    }
}

}  // namespace tolvane
