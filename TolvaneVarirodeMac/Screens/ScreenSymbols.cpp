/*
 * Puts a small picture in front of a label's text. `showSymbol` keeps one child label per line and
 * gets its pixmap from `symbolPixmap`, which prefers an icon of the desktop theme and otherwise
 * has `drawnSymbol` paint the shape with `drawOn`. What is shown is remembered on the child label
 * itself, through its object name and a property, so repeated calls reuse it.
 */
#include "TolvaneVarirodeMac/Screens/ScreenSymbols.hpp"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace tolvane::screen_kit {

namespace {

// Object name by which `showSymbol` finds the label it added in an earlier call.
constexpr const char* kSymbolChild = "tolvane-symbol";

// Colours of our own drawings, the same tints the screens give their lines.
const QColor kRed(0xc6, 0x28, 0x28);
const QColor kGreen(0x2e, 0x7d, 0x32);
const QColor kOrange(0xd3, 0x54, 0x00);
const QColor kBlue(0x1e, 0x63, 0xb4);
const QColor kGrey(0x55, 0x55, 0x5a);

// Every drawing is made on a 16 x 16 grid and scaled to the side asked for.
void drawOn(QPainter& p, Symbol symbol) {
    // The round cap matters beyond looks: `drawPoint` with this pen leaves a round dot as wide as
    // the pen, which the warning and info signs use.
    const auto pen = [&](const QColor& colour, qreal width) {
        QPen line(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(line);
    };
    // Coordinates are for the full 16 x 16 grid; a smaller check mark needs the painter scaled
    // first, which thins the stroke as well.
    const auto check = [&](const QColor& colour, qreal width) {
        pen(colour, width);
        p.setBrush(Qt::NoBrush);
        QPainterPath tick;
        tick.moveTo(4.5, 8.3);
        tick.lineTo(7.0, 10.8);
        tick.lineTo(11.6, 5.4);
        p.drawPath(tick);
    };
    // Each case sets its own pen and brush before it needs them, so no drawing depends on what
    // another left behind.
    switch (symbol) {
        case Symbol::warning: {
            QPainterPath triangle;
            triangle.moveTo(8, 1.2);
            triangle.lineTo(15.2, 14.5);
            triangle.lineTo(0.8, 14.5);
            triangle.closeSubpath();
            pen(kOrange.darker(110), 1.2);
            p.setBrush(QColor(0xf5, 0xc2, 0x11));
            p.drawPath(triangle);
            pen(Qt::black, 1.8);
            p.drawLine(QPointF(8, 5.6), QPointF(8, 9.6));
            p.drawPoint(QPointF(8, 12.2));
            break;
        }
        case Symbol::lock:
            pen(kGrey, 1.6);
            p.setBrush(Qt::NoBrush);
            // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three
            // o'clock, so this is the upper half of the ellipse. Its ends lie at y = 6, where the
            // two straight lines take over.
            p.drawArc(QRectF(4.5, 1.5, 7, 9), 0, 180 * 16);
            p.drawLine(QPointF(4.5, 6), QPointF(4.5, 7.5));
            p.drawLine(QPointF(11.5, 6), QPointF(11.5, 7.5));
            p.setPen(Qt::NoPen);
            p.setBrush(kGrey);
            // Painted last and from y = 7, so it covers the line ends at 7.5.
            p.drawRoundedRect(QRectF(2.5, 7, 11, 8), 1.5, 1.5);
            break;
        case Symbol::hammer:
            p.setPen(Qt::NoPen);
            p.setBrush(kGrey);
            p.drawRoundedRect(QRectF(2, 2, 11, 4), 1, 1);
            p.setBrush(QColor(0x8d, 0x6e, 0x63));
            p.drawRoundedRect(QRectF(6.5, 5.5, 2.6, 9.5), 1, 1);
            break;
        case Symbol::hourglass: {
            pen(kGrey, 1.4);
            p.drawLine(QPointF(3, 1.5), QPointF(13, 1.5));
            p.drawLine(QPointF(3, 14.5), QPointF(13, 14.5));
            QPainterPath glass;
            glass.moveTo(4, 1.5);
            glass.lineTo(12, 1.5);
            glass.lineTo(8.6, 8);
            glass.lineTo(12, 14.5);
            glass.lineTo(4, 14.5);
            glass.lineTo(7.4, 8);
            glass.closeSubpath();
            p.setBrush(Qt::NoBrush);
            p.drawPath(glass);
            QPainterPath sand;
            sand.moveTo(5.2, 13.8);
            sand.lineTo(8, 10.5);
            sand.lineTo(10.8, 13.8);
            sand.closeSubpath();
            p.setPen(Qt::NoPen);
            p.setBrush(kOrange);
            p.drawPath(sand);
            break;
        }
        case Symbol::driveChecked:
            p.setPen(Qt::NoPen);
            p.setBrush(kGrey);
            p.drawRoundedRect(QRectF(1, 4, 14, 8), 2, 2);
            p.setBrush(Qt::white);
            p.drawEllipse(QPointF(12, 8), 1, 1);
            p.setBrush(kGreen);
            p.drawEllipse(QRectF(7.5, 7.5, 8.5, 8.5));
            // Maps the whole grid onto the green disc, whose box starts at 7.5 and is 8.5 wide.
            // The scale is about 0.53, so the 2.6 stroke comes out near 1.4; hence the wider pen
            // than in `checkCircle`.
            p.save();
            p.translate(7.5, 7.5);
            p.scale(8.5 / 16, 8.5 / 16);
            check(Qt::white, 2.6);
            p.restore();
            break;
        case Symbol::checkCircle:
            p.setPen(Qt::NoPen);
            p.setBrush(kGreen);
            p.drawEllipse(QRectF(0.8, 0.8, 14.4, 14.4));
            check(Qt::white, 1.9);
            break;
        case Symbol::crossCircle:
            pen(kRed, 1.5);
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QRectF(1.2, 1.2, 13.6, 13.6));
            p.drawLine(QPointF(5.4, 5.4), QPointF(10.6, 10.6));
            p.drawLine(QPointF(10.6, 5.4), QPointF(5.4, 10.6));
            break;
        case Symbol::info:
            pen(kBlue, 1.4);
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QRectF(1.2, 1.2, 13.6, 13.6));
            pen(kBlue, 1.8);
            p.drawPoint(QPointF(8, 4.8));
            p.drawLine(QPointF(8, 7.4), QPointF(8, 11.6));
            break;
        case Symbol::bell: {
            QPainterPath bell;
            bell.moveTo(2.5, 12);
            bell.cubicTo(4, 10.5, 4, 9, 4, 7);
            bell.cubicTo(4, 4, 6, 2.5, 8, 2.5);
            bell.cubicTo(10, 2.5, 12, 4, 12, 7);
            bell.cubicTo(12, 9, 12, 10.5, 13.5, 12);
            bell.closeSubpath();
            p.setPen(Qt::NoPen);
            p.setBrush(kOrange);
            p.drawPath(bell);
            p.drawEllipse(QPointF(8, 13.6), 1.7, 1.7);
            p.drawEllipse(QPointF(8, 2), 1, 1);
            break;
        }
        case Symbol::pauseCircle:
            pen(kGrey, 1.4);
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QRectF(1.2, 1.2, 13.6, 13.6));
            pen(kGrey, 1.8);
            p.drawLine(QPointF(6.3, 5.2), QPointF(6.3, 10.8));
            p.drawLine(QPointF(9.7, 5.2), QPointF(9.7, 10.8));
            break;
        case Symbol::clock:
            pen(kOrange, 1.4);
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QRectF(1.2, 1.2, 13.6, 13.6));
            p.drawLine(QPointF(8, 8), QPointF(8, 4));
            p.drawLine(QPointF(8, 8), QPointF(11, 9.6));
            break;
        case Symbol::retry: {
            pen(kOrange, 1.6);
            p.setBrush(Qt::NoBrush);
            // Two arcs with an arrow head each: the pair of circling arrows.
            p.drawArc(QRectF(2, 2, 12, 12), 30 * 16, 150 * 16);
            // The arcs run from 30 to 180 and from 210 to 360 degrees, which leaves a gap of 30
            // degrees before each start for the arrow heads.
            p.drawArc(QRectF(2, 2, 12, 12), 210 * 16, 150 * 16);
            p.setPen(Qt::NoPen);
            p.setBrush(kOrange);
            QPainterPath head;
            head.moveTo(14.6, 2.6);
            head.lineTo(14.4, 7.2);
            head.lineTo(10.2, 5.4);
            head.closeSubpath();
            // The first head turned half a circle about the centre (8, 8): each coordinate is 16
            // minus its counterpart, as 14.6 becomes 1.4.
            head.moveTo(1.4, 13.4);
            head.lineTo(1.6, 8.8);
            head.lineTo(5.8, 10.6);
            head.closeSubpath();
            p.drawPath(head);
            break;
        }
    }
}

}  // namespace

// Icon names in order of preference; `themeSymbol` takes the first one the theme has.
std::vector<const char*> themeNames(Symbol symbol) {
    switch (symbol) {
        case Symbol::warning:
            return {"dialog-warning"};
        case Symbol::lock:
            return {"changes-prevent", "system-lock-screen", "object-locked"};
        case Symbol::hammer:
            return {"applications-development", "applications-engineering"};
        case Symbol::hourglass:
            return {"hourglass", "appointment-soon"};
        case Symbol::driveChecked:
            // A plain drive; `symbolPixmap` adds the check mark to it.
            return {"drive-harddisk"};
        case Symbol::checkCircle:
            return {"emblem-default", "emblem-ok"};
        case Symbol::crossCircle:
            return {"dialog-error", "process-stop"};
        case Symbol::info:
            return {"dialog-information"};
        case Symbol::bell:
            return {"preferences-desktop-notification-bell", "notification-active",
                    "preferences-desktop-notification"};
        case Symbol::pauseCircle:
            return {"media-playback-pause"};
        case Symbol::clock:
            return {"appointment-soon", "alarm", "preferences-system-time"};
        case Symbol::retry:
            return {"view-refresh"};
    }
    // An empty list makes `themeSymbol` return a null icon, as when the theme knows none of the
    // names.
    return {};
}

QIcon themeSymbol(Symbol symbol) {
    for (const char* name : themeNames(symbol)) {
        const QIcon icon = QIcon::fromTheme(QString::fromLatin1(name));
        if (!icon.isNull()) return icon;
    }
    // The null icon tells `symbolPixmap` to fall back to our own drawing.
    return {};
}

QPixmap drawnSymbol(Symbol symbol, int side, qreal ratio) {
    const qreal scale = std::max(ratio, 1.0);
    QPixmap pixmap(static_cast<int>(std::ceil(side * scale)),
                   static_cast<int>(std::ceil(side * scale)));
    // Has to be set before the painter opens, which then works in logical pixels; that is why the
    // scale below uses `side` alone.
    pixmap.setDevicePixelRatio(scale);
    // A new pixmap has undefined contents, so it is cleared before anything is painted.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // Stretches the 16-unit grid to the side: at 24, one unit is 1.5 logical pixels.
    painter.scale(side / 16.0, side / 16.0);
    drawOn(painter, symbol);
    return pixmap;
}

QPixmap symbolPixmap(Symbol symbol, int side, const QWidget* widget) {
    const qreal ratio = widget ? widget->devicePixelRatioF() : 1.0;
    const QIcon icon = themeSymbol(symbol);
    if (icon.isNull()) return drawnSymbol(symbol, side, ratio);
    QPixmap pixmap = icon.pixmap(QSize(side, side), ratio);
    if (symbol == Symbol::driveChecked) {
        // The theme's drive with our check mark over its lower right corner.
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // Five eighths of the side in whole numbers: a side of 18 gives a badge of 11, placed at
        // 7, 7.
        const int badge = side * 5 / 8;
        // Calls `drawnSymbol` directly, so the badge is our green one whatever the theme offers
        // for `checkCircle`.
        painter.drawPixmap(side - badge, side - badge,
                           drawnSymbol(Symbol::checkCircle, badge, ratio));
    }
    return pixmap;
}

// Sets, swaps or, with no symbol, removes the mark; may be called again on the same line at will.
void showSymbol(QLabel* line, std::optional<Symbol> symbol) {
    auto* mark = line->findChild<QLabel*>(kSymbolChild, Qt::FindDirectChildrenOnly);
    if (!symbol) {
        if (mark) {
            // Deleting at once takes the mark out of the line's children, so the next call does
            // not find it. The margins are reset only here, so a line that had no mark keeps its
            // own.
            delete mark;
            line->setContentsMargins(0, 0, 0, 0);
        }
        return;
    }
    // The symbol sits in the text's first line, as high as the line's font.
    const int side = std::clamp(line->fontMetrics().height(), 14, 24);
    const int gap = 6;
    if (!mark) {
        mark = new QLabel(line);
        mark->setObjectName(kSymbolChild);
        // Lets clicks on the symbol reach the line beneath it.
        mark->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    const auto shown = static_cast<int>(*symbol);
    // An unset property reads as 0, so the value is stored one higher; otherwise a symbol with
    // value 0 would seem to be in place on a new mark. An unchanged symbol skips the theme lookup
    // and drawing.
    if (mark->property("symbol").toInt() != shown + 1) {
        mark->setPixmap(symbolPixmap(*symbol, side, line));
        mark->setProperty("symbol", shown + 1);
    }
    // Centres the mark in the first line: a font height of 30 caps the side at 24 and gives y = 3.
    // A font lower than the minimum side of 14 would give a negative y, so it is held at 0.
    mark->setGeometry(0, std::max(0, (line->fontMetrics().height() - side) / 2), side, side);
    // A child added to a line already on screen stays hidden until shown.
    mark->show();
    // Keeps the text clear of the mark: a side of 18 moves it 24 to the right.
    line->setContentsMargins(side + gap, 0, 0, 0);
    // The text starts beside the symbol, however tall the line's layout makes it.
    line->setAlignment((line->alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignTop);
}

}  // namespace tolvane::screen_kit
