#include "TolvaneVarirodeMac/Rehearsal/WindowSnapshot.hpp"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <vector>

namespace tolvane {

namespace {

bool isOrdinaryWindow(const QWidget* widget) {
    const Qt::WindowType type = widget->windowType();
    return type == Qt::Window;
}

std::optional<QByteArray> encode(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly)) return std::nullopt;
    if (!image.save(&buffer, "PNG")) return std::nullopt;
    return bytes;
}

// The visible top-level widgets in the order their windows were made, oldest first: Qt's list
// of top-level widgets has no order of its own, its list of windows holds the newest first.
std::vector<QWidget*> windowsInOrder() {
    std::vector<std::pair<qsizetype, QWidget*>> ranked;
    const QWindowList windows = QGuiApplication::allWindows();
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (!widget->isVisible() || widget->windowHandle() == nullptr) continue;
        ranked.emplace_back(windows.indexOf(widget->windowHandle()), widget);
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<QWidget*> out;
    for (const auto& entry : ranked) out.push_back(entry.second);
    return out;
}

}  // namespace

QWidget* WindowSnapshot::flowWindow() {
    QWidget* best = nullptr;
    qint64 bestArea = 0;
    for (QWidget* widget : windowsInOrder()) {
        if (!isOrdinaryWindow(widget)) continue;
        const QRect frame = widget->frameGeometry();
        const qint64 area = static_cast<qint64>(frame.width()) * frame.height();
        if (best == nullptr || area > bestArea) {
            best = widget;
            bestArea = area;
        }
    }
    return best;
}

std::optional<QByteArray> WindowSnapshot::png() { return png(flowWindow()); }

std::optional<QByteArray> WindowSnapshot::png(QWidget* window) {
    if (window == nullptr) return std::nullopt;
    const QSize points = window->size();
    if (points.width() <= 1 || points.height() <= 1) return std::nullopt;
    const QPixmap drawn = window->grab();
    if (drawn.isNull()) return std::nullopt;

    QImage opaque(drawn.size(), QImage::Format_RGB32);
    if (opaque.isNull()) return encode(drawn.toImage());
    opaque.setDevicePixelRatio(drawn.devicePixelRatio());
    // The grey behind translucent parts follows the window's palette: a dark window window
    // colour (value below 128 of 255) is the dark appearance.
    const bool dark = window->palette().color(QPalette::Window).value() < 128;
    const double grey = dark ? 0.118 : 0.925;
    opaque.fill(QColor::fromRgbF(grey, grey, grey, 1.0));
    {
        QPainter painter(&opaque);
        if (!painter.isActive()) return encode(drawn.toImage());
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.drawPixmap(QPointF(0, 0), drawn);
    }
    return encode(opaque);
}

}  // namespace tolvane
