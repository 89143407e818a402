#pragma once

#include <QBoxLayout>
#include <QButtonGroup>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneVarirodeMac/Screens/ScreenSymbols.hpp"
#include "TolvaneVarirodeMac/Screens/ScreenText.hpp"

namespace tolvane {

// The small set of looks the screens share, applied to plain Qt widgets: fonts, tints,
// symbols, and showing or hiding a line by whether the model gives it.
namespace screen_kit {

enum class Font { body, title, title2, headline, callout, caption, monospaced, largeClock };

// The symbols the screens put before a line's text (drawn as ScreenSymbols describes).
inline constexpr Symbol warningSymbol = Symbol::warning;
inline constexpr Symbol checkSymbol = Symbol::checkCircle;
inline constexpr Symbol infoSymbol = Symbol::info;
inline constexpr Symbol bellSymbol = Symbol::bell;
inline constexpr Symbol pauseSymbol = Symbol::pauseCircle;
inline constexpr Symbol clockSymbol = Symbol::clock;
inline constexpr Symbol retrySymbol = Symbol::retry;

QString qs(const std::string& text);

// A label for server or table text: plain text only, wrapping, selectable when asked.
QLabel* label(QBoxLayout* layout, Font font = Font::body, ScreenTint tint = ScreenTint::primary);
void applyFont(QWidget* widget, Font font);
void applyTint(QWidget* widget, ScreenTint tint);

// Shows the line with its text (after the symbol, when one is given), or hides it.
void put(QLabel* line, const std::optional<ScreenText>& text,
         std::optional<Symbol> symbol = std::nullopt);
void put(QLabel* line, const ScreenText& text, std::optional<Symbol> symbol = std::nullopt);

// A push button; `prominent` is the screen's main action (see markProminent).
QPushButton* button(QBoxLayout* layout, bool prominent = false);
void put(QPushButton* button, const std::optional<ScreenText>& title, bool enabled = true);

// Sets `button` in bold as the screen's main action, where the focus starts on a screen with no
// control that takes input.
void markProminent(QPushButton* button);

// The one rule for Return and Enter (keypad too; with no other modifier) in `screen`, after the
// focused control had the key: a control that uses Return itself keeps it (a multi-line field
// adds a line, an open choice list chooses its entry, a line field that submits on Return). A
// focused, enabled push button presses itself. Anywhere else (a line field, a check box, a closed
// list, a rating segment, no control) the key clicks the first of `buttons` that is the default,
// shown and enabled; with none, nothing happens. Every screen installs it once.
void makeDefaultAction(QWidget* screen, std::vector<QPushButton*> buttons = {});

// Sets `control` as the place its screen starts on, ahead of any input or prominent button: a
// screen whose main button acts at once (pausing a recording) starts on the one that asks first.
void markStart(QWidget* control);

// Where the keyboard focus starts on `screen`: the control marked as its start (markStart) while
// it is shown and enabled; else the first control in Tab order that takes input (anything shown
// and enabled that Tab reaches but a push button: a field, a check box, a list, a rating), else
// the first shown, enabled prominent button. Never a button that goes back or gives up, none of
// which is prominent. Null while the screen offers none of them.
QWidget* startingFocus(QWidget* screen);

// Whether `control` can keep the keyboard focus: enabled, and shown in its window or about to be
// (added to a shown parent, it shows on Qt's next pass); hidden on purpose, itself or a parent
// below the window, it cannot. The window's own showing and hiding does not count.
bool holdsFocus(const QWidget* control);

// A row of checkable buttons, one per number from `lowest` to `highest`: a segmented picker.
// The chosen segment is filled with the accent colour and set in bold; the one with the keyboard
// focus has a thick border. One segment at most is chosen, and assistive technology meets the row
// as one group of radio buttons named by its question: Tab enters the row once, the arrow keys
// move along it (choosing as they go once a segment is chosen), Space chooses.
struct Segments {
    QGroupBox* row = nullptr;
    QButtonGroup* group = nullptr;  // exclusive
    std::vector<QPushButton*> buttons;
    std::int64_t lowest = 1;
    // Checks the segment of `value`, or none.
    void select(std::optional<std::int64_t> value) const;
    // Calls `chosen` with the value of a segment turned on, whoever turns it (a click, Space,
    // assistive technology's toggle action). The segments keep showing the last `select` until
    // the screen selects again, so they never show what the model does not hold.
    void onChosen(QObject* context, std::function<void(std::int64_t)> chosen) const;
    // Names the group by its question; each segment reads as its number.
    void name(const QString& question) const;
};
Segments segments(QBoxLayout* layout, std::int64_t lowest, std::int64_t highest);

// Puts the buttons of `box` after its texts, also the informative text set after the buttons
// were made, so a screen reader reads the question before the answers.
void textBeforeButtons(QMessageBox* box);

// Opens `box` modal to its parent's window, which the window manager then keeps it over and
// makes active: the focus on `focus`, Escape answering `cancel` at once. Assistive technology
// names it by its window title, which the caller sets. Asked before that window is mapped (a
// question at launch), it opens once the window is, rather than somewhere on its own.
void openQuestion(QMessageBox* box, QAbstractButton* focus, QAbstractButton* cancel);

// A small indeterminate progress indicator.
QProgressBar* spinner(QBoxLayout* layout);

// The common frame: a leading column with the screen's spacing, 24 pt of inset.
QVBoxLayout* column(QWidget* screen, int spacing, int minimumHeight);

// The frame of a long form: the same column inside a vertical scroll area whose bar always
// shows, 520 x 600 pt at the least. Gives the column; the scroll area goes to `scroll`.
QVBoxLayout* scrollingColumn(QWidget* screen, QScrollArea*& scroll);

}  // namespace screen_kit

}  // namespace tolvane
