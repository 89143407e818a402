#include "TolvaneVarirodeMac/Screens/ScreenKit.hpp"

#include <QApplication>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFontDatabase>
#include <QKeyEvent>
#include <QPointer>
#include <QSignalBlocker>
#include <QTimer>
#include <QVariant>
#include <QWindow>

namespace tolvane::screen_kit {

QString qs(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void applyFont(QWidget* widget, Font font) {
    QFont f = widget->font();
    const qreal base = QFont().pointSizeF() > 0 ? QFont().pointSizeF() : 10;
    switch (font) {
        case Font::body:
            break;
        case Font::title:
            f.setPointSizeF(base * 1.7);
            f.setBold(true);
            break;
        case Font::title2:
            f.setPointSizeF(base * 1.4);
            f.setBold(true);
            break;
        case Font::headline:
            f.setBold(true);
            break;
        case Font::callout:
            f.setPointSizeF(base * 0.92);
            break;
        case Font::caption:
            f.setPointSizeF(base * 0.82);
            break;
        case Font::monospaced:
            f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            break;
        case Font::largeClock:
            f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
            f.setPointSizeF(base * 2.6);
            f.setWeight(QFont::DemiBold);
            break;
    }
    widget->setFont(f);
}

void applyTint(QWidget* widget, ScreenTint tint) {
    const char* colour = nullptr;
    switch (tint) {
        case ScreenTint::primary:
            break;
        case ScreenTint::secondary:
            colour = "#6e6e73";
            break;
        case ScreenTint::red:
            colour = "#c62828";
            break;
        case ScreenTint::orange:
            colour = "#d35400";
            break;
        case ScreenTint::green:
            colour = "#2e7d32";
            break;
    }
    widget->setStyleSheet(colour ? QString("color: %1;").arg(colour) : QString());
}

QLabel* label(QBoxLayout* layout, Font font, ScreenTint tint) {
    auto* line = new QLabel;
    line->setTextFormat(Qt::PlainText);
    line->setWordWrap(true);
    applyFont(line, font);
    applyTint(line, tint);
    layout->addWidget(line);
    return line;
}

void put(QLabel* line, const std::optional<ScreenText>& text, std::optional<Symbol> symbol) {
    line->setVisible(text.has_value());
    if (!text) return;
    showSymbol(line, symbol);
    line->setText(qs(text->resolved()));
}

void put(QLabel* line, const ScreenText& text, std::optional<Symbol> symbol) {
    put(line, std::optional<ScreenText>(text), symbol);
}

namespace {

// Marks a screen's main button, where the focus starts when no control takes input.
constexpr const char* kProminent = "tolvaneProminent";
// Marks the control a screen starts on, whatever else it offers.
constexpr const char* kStart = "tolvaneStart";

}  // namespace

QPushButton* button(QBoxLayout* layout, bool prominent) {
    auto* b = new QPushButton;
    if (prominent) markProminent(b);
    layout->addWidget(b);
    return b;
}

void put(QPushButton* b, const std::optional<ScreenText>& title, bool enabled) {
    b->setVisible(title.has_value());
    if (!title) return;
    b->setText(qs(title->resolved()));
    b->setEnabled(enabled);
}

void markProminent(QPushButton* button) {
    QFont f = button->font();
    f.setBold(true);
    button->setFont(f);
    button->setProperty(kProminent, true);
}

namespace {

// A push button that is a command: the segments of a rating are checkable, and choosing one is
// no command.
bool isCommand(const QWidget* widget) {
    const auto* b = qobject_cast<const QPushButton*>(widget);
    return b && !b->isCheckable();
}

bool usable(const QWidget* widget) { return widget->isVisible() && widget->isEnabled(); }

// Shown, or about to be: a widget added to a shown parent shows on Qt's next pass, and one in a
// window not yet shown shows with it; hidden on purpose (itself or a parent below its window) it
// does not. The window is left out: its controls keep their places while it is hidden.
bool showing(const QWidget* widget) {
    for (const QWidget* w = widget; w && !w->isWindow(); w = w->parentWidget()) {
        if (w->testAttribute(Qt::WA_WState_Hidden) &&
            w->testAttribute(Qt::WA_WState_ExplicitShowHide))
            return false;
    }
    return true;
}

// Return (or Enter) that reached the screen because no control under it took the key: a control
// that uses Return itself (a multi-line field adding a line, an open choice list choosing its
// entry in its own popup window, a line field that submits on its own) accepts the key press,
// which then never climbs to the screen. Every other control ignores it, and Qt hands the key
// press on to each parent in turn, up to this screen, which decides here.
class ReturnKeys final : public QObject {
public:
    ReturnKeys(QWidget* screen, std::vector<QPushButton*> buttons)
        : QObject(screen), screen_(screen), buttons_(buttons.begin(), buttons.end()) {
        screen->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
        // Shift+Return and the like are a control's own business, never the screen's.
        if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
        // A focused button presses itself, as every button of a dialog on this desktop does;
        // Qt's buttons outside a dialog leave the key to their parents.
        QWidget* focused = QApplication::focusWidget();
        if (focused && screen_->isAncestorOf(focused) && isCommand(focused) && usable(focused)) {
            static_cast<QPushButton*>(focused)->click();
            return true;
        }
        for (const QPointer<QPushButton>& b : buttons_) {
            if (b && b->isDefault() && usable(b)) {
                b->click();
                return true;
            }
        }
        return false;
    }

private:
    QWidget* screen_;
    std::vector<QPointer<QPushButton>> buttons_;
};

}  // namespace

void makeDefaultAction(QWidget* screen, std::vector<QPushButton*> buttons) {
    new ReturnKeys(screen, std::move(buttons));
}

void markStart(QWidget* control) { control->setProperty(kStart, true); }

QWidget* startingFocus(QWidget* screen) {
    QWidget* input = nullptr;
    QWidget* prominent = nullptr;
    for (QWidget* w = screen->nextInFocusChain(); w && w != screen; w = w->nextInFocusChain()) {
        if (!screen->isAncestorOf(w) || !holdsFocus(w)) continue;
        if (!(w->focusPolicy() & Qt::TabFocus) || w->focusProxy()) continue;
        if (w->property(kStart).toBool()) return w;
        if (!input && !isCommand(w)) input = w;
        if (!prominent && w->property(kProminent).toBool()) prominent = w;
    }
    return input ? input : prominent;
}

bool holdsFocus(const QWidget* control) { return control->isEnabled() && showing(control); }

void Segments::select(std::optional<std::int64_t> value) const {
    row->setProperty("selected", value ? QVariant::fromValue<qlonglong>(*value) : QVariant());
    // An exclusive group refuses to clear its chosen segment, and would answer a second chosen
    // one with a toggle of the first: the screen's own writes happen with exclusivity off.
    group->setExclusive(false);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const bool on = value && *value == lowest + static_cast<std::int64_t>(i);
        if (buttons[i]->isChecked() == on) continue;
        const QSignalBlocker block(buttons[i]);
        buttons[i]->setChecked(on);
    }
    group->setExclusive(true);
}

void Segments::onChosen(QObject* context, std::function<void(std::int64_t)> chosen) const {
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const std::int64_t value = lowest + static_cast<std::int64_t>(i);
        QObject::connect(
            buttons[i], &QPushButton::toggled, context, [segments = *this, value, chosen](bool on) {
                const QVariant shown = segments.row->property("selected");
                segments.select(shown.isValid() ? std::optional<std::int64_t>(shown.toLongLong())
                                                : std::nullopt);
                if (on) chosen(value);
            });
    }
}

void Segments::name(const QString& question) const { row->setAccessibleName(question); }

Segments segments(QBoxLayout* layout, std::int64_t lowest, std::int64_t highest) {
    Segments result;
    result.lowest = lowest;
    // A group box without title or frame: to assistive technology a grouping, which is what
    // lets a screen reader say the question once for all its segments.
    result.row = new QGroupBox;
    result.group = new QButtonGroup(result.row);
    // A chosen segment must read at a glance, not as a slightly darker grey: filled, white,
    // bold. The focused one carries a 2 px border, as the style's own focus frame is gone.
    result.row->setStyleSheet(
        "QGroupBox { border: none; margin: 0; padding: 0; }"
        "QPushButton { border: 1px solid palette(mid); background: palette(button); "
        "padding: 4px 8px; }"
        "QPushButton:hover { background: palette(midlight); }"
        "QPushButton:checked { background: #1e63b4; color: white; font-weight: bold; "
        "border-color: #1e63b4; }"
        "QPushButton:focus { border: 2px solid palette(highlight); }"
        "QPushButton:checked:focus { border: 2px solid #0b2f5c; }");
    auto* row = new QHBoxLayout(result.row);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    for (std::int64_t n = lowest; n <= highest; ++n) {
        auto* b = new QPushButton(QString::number(n));
        b->setCheckable(true);
        // The group makes the choice exclusive; auto-exclusive is what gives a checkable button
        // the radio role (the group takes precedence over the siblings rule).
        b->setAutoExclusive(true);
        b->setMinimumWidth(34);
        b->setFocusPolicy(Qt::TabFocus);
        result.group->addButton(b, static_cast<int>(n - lowest));
        row->addWidget(b);
        result.buttons.push_back(b);
    }
    row->addStretch();
    layout->addWidget(result.row);
    return result;
}

void textBeforeButtons(QMessageBox* box) {
    // Qt makes the informative text's label when it is first set, after the buttons: moved to
    // the end of the box's children, the buttons come after every text. Assistive technology
    // meets the children in that order; the layout, and so the look, stays as it is.
    if (auto* buttons = box->findChild<QDialogButtonBox*>(QString(), Qt::FindDirectChildrenOnly))
        buttons->raise();
}

namespace {

// Runs `open` once the window of `anchor` is mapped: at the first event that the widgets on
// the way up or the native window get once that is exposed (an expose, then paints and the
// activation follow). The window is looked up each time: the content a question is asked
// from may only later be put into the window that shows it.
class WhenMapped final : public QObject {
public:
    WhenMapped(QWidget* anchor, QObject* owner, std::function<void()> open)
        : QObject(owner), anchor_(anchor), open_(std::move(open)) {
        watch();
    }

    static bool mapped(const QWidget* anchor) {
        const QWindow* handle = anchor->window()->windowHandle();
        return handle && handle->isExposed();
    }

protected:
    bool eventFilter(QObject*, QEvent*) override {
        if (!open_ || !anchor_) return false;
        watch();
        if (mapped(anchor_)) {
            auto open = std::move(open_);
            open_ = nullptr;
            // Not inside the window's own event: on the next pass.
            QTimer::singleShot(0, this, [this, open] {
                open();
                deleteLater();
            });
        }
        return false;
    }

private:
    void watch() {
        QWidget* window = anchor_->window();
        if (window != window_) {
            window_ = window;
            window->installEventFilter(this);
        }
        QWindow* handle = window->windowHandle();
        if (handle && handle != handle_) {
            handle_ = handle;
            handle->installEventFilter(this);
        }
    }

    QPointer<QWidget> anchor_;
    QPointer<QWidget> window_;
    QPointer<QWindow> handle_;
    std::function<void()> open_;
};

}  // namespace

void openQuestion(QMessageBox* box, QAbstractButton* focus, QAbstractButton* cancel) {
    if (auto* button = qobject_cast<QPushButton*>(focus)) box->setDefaultButton(button);
    if (cancel) box->setEscapeButton(cancel);
    const auto open = [box = QPointer<QMessageBox>(box), focus = QPointer<QAbstractButton>(focus)] {
        if (!box) return;
        box->open();
        box->raise();
        box->activateWindow();
        if (focus) focus->setFocus(Qt::ActiveWindowFocusReason);
    };
    QWidget* anchor = box->parentWidget();
    if (anchor && !WhenMapped::mapped(anchor)) {
        new WhenMapped(anchor, box, open);
        return;
    }
    open();
}

QProgressBar* spinner(QBoxLayout* layout) {
    auto* bar = new QProgressBar;
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setMaximumWidth(48);
    bar->setMaximumHeight(12);
    layout->addWidget(bar);
    return bar;
}

QVBoxLayout* column(QWidget* screen, int spacing, int minimumHeight) {
    auto* layout = new QVBoxLayout(screen);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(spacing);
    layout->setAlignment(Qt::AlignTop);
    screen->setMinimumSize(520, minimumHeight);
    return layout;
}

QVBoxLayout* scrollingColumn(QWidget* screen, QScrollArea*& scroll) {
    auto* outer = new QVBoxLayout(screen);
    outer->setContentsMargins(0, 0, 0, 0);
    screen->setMinimumSize(520, 600);
    scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setFrameShape(QFrame::NoFrame);
    // Tab goes from control to control, and the area scrolls each into view; the area itself is
    // no stop (it would be one without a name, holding nothing Tab does not reach anyway).
    scroll->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(scroll);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(14);
    layout->setAlignment(Qt::AlignTop);
    scroll->setWidget(content);
    return layout;
}

}  // namespace tolvane::screen_kit
