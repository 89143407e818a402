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

// A push button; `prominent` is the screen's main action.
QPushButton* button(QBoxLayout* layout, bool prominent = false);
void put(QPushButton* button, const std::optional<ScreenText>& title, bool enabled = true);

// Return and Enter in `screen` that the focused control does not use itself click the first of
// `buttons` that is the default, shown and enabled (push buttons outside a dialog have no default
// action of their own). Return in a multi-line field adds a line, in an open choice list chooses
// the entry; in a line field, on a check box or on a closed list it is the screen's action.
void makeDefaultAction(QWidget* screen, std::vector<QPushButton*> buttons);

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

// A small indeterminate progress indicator.
QProgressBar* spinner(QBoxLayout* layout);

// The common frame: a leading column with the screen's spacing, 24 pt of inset.
QVBoxLayout* column(QWidget* screen, int spacing, int minimumHeight);

// The frame of a long form: the same column inside a vertical scroll area whose bar always
// shows, 520 x 600 pt at the least. Gives the column; the scroll area goes to `scroll`.
QVBoxLayout* scrollingColumn(QWidget* screen, QScrollArea*& scroll);

}  // namespace screen_kit

}  // namespace tolvane
