#pragma once

#include <QIcon>
#include <QPixmap>
#include <optional>
#include <vector>

class QLabel;
class QWidget;

namespace tolvane::screen_kit {

// The small symbols the screens draw beside a line: a warning, the lock of the code's privacy
// line, a check, ... Each comes from the desktop's icon theme under its freedesktop name, or,
// where the theme has none, from a drawing of our own.
enum class Symbol {
    warning,
    lock,
    hammer,
    hourglass,
    driveChecked,
    checkCircle,
    crossCircle,
    info,
    bell,
    pauseCircle,
    clock,
    retry,
};

inline constexpr Symbol allSymbols[] = {
    Symbol::warning,      Symbol::lock,        Symbol::hammer,      Symbol::hourglass,
    Symbol::driveChecked, Symbol::checkCircle, Symbol::crossCircle, Symbol::info,
    Symbol::bell,         Symbol::pauseCircle, Symbol::clock,       Symbol::retry,
};

// The freedesktop icon names tried for `symbol`, best first.
std::vector<const char*> themeNames(Symbol symbol);

// The theme's icon for `symbol`; null when the theme has none of its names.
QIcon themeSymbol(Symbol symbol);

// Our own drawing of `symbol`, `side` x `side` device-independent pixels at `ratio`.
QPixmap drawnSymbol(Symbol symbol, int side, qreal ratio = 1.0);

// The theme's symbol when it has one, else our own drawing; sized for `widget`'s screen.
QPixmap symbolPixmap(Symbol symbol, int side, const QWidget* widget);

// Shows `symbol` at the start of `line`'s first text line (the text moves aside), or takes a
// symbol shown before away again.
void showSymbol(QLabel* line, std::optional<Symbol> symbol);

}  // namespace tolvane::screen_kit
