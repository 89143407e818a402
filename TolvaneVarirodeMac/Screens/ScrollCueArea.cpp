/*
 * Lays a fade with a downward chevron over the lower edge of a scroll area while content remains
 * below. Scrolling, range changes and resizes of the area or its content all lead to updateCue,
 * which places the overlay and asks ScrollCueRule whether to show it. The overlay is a child of
 * the area, not of the scrolled content, so it stays put while the content moves.
 */
#include "TolvaneVarirodeMac/Screens/ScrollCueArea.hpp"

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>

#include "TolvaneMacCore/Flow/ScrollCueRule.hpp"

namespace tolvane {

class ScrollCueArea::Cue final : public QWidget {
public:
    explicit Cue(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        // Hidden explicitly, so that showing the area does not bring the cue up before updateCue
        // asks for it.
        hide();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor base = palette().color(QPalette::Window);
        QColor clear = base;
        clear.setAlpha(0);
        QLinearGradient fade(0, 0, 0, height());
        fade.setColorAt(0, clear);
        fade.setColorAt(1, base);
        painter.fillRect(rect(), fade);
        // A flat chevron, 2 points above the bottom edge.
        const double cx = width() / 2.0;
        const double bottom = height() - 4.0;
        QPainterPath chevron;
        chevron.moveTo(cx - 10, bottom - 6);
        chevron.lineTo(cx, bottom);
        chevron.lineTo(cx + 10, bottom - 6);
        QPen pen(palette().color(QPalette::PlaceholderText), 2.5);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        painter.drawPath(chevron);
    }
};

namespace {
constexpr int cueHeight = 36;
}

ScrollCueArea::ScrollCueArea(QWidget* parent) : QScrollArea(parent), cue_(new Cue(this)) {
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { updateCue(); });
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { updateCue(); });
}

bool ScrollCueArea::cueShown() const { return cue_->isVisibleTo(this); }

void ScrollCueArea::updateCue() {
    QWidget* content = widget();
    // A new content widget is noticed only here; until then eventFilter ignores its resizes.
    if (content != watchedContent_) {
        if (content) content->installEventFilter(this);
        watchedContent_ = content;
    }
    const QRect port = viewport()->geometry();
    // QRect::bottom() is top + height - 1, hence the + 1: a viewport 300 high at top 0 gives y =
    // 299 + 1 - 36 = 264.
    cue_->setGeometry(port.left(), port.bottom() + 1 - cueHeight, port.width(), cueHeight);
    cue_->raise();
    // Without content there is nothing below.
    const bool more = content && ScrollCueRule::moreBelow(content->height(), viewport()->height(),
                                                          verticalScrollBar()->value());
    // isVisibleTo gives the cue's own state even while the area is not on screen, where isVisible
    // would be false.
    if (more != cue_->isVisibleTo(this)) cue_->setVisible(more);
}

void ScrollCueArea::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    updateCue();
}

bool ScrollCueArea::eventFilter(QObject* watched, QEvent* event) {
    // Runs before the base class adjusts the scroll bar; if that changes its range or value, the
    // signals connected in the constructor measure again.
    if (watched == watchedContent_ && event->type() == QEvent::Resize) updateCue();
    return QScrollArea::eventFilter(watched, event);
}

}  // namespace tolvane
