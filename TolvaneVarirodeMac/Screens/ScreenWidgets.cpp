/*
 * Builds the participant's screens as Qt widgets and keeps them in step with models handed in from
 * outside. A constructor lays out its widgets once and wires the buttons to flow events or
 * callbacks; apply then copies a model into them. A press sends an event and the screen follows
 * with the next model, so tick boxes jump back to the last applied model until then. Consent rows
 * and document links are rebuilt when their content changes. The guide page also owns the video
 * player, whose start and stop follow the model's attempt.
 */
#include "TolvaneVarirodeMac/Screens/ScreenWidgets.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "TolvaneCore/Enrollment/AccessCode.hpp"
#include "TolvaneMacPlatform/Game/GuideMacPlayer.hpp"
#include "TolvaneVarirodeMac/Screens/ScreenKit.hpp"
#include "TolvaneVarirodeMac/Screens/ScreenSymbols.hpp"
#include "TolvaneVarirodeMac/Screens/ScrollCueArea.hpp"

namespace tolvane::screens {

// Server texts and looked-up texts alike are shown as plain text: Qt never guesses markup.
class PlainLabel final : public QLabel {
public:
    // A run of 40 characters without a space gets an invisible break opportunity (U+200B), so
    // an over-long word from the server wraps instead of widening the window.
    static QString breakable(const QString& text) {
        constexpr int longestRun = 40;
        QString out;
        out.reserve(text.size());
        int run = 0;
        for (const QChar c : text) {
            if (c.isSpace()) {
                run = 0;
            } else if (++run > longestRun) {
                // The 41st character in a row starts a new run and is counted in it, hence the
                // reset to 1: an unbroken word of 85 characters gets breaks before its 41st and
                // its 81st.
                out += QChar(0x200B);
                run = 1;
            }
            out += c;
        }
        return out;
    }

    explicit PlainLabel(QWidget* parent = nullptr) : QLabel(parent) {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setTextInteractionFlags(Qt::NoTextInteraction);
    }
    // These overloads hide QWidget::show(), so a call on a PlainLabel needs a text; mere
    // visibility goes through setVisible.
    void show(const std::string& text) {
        const QString next = breakable(QString::fromStdString(text));
        // Compared in its broken form, since that is what the label holds; otherwise a text with
        // an inserted break would count as changed each time.
        if (this->text() != next) setText(next);
    }
    void show(const ScreenText& text) { show(text.resolved()); }
    // No value hides the label and leaves its old text in it; the next value shows the label and
    // replaces that text.
    void show(const std::optional<ScreenText>& text) {
        setVisible(text.has_value());
        if (text) show(*text);
    }
};

// A red message behind a warning symbol, which disappears as a whole, symbol included, while there
// is no text.
class NoticeRow final : public QWidget {
public:
    explicit NoticeRow(QWidget* parent = nullptr) : QWidget(parent), text_(new PlainLabel) {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        auto* icon = new QLabel;
        icon->setPixmap(screen_kit::symbolPixmap(screen_kit::Symbol::warning, 16, this));
        icon->setAlignment(Qt::AlignTop);
        row->addWidget(icon);
        row->addWidget(text_, 1);
        text_->setStyleSheet("color: #c62828;");
        // An explicit hide, so that showing the parent screen later does not bring the empty row
        // with it.
        hide();
    }
    void show(const std::optional<ScreenText>& text) {
        setVisible(text.has_value());
        if (text) text_->show(*text);
    }
    // Lets a page write the text directly and leave the row's visibility alone, as the guide's
    // failure page does.
    PlainLabel* label() const { return text_; }

private:
    PlainLabel* text_;
};

namespace {

// Common to the screens that set a minimum size; the update screen sets none.
constexpr int kMinimumWidth = 520;

QString q(std::string_view key) { return QString::fromStdString(tolvane::tr(key)); }

// Gives a screen, or one panel or page of a screen, its margins, spacing and least size. The
// content is aligned to the top; a caller whose layout should fill the height clears that
// alignment again.
QVBoxLayout* screenLayout(QWidget* screen, int spacing, int minimumHeight) {
    auto* layout = new QVBoxLayout(screen);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(spacing);
    layout->setAlignment(Qt::AlignTop);
    screen->setMinimumSize(kMinimumWidth, minimumHeight);
    return layout;
}

// An empty key leaves the label blank for apply to fill, as on the holding and unavailable
// screens.
PlainLabel* title(std::string_view key, int points = 20) {
    auto* label = new PlainLabel;
    QFont font = label->font();
    font.setPointSize(points);
    font.setBold(true);
    label->setFont(font);
    if (!key.empty()) label->show(tolvane::tr(key));
    return label;
}

PlainLabel* headline() {
    auto* label = new PlainLabel;
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

// Takes the palette's placeholder colour, so the line follows the desktop's colours. A small one
// has nine tenths of the default size, with fractions kept: 13 points become 11.7.
PlainLabel* secondary(std::string_view key = {}, bool small = false) {
    auto* label = new PlainLabel;
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    label->setPalette(palette);
    if (small) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * 0.9);
        label->setFont(font);
    }
    if (!key.empty()) label->show(tolvane::tr(key));
    return label;
}

// The button comes back without a parent; adding it to a layout that belongs to a screen gives it
// one.
QPushButton* button(std::string_view key, bool prominent = false) {
    auto* b = new QPushButton(q(key));
    // Drawn as the default, but never auto-default: outside a dialog Qt takes that mark away
    // from a button the focus leaves, and the screen's one Return rule presses it instead.
    b->setAutoDefault(false);
    if (prominent) {
        b->setDefault(true);
        screen_kit::markProminent(b);
    }
    return b;
}

// A range from 0 to 0 turns the bar into a busy indicator with no end value. The row starts
// hidden, and apply shows it while the model says that something is running.
QWidget* busyRow(std::string_view key) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar;
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(32);
    spinner->setMaximumHeight(12);
    spinner->setTextVisible(false);
    layout->addWidget(spinner);
    auto* text = secondary(key);
    // Wrapping, which PlainLabel turns on, goes off again so the text stays on one line beside the
    // narrow bar.
    text->setWordWrap(false);
    layout->addWidget(text);
    row->hide();
    return row;
}

using screen_kit::Symbol;

// The optional text pointer hands back the inner label to a caller that sets its text or colour
// itself; the row is returned for placing, showing and hiding.
QWidget* iconLabel(Symbol symbol, std::string_view key, PlainLabel** text = nullptr) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* mark = new QLabel;
    mark->setPixmap(screen_kit::symbolPixmap(symbol, 14, row));
    mark->setAlignment(Qt::AlignTop);
    layout->addWidget(mark);
    auto* label = secondary(key, true);
    layout->addWidget(label, 1);
    if (text) *text = label;
    return row;
}

// The row joins its parent layout before it is filled, so buttons put into it get the screen as
// their parent at once.
QHBoxLayout* buttonRow(QVBoxLayout* into) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    into->addLayout(row);
    return row;
}

// Skips the call when the state is already right, as apply runs for each new model.
void enable(QWidget* widget, bool enabled) {
    if (widget->isEnabled() != enabled) widget->setEnabled(enabled);
}

}  // namespace

// ---- update screen ----

UpdateScreen::UpdateScreen(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
    // Laid out by hand, without margins or a least size, unlike the screens that use screenLayout.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->setAlignment(Qt::AlignTop);
    title_ = title("update.title");
    layout->addWidget(title_);
    // Progress text and plain text have a label each, and apply writes to one of them.
    progressRow_ = new QWidget;
    {
        auto* row = new QHBoxLayout(progressRow_);
        row->setContentsMargins(0, 0, 0, 0);
        auto* spinner = new QProgressBar;
        spinner->setRange(0, 0);
        spinner->setMaximumWidth(32);
        spinner->setMaximumHeight(12);
        spinner->setTextVisible(false);
        row->addWidget(spinner);
        progressText_ = new PlainLabel;
        row->addWidget(progressText_, 1);
    }
    layout->addWidget(progressRow_);
    text_ = new PlainLabel;
    layout->addWidget(text_);
    button_ = new QPushButton;
    // Off for the reason given in button(). This one is made without that helper, because its text
    // and weight change with the action.
    button_->setAutoDefault(false);
    layout->addWidget(button_, 0, Qt::AlignLeft);
    screen_kit::makeDefaultAction(this);
    // One button serves both actions, so the click looks at action_, which the latest apply has
    // set. With no action, or with an unset callback, nothing happens.
    connect(button_, &QPushButton::clicked, this, [this] {
        if (action_ == UpdateScreenModel::Action::install && actions_.install) actions_.install();
        if (action_ == UpdateScreenModel::Action::retry && actions_.retry) actions_.retry();
    });
}

// Chooses between two places for the text: with progress it goes beside the moving bar, without it
// into the plain label, and the other one is hidden. A model without text hides both, even while
// progress is set.
void UpdateScreen::apply(const UpdateScreenModel& model) {
    action_ = model.action;
    title_->setVisible(model.title);
    progressRow_->setVisible(model.progress && model.text);
    text_->setVisible(!model.progress && model.text);
    if (model.text) (model.progress ? progressText_ : text_)->show(*model.text);
    button_->setVisible(model.action != UpdateScreenModel::Action::none);
    const bool install = model.action == UpdateScreenModel::Action::install;
    // Anything but install gets the retry text; for no action the button has just been hidden.
    button_->setText(q(install ? "update.install" : "update.retry"));
    QFont font = button_->font();
    font.setBold(install);
    button_->setFont(font);
}

// ---- access code ----

AccessCodeScreen::AccessCodeScreen(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
    auto* layout = screenLayout(this, 16, 320);
    layout->addWidget(title("code.title"));
    layout->addWidget(secondary("code.intro"));
    field_ = new QLineEdit;
    field_->setPlaceholderText(q("code.placeholder"));
    // A screen reader names the field; the placeholder goes once something is typed.
    field_->setAccessibleName(q("code.field"));
    field_->setAccessibleDescription(q("code.hint"));
    field_->setMaximumWidth(320);
    QFont mono = field_->font();
    mono.setPointSize(mono.pointSize() + 4);
    mono.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    field_->setFont(mono);
    layout->addWidget(field_, 0, Qt::AlignHCenter);
    layout->addWidget(secondary("code.hint", true));
    notice_ = new NoticeRow;
    layout->addWidget(notice_);
    auto* row = buttonRow(layout);
    continue_ = button("code.continue", true);
    row->addWidget(continue_);
    checking_ = busyRow("code.checking");
    row->addWidget(checking_);
    row->addStretch(1);
    layout->addWidget(iconLabel(Symbol::lock, "code.memory"));
    // The key is empty because apply supplies the text. iconLabel leaves the inner label in
    // devText_, and the row stays hidden until a model has a devLabel.
    devRow_ = iconLabel(Symbol::hammer, {}, &devText_);
    devRow_->hide();
    layout->addWidget(devRow_);

    connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) { edited(text); });
    // Reads the field when it runs, so Return and the button both hand over the text that is in it
    // at that moment.
    const auto submit = [this] {
        if (actions_.submit) actions_.submit(field_->text().toStdString());
    };
    // Return in the field submits even while a redeem runs; the flow ignores it then.
    connect(field_, &QLineEdit::returnPressed, this, submit);
    // The field submits Return itself; the screen adds only a focused button's own press.
    screen_kit::makeDefaultAction(this);
    // The model can disable this button but not Return in the field; both end in the same submit.
    connect(continue_, &QPushButton::clicked, this, submit);
}

// Runs on each change of the field, whether typed, pasted or set by apply. Text that cleaning
// alters is written back and the method returns, because setText calls it again with the cleaned
// text. codeChanged therefore hears of an edit once, and with cleaned text only.
void AccessCodeScreen::edited(const QString& text) {
    const std::string cleaned = AccessCode::cleanInput(text.toStdString());
    const QString next = QString::fromStdString(cleaned);
    // Replacing the text triggers one more change, which leaves a cleaned text as it is.
    if (next != text) {
        field_->setText(next);
        return;
    }
    if (actions_.codeChanged) actions_.codeChanged(cleaned);
}

// Brings the field and the lines around it to the given state. Writing the field emits
// textChanged, so a code set here passes through edited and reaches codeChanged just as a typed
// one does.
void AccessCodeScreen::apply(const AccessCodeModel& model, const std::string& codeText) {
    const QString text = QString::fromStdString(codeText);
    // Written only when it differs, so the caret and the participant's typing stay put.
    if (field_->text() != text) field_->setText(text);
    notice_->show(model.notice);
    enable(continue_, model.continueEnabled);
    checking_->setVisible(model.checking);
    devRow_->setVisible(model.devLabel.has_value());
    if (model.devLabel) devText_->show(*model.devLabel);
}

// ---- unavailable ----

UnavailableScreen::UnavailableScreen(EventSink send, QWidget* parent)
    : QWidget(parent), send_(std::move(send)) {
    auto* layout = screenLayout(this, 16, 320);
    title_ = title({});
    layout->addWidget(title_);
    message_ = new PlainLabel;
    layout->addWidget(message_);
    auto* other = button("code.hold.other", true);
    layout->addWidget(other, 0, Qt::AlignLeft);
    layout->addWidget(iconLabel(Symbol::lock, "code.memory"));
    // send_ is called without a check, here and on the other screens that take an EventSink, so
    // they have to be given a working one.
    connect(other, &QPushButton::clicked, this, [this] { send_(flow_event::Back{}); });
    screen_kit::makeDefaultAction(this, {other});
}

void UnavailableScreen::apply(const UnavailableModel& model) {
    title_->show(tolvane::tr(model.titleKey));
    message_->show(model.message);
}

// ---- permissions ----

PermissionsScreen::PermissionsScreen(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
    auto* layout = screenLayout(this, 20, 420);
    layout->addWidget(title("permissions.title"));
    layout->addWidget(secondary("permissions.intro"));
    // makeGroup returns the labels that applyRow later writes to. The null passed for the
    // microphone leaves out the small note.
    screen_ = makeGroup(layout, "permissions.screen.title", "permissions.screen.hint");
    mic_ = makeGroup(layout, "permissions.mic.title", nullptr);
    auto* row = buttonRow(layout);
    retry_ = button("permissions.tryAgain", true);
    row->addWidget(retry_);
    row->addStretch(1);
    connect(retry_, &QPushButton::clicked, this, [this] {
        if (actions_.retry) actions_.retry();
    });
    screen_kit::makeDefaultAction(this, {retry_});
    // The inner label is needed just here, to give it a green of its own in place of the secondary
    // colour.
    PlainLabel* savedText = nullptr;
    saved_ = iconLabel(Symbol::driveChecked, "permissions.recordingSaved", &savedText);
    savedText->setStyleSheet("color: #2e7d32;");
    saved_->hide();
    layout->addWidget(saved_);
    layout->addWidget(iconLabel(Symbol::hourglass, "permissions.waiting"));

    // The timer is a child of the screen and runs from construction until the screen is destroyed,
    // whether or not the screen is visible.
    poll_ = new QTimer(this);
    poll_->setInterval(1000);
    connect(poll_, &QTimer::timeout, this, [this] {
        if (actions_.poll) actions_.poll();
    });
    poll_->start();
    // Asks at once when the app comes to the front, for instance after a visit to the system
    // settings, instead of up to a second later at the next timeout.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
        if (s == Qt::ApplicationActive && actions_.poll) actions_.poll();
    });
}

// Builds the box of one permission: a head line with mark, name and state, then the need, an
// optional note and an orange hint. The mark, state, need and hint stay empty until applyRow runs.
PermissionsScreen::Row PermissionsScreen::makeGroup(QVBoxLayout* into, const char* titleKey,
                                                    const char* noteKey) {
    auto* group = new QGroupBox;
    auto* column = new QVBoxLayout(group);
    column->setContentsMargins(6, 6, 6, 6);
    column->setSpacing(8);
    Row row{};
    auto* head = new QHBoxLayout;
    row.mark = new QLabel;
    head->addWidget(row.mark);
    auto* name = headline();
    // Name and state share one line with the stretch between them, so neither of them may wrap.
    name->setWordWrap(false);
    name->show(tolvane::tr(titleKey));
    head->addWidget(name);
    head->addStretch(1);
    row.state = secondary();
    row.state->setWordWrap(false);
    head->addWidget(row.state);
    column->addLayout(head);
    row.need = new PlainLabel;
    column->addWidget(row.need);
    if (noteKey) column->addWidget(secondary(noteKey, true));
    row.hint = new PlainLabel;
    row.hint->setStyleSheet("color: #d35400;");
    row.hint->hide();
    column->addWidget(row.hint);
    into->addWidget(group);
    return row;
}

void PermissionsScreen::applyRow(Row& row, const PermissionRowModel& model) {
    // shown remembers which mark is drawn, 1 for granted and 0 for not granted, so the pixmap is
    // made again only when that changes and not on each apply.
    if (row.shown != (model.granted ? 1 : 0)) {
        row.shown = model.granted ? 1 : 0;
        row.mark->setPixmap(screen_kit::symbolPixmap(
            model.granted ? Symbol::checkCircle : Symbol::crossCircle, 16, row.mark));
    }
    row.state->show(tolvane::tr(model.stateKey));
    row.need->show(tolvane::tr(model.needKey));
    // An empty hint key hides the label and is not looked up; an older hint stays in it unseen.
    row.hint->setVisible(!model.hintKey.empty());
    if (!model.hintKey.empty()) row.hint->show(tolvane::tr(model.hintKey));
}

// Titles, notes and the waiting line are fixed at construction; a model changes only the two rows
// and the saved line.
void PermissionsScreen::apply(const PermissionsModel& model) {
    applyRow(screen_, model.screen);
    applyRow(mic_, model.microphone);
    saved_->setVisible(model.recordingSaved);
}

// ---- holding ----

HoldingScreen::HoldingScreen(EventSink send, QWidget* parent)
    : QWidget(parent), send_(std::move(send)) {
    // Two panels share the outer layout, one for a pending delivery and one for the holding state,
    // and apply shows exactly one of them. Each has buttons of its own, though refresh and back
    // send the same events from both.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    setMinimumSize(kMinimumWidth, 320);

    pending_ = new QWidget;
    {
        auto* layout = screenLayout(pending_, 16, 320);
        layout->addWidget(title("delivery.title"));
        status_ = new PlainLabel;
        layout->addWidget(status_);
        auto* row = buttonRow(layout);
        // Refresh and send compete for the first place in the row: apply shows the one that the
        // model's first names and hides the other.
        pendingRefresh_ = button("code.hold.refresh");
        send_button_ = button("delivery.send", true);
        auto* other = button("code.hold.other");
        row->addWidget(pendingRefresh_);
        row->addWidget(send_button_);
        row->addWidget(other);
        row->addStretch(1);
        connect(pendingRefresh_, &QPushButton::clicked, this,
                [this] { send_(flow_event::RefreshRequested{}); });
        connect(send_button_, &QPushButton::clicked, this,
                [this] { send_(flow_event::SendPressed{}); });
        connect(other, &QPushButton::clicked, this, [this] { send_(flow_event::Back{}); });
    }
    outer->addWidget(pending_);

    holding_ = new QWidget;
    {
        auto* layout = screenLayout(holding_, 16, 320);
        title_ = title({});
        layout->addWidget(title_);
        accepted_ = secondary();
        layout->addWidget(accepted_);
        body_ = new PlainLabel;
        layout->addWidget(body_);
        notice_ = new NoticeRow;
        layout->addWidget(notice_);
        auto* row = buttonRow(layout);
        refresh_ = button("code.hold.refresh", true);
        auto* other = button("code.hold.other");
        row->addWidget(refresh_);
        row->addWidget(other);
        checking_ = busyRow("code.checking");
        row->addWidget(checking_);
        row->addStretch(1);
        layout->addWidget(iconLabel(Symbol::lock, "code.memory"));
        connect(refresh_, &QPushButton::clicked, this,
                [this] { send_(flow_event::RefreshRequested{}); });
        connect(other, &QPushButton::clicked, this, [this] { send_(flow_event::Back{}); });
    }
    outer->addWidget(holding_);
    screen_kit::makeDefaultAction(this);
}

// Shows one panel and fills only that one. With a pending delivery it returns early, and the
// holding panel keeps its old texts until the next model without a pending delivery replaces them.
void HoldingScreen::apply(const HoldingModel& model) {
    pending_->setVisible(model.pendingDelivery);
    holding_->setVisible(!model.pendingDelivery);
    if (model.pendingDelivery) {
        status_->setVisible(model.status.has_value());
        if (model.status) {
            status_->show(model.status->text);
            status_->setStyleSheet(model.status->red ? "color: #c62828;" : "");
        }
        pendingRefresh_->setVisible(model.first == HoldingModel::FirstButton::refresh);
        send_button_->setVisible(model.first == HoldingModel::FirstButton::send);
        // Only refresh is enabled and disabled here; send is just shown or hidden.
        enable(pendingRefresh_, model.refreshEnabled);
        return;
    }
    title_->show(tolvane::tr(model.titleKey));
    accepted_->show(model.accepted);
    body_->show(tolvane::tr(model.bodyKey));
    notice_->show(model.notice);
    enable(refresh_, model.refreshEnabled);
    checking_->setVisible(model.checking);
}

// ---- briefing ----

BriefingScreen::BriefingScreen(EventSink send, QWidget* parent)
    : QWidget(parent), send_(std::move(send)) {
    auto* layout = screenLayout(this, 14, 380);
    layout->addWidget(title("brief.title"));
    game_ = headline();
    layout->addWidget(game_);
    length_ = new PlainLabel;
    layout->addWidget(length_);
    only_ = secondary("brief.only");
    layout->addWidget(only_);
    pause_ = secondary();
    layout->addWidget(pause_);
    terms_ = new QGroupBox;
    auto* terms = new QVBoxLayout(terms_);
    terms->setContentsMargins(4, 4, 4, 4);
    terms->addWidget(secondary("brief.terms", true));
    layout->addWidget(terms_);
    // The stretch takes up the spare height, which puts the button row at the bottom of the
    // screen.
    layout->addStretch(1);
    auto* row = buttonRow(layout);
    auto* back = button("common.back");
    auto* go = button("code.continue", true);
    row->addWidget(back);
    row->addStretch(1);
    row->addWidget(go);
    connect(back, &QPushButton::clicked, this, [this] { send_(flow_event::Back{}); });
    connect(go, &QPushButton::clicked, this, [this] { send_(flow_event::BriefingAccepted{}); });
    screen_kit::makeDefaultAction(this, {go});
}

void BriefingScreen::apply(const BriefingModel& model) {
    game_->show(model.game);
    length_->show(model.length);
    // This line has a fixed text, so it has no value of its own to depend on and follows the
    // presence of the game.
    only_->setVisible(model.game.has_value());
    pause_->show(model.pause);
    terms_->setVisible(model.showTerms);
}

// ---- consent ----

namespace {

// A checkbox label: the box text's bold runs drawn from its plain pieces, each escaped, so no
// markup of the server's can take effect; a click toggles the box beside it.
class BoxLabel final : public QLabel {
public:
    // Builds the rich text from the pieces in order: each is escaped, then its line breaks become
    // break tags, and a bold one is wrapped. Escaping has to come before the tags are added, or
    // the label would show the tags as text.
    BoxLabel(const std::vector<BoldMarkup::Piece>& pieces, QCheckBox* box) : box_(box) {
        QString html;
        for (const auto& piece : pieces) {
            QString text = QString::fromStdString(piece.text).toHtmlEscaped();
            text.replace('\n', "<br>");
            html += piece.bold ? "<b>" + text + "</b>" : text;
        }
        setTextFormat(Qt::RichText);
        setTextInteractionFlags(Qt::NoTextInteraction);
        setOpenExternalLinks(false);
        setWordWrap(true);
        setText(html);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        // click() makes the box emit toggled, so a click on the text takes the same path as one on
        // the box. A disabled box stays as it is.
        if (event->button() == Qt::LeftButton && box_->isEnabled()) box_->click();
    }

private:
    // Not owned; box and label sit in the same row widget and are deleted together with it.
    QCheckBox* box_;
};

}  // namespace

ConsentScreen::ConsentScreen(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
    auto* layout = screenLayout(this, 12, 600);
    layout->addWidget(title("confirm.title"));
    game_ = headline();
    layout->addWidget(game_);
    duration_ = secondary();
    layout->addWidget(duration_);
    // Empty until apply puts the document links in, as they depend on the model.
    documents_ = new QWidget;
    documentsLayout_ = new QVBoxLayout(documents_);
    documentsLayout_->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(documents_);
    boxesTitle_ = headline();
    boxesTitle_->show(tolvane::tr("confirm.boxes"));
    boxesTitle_->setContentsMargins(0, 4, 0, 0);
    layout->addWidget(boxesTitle_);
    scroll_ = new ScrollCueArea;
    // Tab goes from box to box, and the area scrolls each into view; the area itself is no stop.
    scroll_->setFocusPolicy(Qt::NoFocus);
    boxList_ = new QWidget;
    boxLayout_ = new QVBoxLayout(boxList_);
    boxLayout_->setSpacing(0);
    boxLayout_->setAlignment(Qt::AlignTop);
    // Text never runs under the scroller.
    boxLayout_->setContentsMargins(0, 0, 4, 0);
    scroll_->setWidget(boxList_);
    layout->addWidget(scroll_, 1);
    notice_ = new NoticeRow;
    layout->addWidget(notice_);
    // The buttons have a widget of their own so that apply can take the row out and put it back in
    // one piece.
    buttons_ = new QWidget;
    auto* row = new QHBoxLayout(buttons_);
    row->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(buttons_);
    back_ = button("common.back");
    row->addWidget(back_);
    row->addStretch(1);
    busy_ = busyRow("common.wait");
    row->addWidget(busy_);
    confirm_ = button("confirm.button", true);
    row->addWidget(confirm_);
    connect(back_, &QPushButton::clicked, this, [this] { actions_.send(flow_event::Back{}); });
    connect(confirm_, &QPushButton::clicked, this,
            [this] { actions_.send(flow_event::ConsentSubmitted{}); });
    screen_kit::makeDefaultAction(this, {confirm_});
    // Clears the top alignment set by screenLayout, so the layout uses the whole height and the
    // scroll area, the one item with a stretch factor, gets what the other lines leave.
    layout->setAlignment(Qt::Alignment());
    resize(kMinimumWidth, 700);
}

// In the order of the model's boxes. The pointers hold until the next rebuild deletes the widgets
// behind them.
std::vector<QCheckBox*> ConsentScreen::checkBoxes() const { return boxes_; }

// Replaces the rows with new ones for the model. Deleting a row widget deletes its check box and
// label as well, so the old pointers in boxes_ are dropped before new ones are added.
void ConsentScreen::rebuildBoxes(const ConsentModel& model) {
    // takeAt hands over the layout item only; deleting it alone would leave the row's widget on
    // the screen, so the widget is deleted too.
    while (QLayoutItem* item = boxLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    boxes_.clear();
    for (std::size_t i = 0; i < model.boxes.size(); ++i) {
        const auto& box = model.boxes[i];
        auto* line = new QWidget;
        auto* h = new QHBoxLayout(line);
        h->setContentsMargins(0, 8, 0, 8);
        auto* check = new QCheckBox;
        check->setAccessibleName(QString::fromStdString(box.accessibleText));
        h->addWidget(check, 0, Qt::AlignTop);
        h->addWidget(new BoxLabel(box.pieces, check), 1);
        boxLayout_->addWidget(line);
        // Dividers go between rows and not after the last one: three boxes make five items in the
        // layout.
        if (i + 1 < model.boxes.size()) {
            auto* divider = new QFrame;
            divider->setFrameShape(QFrame::HLine);
            divider->setFrameShadow(QFrame::Sunken);
            boxLayout_->addWidget(divider);
        }
        // Copied, because the handler may run after the model passed in here has gone.
        const std::string id = box.id;
        // Toggled, not clicked: a key, a click on the label and assistive technology's toggle
        // action all change the box, and only a click emits `clicked`.
        connect(check, &QCheckBox::toggled, this, [this, id, check](bool ticked) {
            // The box follows the flow: put it back until the flow has applied the change.
            for (const auto& b : last_.boxes) {
                if (b.id == id) {
                    // The blocker keeps this reset from emitting toggled, which would run the
                    // handler again with the opposite value.
                    const QSignalBlocker block(check);
                    check->setChecked(b.ticked);
                }
            }
            // Sent after the loop, since the sink may lead to a call of apply, which replaces
            // last_ while the loop would still be reading it. Ticking an empty box thus empties it
            // again, sends true, and the tick appears once a model with ticked set is applied.
            actions_.send(flow_event::ConsentToggled{id, ticked});
        });
        boxes_.push_back(check);
    }
}

// Works in an order that matters: compare with last_, make new links and rows where needed, then
// write the states. While the documents and boxes stay the same, their widgets stay too, so a new
// tick does not cost the participant the keyboard focus.
void ConsentScreen::apply(const ConsentModel& model) {
    const bool sameBoxes = [&] {
        // Ids and pieces decide whether the rows can stay; ticks and the enabled state are written
        // further down without new widgets. The size of boxes_ is compared as well, so the rows
        // that really exist have to match the model.
        if (model.boxes.size() != last_.boxes.size() || boxes_.size() != model.boxes.size()) {
            return false;
        }
        for (std::size_t i = 0; i < model.boxes.size(); ++i) {
            if (model.boxes[i].id != last_.boxes[i].id ||
                model.boxes[i].pieces != last_.boxes[i].pieces) {
                return false;
            }
        }
        return true;
    }();
    const bool newDocuments = model.documents != last_.documents;
    if (newDocuments) {
        while (QLayoutItem* item = documentsLayout_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        for (const auto& document : model.documents) {
            auto* link = new QPushButton(QString::fromStdString(document.label.resolved()));
            link->setFlat(true);
            link->setAutoDefault(false);
            link->setCursor(Qt::PointingHandCursor);
            link->setStyleSheet(
                "QPushButton { color: palette(link); text-align: left; "
                "text-decoration: underline; border: none; }");
            link->setAccessibleName(link->text());
            // The handler keeps its own copy of the address, as it may run after the model has
            // gone.
            const std::string url = document.url;
            connect(link, &QPushButton::clicked, this, [this, url] {
                if (actions_.openLink) actions_.openLink(url);
            });
            documentsLayout_->addWidget(link, 0, Qt::AlignLeft);
        }
    }
    // Comes after both comparisons, which need the previous model, and from here on a toggled box
    // is put back to the state in this one.
    last_ = model;
    // New links call for new boxes even when the boxes are the same, because the links would
    // otherwise come behind the old boxes in the focus chain.
    if (newDocuments || !sameBoxes) {
        rebuildBoxes(model);
        // Links and boxes made now join the focus chain after the buttons. Tab must go through
        // the screen as it reads (documents, boxes, then the buttons), so the button row joins
        // it again behind them; reordering with setTabOrder cannot do it, as the chain runs in
        // a ring where the buttons already follow the last box.
        layout()->removeWidget(buttons_);
        buttons_->setParent(nullptr);
        layout()->addWidget(buttons_);
        // setParent hides the row, so it is shown again explicitly.
        buttons_->show();
    }
    game_->show(model.game);
    duration_->show(model.duration);
    documents_->setVisible(!model.documents.empty());
    boxesTitle_->setVisible(model.hasRequest);
    scroll_->setVisible(model.hasRequest);
    // boxes_ and model.boxes have the same length here: either the rows were found to match or
    // they have just been rebuilt, so the index fits both.
    for (std::size_t i = 0; i < boxes_.size(); ++i) {
        // Without the blocker, a tick written here would run the toggled handler and send the flow
        // its own change back as if the participant had made it.
        const QSignalBlocker block(boxes_[i]);
        boxes_[i]->setChecked(model.boxes[i].ticked);
        enable(boxes_[i], model.boxesEnabled);
    }
    notice_->show(model.notice);
    enable(back_, model.backEnabled);
    busy_->setVisible(model.busy);
    enable(confirm_, model.confirmEnabled);
    // Comes last, after the rows and the visibility of the area have been settled.
    scroll_->updateCue();
}

// ---- guide ----

GuideScreenView::GuideScreenView(Actions actions, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)) {
    // Five pages share a single layout, each hidden at first, and apply shows the one that the
    // model names. The two kinds of failure, download and playback, use the same page.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    setMinimumSize(kMinimumWidth, 380);

    // Hands back the page with its layout, so that each block below can fill its own. The top
    // alignment is cleared again so the page's layout takes the full height.
    const auto page = [&](int spacing) {
        auto* widget = new QWidget;
        auto* layout = screenLayout(widget, spacing, 380);
        layout->setAlignment(Qt::Alignment());
        outer->addWidget(widget);
        widget->hide();
        return std::pair{widget, layout};
    };
    // The inner lambda holds a copy of the event and the this pointer, so it still works as a
    // click handler after the constructor's locals have gone.
    const auto send = [this](FlowEvent event) { return [this, event] { actions_.send(event); }; };
    // Each page's main button, of which only the shown page's counts; the player page has none.
    std::vector<QPushButton*> mains;

    {
        auto [widget, layout] = page(14);
        intro_ = widget;
        layout->addWidget(title("guide.intro.title"));
        layout->addWidget(new PlainLabel);
        // Index 1 is the label added just above, behind the title at 0. An item inserted before it
        // would shift the index, and the cast would then reach the wrong widget.
        static_cast<PlainLabel*>(layout->itemAt(1)->widget())
            ->show(tolvane::tr("guide.intro.body"));
        restarted_ = secondary("guide.restarted", true);
        layout->addWidget(restarted_);
        layout->addStretch(1);
        auto* row = buttonRow(layout);
        auto* back = button("common.back");
        auto* watch = button("guide.watch", true);
        mains.push_back(watch);
        row->addWidget(back);
        row->addStretch(1);
        row->addWidget(watch);
        connect(back, &QPushButton::clicked, this, send(flow_event::Back{}));
        connect(watch, &QPushButton::clicked, this, send(flow_event::GuideWatchPressed{}));
    }
    {
        auto [widget, layout] = page(14);
        download_ = widget;
        layout->addWidget(title("guide.downloading", 16));
        // apply sets the range and the width, as the amount may or may not be known.
        progress_ = new QProgressBar;
        progress_->setTextVisible(false);
        layout->addWidget(progress_);
        layout->addStretch(1);
        auto* row = buttonRow(layout);
        auto* back = button("common.back");
        row->addWidget(back);
        row->addStretch(1);
        connect(back, &QPushButton::clicked, this, send(flow_event::Back{}));
    }
    {
        auto [widget, layout] = page(14);
        failure_ = widget;
        auto* notice = new NoticeRow;
        // Shown once, since a NoticeRow starts hidden. From then on the row stays visible within
        // its page, and apply only changes its text through failureText_ and shows or hides the
        // page.
        notice->show(ScreenText::of("guide.downloadFailed"));
        failureText_ = notice->label();
        layout->addWidget(notice);
        contact_ = button("delivery.contact");
        contact_->setFlat(true);
        contact_->setStyleSheet(
            "QPushButton { color: palette(link); text-decoration: underline; "
            "border: none; text-align: left; }");
        layout->addWidget(contact_, 0, Qt::AlignLeft);
        layout->addStretch(1);
        auto* row = buttonRow(layout);
        auto* back = button("common.back");
        auto* retry = button("guide.retry", true);
        mains.push_back(retry);
        row->addWidget(back);
        row->addStretch(1);
        row->addWidget(retry);
        connect(back, &QPushButton::clicked, this, send(flow_event::Back{}));
        // Trying again is the same request to the flow as pressing watch on the intro page.
        connect(retry, &QPushButton::clicked, this, send(flow_event::GuideWatchPressed{}));
        connect(contact_, &QPushButton::clicked, this, [this] {
            // contactURL_ is read at the click, so it is the address from the latest model;
            // without one the press does nothing.
            if (actions_.openLink && !contactURL_.empty()) actions_.openLink(contactURL_);
        });
    }
    {
        auto [widget, layout] = page(12);
        playerPage_ = widget;
        surface_ = new QWidget;
        // Neither the surface nor its child widgets get mouse events; the participant controls
        // playback through the toggle button.
        surface_->setAttribute(Qt::WA_TransparentForMouseEvents);
        // Needed for the black of the palette to be painted, as a plain child widget does not fill
        // its background by itself.
        surface_->setAutoFillBackground(true);
        QPalette black = surface_->palette();
        black.setColor(QPalette::Window, Qt::black);
        surface_->setPalette(black);
        surface_->setMinimumHeight(200);
        surface_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        layout->addWidget(surface_, 1);
        clock_ = secondary({}, true);
        QFont mono = clock_->font();
        mono.setStyleHint(QFont::Monospace);
        mono.setFamily("monospace");
        clock_->setFont(mono);
        layout->addWidget(clock_);
        layout->addWidget(secondary("guide.noSkip", true));
        auto* row = buttonRow(layout);
        auto* back = button("common.back");
        toggle_ = button("guide.resume", true);
        row->addWidget(back);
        row->addStretch(1);
        row->addWidget(toggle_);
        connect(back, &QPushButton::clicked, this, send(flow_event::Back{}));
        connect(toggle_, &QPushButton::clicked, this, [this] {
            // There is no player while no attempt is running, or when the guide file or the player
            // could not be had; the press then does nothing.
            if (player_) player_->toggle();
        });
    }
    {
        auto [widget, layout] = page(14);
        check_ = widget;
        layout->addWidget(title("guide.check.title"));
        auto* body = new PlainLabel;
        body->show(tolvane::tr("guide.check.body"));
        layout->addWidget(body);
        // Makes one box for each tick, without text until apply sets it. apply fills the boxes by
        // position while the handler finds its state by tick, so model.checks has to keep the
        // order of allCases.
        for (const GuideTick tick : guide_tick::allCases) {
            auto* box = new QCheckBox;
            layout->addWidget(box);
            checks_.push_back(box);
            // Whoever toggles the box (a click, Space, assistive technology) is heard.
            connect(box, &QCheckBox::toggled, this, [this, tick, box](bool on) {
                for (const auto& c : last_.checks) {
                    if (c.tick == tick) {
                        // The same rule as for the consent boxes: the box goes back to the model's
                        // state without a signal, and the event below carries the wanted state to
                        // the flow.
                        const QSignalBlocker block(box);
                        box->setChecked(c.ticked);
                    }
                }
                actions_.send(flow_event::GuideTicked{tick, on});
            });
        }
        layout->addStretch(1);
        auto* row = buttonRow(layout);
        auto* back = button("common.back");
        auto* again = button("guide.watchAgain");
        continue_ = button("guide.continue", true);
        mains.push_back(continue_);
        row->addWidget(back);
        row->addWidget(again);
        row->addStretch(1);
        row->addWidget(continue_);
        connect(back, &QPushButton::clicked, this, send(flow_event::Back{}));
        connect(again, &QPushButton::clicked, this, send(flow_event::GuideWatchAgainPressed{}));
        connect(continue_, &QPushButton::clicked, this, send(flow_event::GuideContinuePressed{}));
    }
    screen_kit::makeDefaultAction(this, mains);
}

// The members are still alive in the destructor's body, so leavePlayer can use actions_; whatever
// the sink refers to has to outlive this screen.
GuideScreenView::~GuideScreenView() {
    // The page leaves with the screen: the player stops and the flow hears of it.
    leavePlayer();
}

// In the order of allCases. Unlike the consent boxes, these last as long as the screen.
std::vector<QCheckBox*> GuideScreenView::checkBoxes() const { return checks_; }

// Ends an outdated player first, then shows the page and its contents, and starts a new player
// after that. Example: attempt 1 plays and a model with attempt 2 arrives. leavePlayer stops 1 and
// reports it as left, playing_ is then empty, and the start further down runs for 2. A model with
// the same attempt leaves the running video alone.
void GuideScreenView::apply(const GuideModel& model,
                            const std::optional<std::filesystem::path>& guideFile,
                            std::int64_t contractSeconds) {
    using Page = GuideModel::Page;
    // A new attempt, or leaving the player stage, ends the current page.
    if (playing_ && (model.page != Page::player || model.attempt != playing_)) leavePlayer();
    // From here on a toggled box is put back to the state in this model.
    last_ = model;
    intro_->setVisible(model.page == Page::intro);
    download_->setVisible(model.page == Page::downloading);
    failure_->setVisible(model.page == Page::downloadFailed || model.page == Page::playbackFailed);
    playerPage_->setVisible(model.page == Page::player);
    check_->setVisible(model.page == Page::check);

    restarted_->setVisible(model.restarted);
    if (model.progress) {
        progress_->setRange(0, 1000);
        // Progress is a share from 0 to 1 on a scale of 1000: 0.5 sets 500, and 1.2 is held at
        // 1000.
        progress_->setValue(static_cast<int>(std::clamp(*model.progress, 0.0, 1.0) * 1000));
        progress_->setMaximumWidth(QWIDGETSIZE_MAX);
    } else {
        // Unknown progress becomes a short busy bar; the branch above lifts the width limit again
        // once there is a number.
        progress_->setRange(0, 0);
        progress_->setMaximumWidth(60);
    }
    failureText_->show(tolvane::tr(model.page == Page::playbackFailed ? "guide.playbackFailed"
                                                                      : "guide.downloadFailed"));
    contactURL_ = model.contactURL.value_or("");
    contact_->setVisible(model.contactURL.has_value());
    // Stops at the end of the shorter list, so a model with fewer checks leaves the remaining
    // boxes as they are.
    for (std::size_t i = 0; i < model.checks.size() && i < checks_.size(); ++i) {
        // Keeps the ticks written here from being sent to the flow as the participant's own.
        const QSignalBlocker block(checks_[i]);
        checks_[i]->setText(q(model.checks[i].key));
        checks_[i]->setChecked(model.checks[i].ticked);
    }
    // Hidden, not disabled, until the model allows going on.
    continue_->setVisible(model.canContinue);
    if (model.page == Page::player && model.attempt && !playing_) {
        showPlayer(*model.attempt, guideFile, contractSeconds);
    }
    // Also resets the clock line after a player has been left, since no player counts as zero
    // seconds.
    refreshPlayerRow();
}

// Creates the player for one attempt, connects it and starts it. Without a file or a player it
// reports GuidePlaybackFailed at once and leaves the next page to the flow.
void GuideScreenView::showPlayer(const GuideAttempt& attempt,
                                 const std::optional<std::filesystem::path>& guideFile,
                                 std::int64_t contractSeconds) {
    // Set before the checks, so a failed attempt counts as taken: another apply with the same
    // attempt does not try again, and leaving the page still reports GuidePaneLeft for it.
    playing_ = attempt;
    if (!guideFile) {
        // Nothing to play: no callback, no player.
        actions_.send(flow_event::GuidePlaybackFailed{attempt});
        return;
    }
    player_ = actions_.makePlayer(surface_);
    if (!player_) {
        actions_.send(flow_event::GuidePlaybackFailed{attempt});
        return;
    }
    GuideMacPlayer* player = player_.get();
    // The callbacks are set before start, so a result reported while starting is heard too. Those
    // that report to the flow hold a copy of the attempt, so their events name the attempt this
    // player was made for.
    player->onPublishedChange = [this] { refreshPlayerRow(); };
    // The figures go out before the event, so they are in place when the flow handles the end. The
    // raw pointer lasts long enough, as the callback is stored in the player itself.
    player->onEnded = [this, player, attempt] {
        const auto stats = player->guardStats();
        if (actions_.setFinalStats) actions_.setFinalStats(stats.frontier, stats.budget);
        actions_.send(flow_event::GuideEnded{attempt});
    };
    player->onFailed = [this, attempt] { actions_.send(flow_event::GuidePlaybackFailed{attempt}); };
    player->onTampered = [this, attempt] { actions_.send(flow_event::GuideTampered{attempt}); };
    player->onPaneLeft = [this, attempt] { actions_.send(flow_event::GuidePaneLeft{attempt}); };
    if (actions_.setPlayerStop) {
        // Held weakly through the page: once the page has gone the hook does nothing.
        QPointer<GuideScreenView> self(this);
        // Looks at player_ when called, so after leavePlayer has reset it the hook finds nothing
        // to stop.
        actions_.setPlayerStop([self] {
            if (self && self->player_) self->player_->stop();
        });
    }
    player->start(*guideFile, contractSeconds);
    refreshPlayerRow();
}

// Ends the current attempt: stops and destroys the player, withdraws the stop hook and reports
// GuidePaneLeft. Without a current attempt it returns at once, so calling it twice sends the event
// once.
void GuideScreenView::leavePlayer() {
    if (!playing_) return;
    const GuideAttempt attempt = *playing_;
    // Cleared before the player stops, so a call back into this method during the stop finds
    // nothing to do. The copy above keeps the attempt for the event.
    playing_.reset();
    if (player_) {
        player_->stop();
        player_.reset();
    }
    // Takes the hook back, since the player it was made to stop is gone.
    if (actions_.setPlayerStop) actions_.setPlayerStop(nullptr);
    // Sent last, after the player state is cleared, so whatever the flow does in answer finds no
    // attempt in progress here.
    if (actions_.send) actions_.send(flow_event::GuidePaneLeft{attempt});
}

// Reads the state from the player each time and keeps none of its own. It runs after each apply,
// after a start and whenever the player reports a change; without a player it shows zero times and
// the button text for not playing.
void GuideScreenView::refreshPlayerRow() {
    const bool playing = player_ && player_->isPlaying();
    const double elapsed = player_ ? player_->elapsed() : 0;
    const double total = player_ ? player_->total() : 0;
    clock_->show(GuideModel::clockLine(elapsed, total));
    toggle_->setText(q(GuideModel::toggleKey(playing)));
}

}  // namespace tolvane::screens
