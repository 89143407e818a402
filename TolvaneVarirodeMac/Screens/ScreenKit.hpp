#pragma once

#include <QBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TolvaneVarirodeMac/Screens/ScreenText.hpp"

namespace tolvane {

// The small set of looks the screens share, applied to plain Qt widgets: fonts, tints,
// symbols, and showing or hiding a line by whether the model gives it.
namespace screen_kit {

enum class Font { body, title, title2, headline, callout, caption, monospaced, largeClock };

// Symbols drawn before a line's text, in place of the system's symbol images; each is one the
// default DejaVu fonts carry (the lock has none, so the privacy line goes without).
inline constexpr const char* warningSymbol = "\u26A0";  // exclamation mark in a triangle
inline constexpr const char* checkSymbol = "\u2714";
inline constexpr const char* infoSymbol = "\u2139";
inline constexpr const char* bellSymbol = "\u266A";
inline constexpr const char* pauseSymbol = "\u2016";
inline constexpr const char* clockSymbol = "\u25F7";
inline constexpr const char* retrySymbol = "\u21BB";

QString qs(const std::string& text);

// A label for server or table text: plain text only, wrapping, selectable when asked.
QLabel* label(QBoxLayout* layout, Font font = Font::body, ScreenTint tint = ScreenTint::primary);
void applyFont(QWidget* widget, Font font);
void applyTint(QWidget* widget, ScreenTint tint);

// Shows the line with its text (after the symbol, when one is given), or hides it.
void put(QLabel* line, const std::optional<ScreenText>& text, const char* symbol = nullptr);
void put(QLabel* line, const ScreenText& text, const char* symbol = nullptr);

// A push button; `prominent` is the screen's main action.
QPushButton* button(QBoxLayout* layout, bool prominent = false);
void put(QPushButton* button, const std::optional<ScreenText>& title, bool enabled = true);

// Return and Enter anywhere in `screen` click the first of `buttons` that is the default, shown
// and enabled (push buttons outside a dialog have no default action of their own). One call per
// screen: two shortcuts on the same key would cancel each other out.
void makeDefaultAction(QWidget* screen, std::vector<QPushButton*> buttons);

// A row of checkable buttons, one per number from `lowest` to `highest`: a segmented picker.
struct Segments {
    QWidget* row = nullptr;
    std::vector<QPushButton*> buttons;
    std::int64_t lowest = 1;
    // Checks the segment of `value`, or none.
    void select(std::optional<std::int64_t> value) const;
};
Segments segments(QBoxLayout* layout, std::int64_t lowest, std::int64_t highest);

// A small indeterminate progress indicator.
QProgressBar* spinner(QBoxLayout* layout);

// The common frame: a leading column with the screen's spacing, 24 pt of inset.
QVBoxLayout* column(QWidget* screen, int spacing, int minimumHeight);

// The frame of a long form: the same column inside a vertical scroll area whose bar always
// shows, 520 x 600 pt at the least. Gives the column; the scroll area goes to `scroll`.
QVBoxLayout* scrollingColumn(QWidget* screen, QScrollArea*& scroll);

}  // namespace screen_kit

}  // namespace tolvane
