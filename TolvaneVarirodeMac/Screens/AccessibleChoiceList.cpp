/*
 * Swaps the accessible interface of a combo box for one that reports the chosen entry as its value
 * and as plain text. The constructor is private, so `install` is the way in; afterwards Qt calls
 * the overrides whenever assistive technology asks. They keep no copy of the entry but read it
 * from the box on each call, so an answer follows the current choice. Whether the popup's view is
 * visible decides both the expanded state and whether an action opens or closes the list.
 */
#include "TolvaneVarirodeMac/Screens/AccessibleChoiceList.hpp"

#include <QAbstractItemView>
#include <QComboBox>
#include <algorithm>

namespace tolvane {

void AccessibleChoiceList::install(QComboBox* box) {
    // Qt may already have made (and cached) its own interface while the box was built; the
    // cache answers with one interface per object, so that one goes first.
    if (QAccessibleInterface* made = QAccessible::queryAccessibleInterface(box)) {
        // Deleting by id also clears the cache entry, so `made` must not be used after this. The
        // query creates an interface when none was cached, and that one is removed here too.
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    }
    // Registering hands the new object to Qt's cache, which owns and later deletes it.
    QAccessible::registerAccessibleInterface(new AccessibleChoiceList(box));
}

AccessibleChoiceList::AccessibleChoiceList(QComboBox* box)
    : QAccessibleWidget(box, QAccessible::ComboBox) {}

// The unchecked cast holds because the constructor accepts only a QComboBox.
QComboBox* AccessibleChoiceList::box() const { return static_cast<QComboBox*>(widget()); }

QString AccessibleChoiceList::text(QAccessible::Text t) const {
    if (t == QAccessible::Value) return box()->currentText();
    // The name: the accessible name, else the text of a label whose buddy the box is.
    return QAccessibleWidget::text(t);
}

QAccessible::State AccessibleChoiceList::state() const {
    QAccessible::State s = QAccessibleWidget::state();
    s.expandable = true;
    s.expanded = box()->view()->isVisible();
    return s;
}

int AccessibleChoiceList::childCount() const { return 1; }

QAccessibleInterface* AccessibleChoiceList::child(int index) const {
    return index == 0 ? QAccessible::queryAccessibleInterface(box()->view()) : nullptr;
}

int AccessibleChoiceList::indexOfChild(const QAccessibleInterface* child) const {
    // Compares the objects behind the interfaces, not the interface pointers. Null or a foreign
    // child gives -1.
    return child && child->object() == box()->view() ? 0 : -1;
}

// The entries lie in a window of their own, never inside the box.
QAccessibleInterface* AccessibleChoiceList::childAt(int, int) const { return nullptr; }

QStringList AccessibleChoiceList::actionNames() const {
    return QStringList{showMenuAction(), pressAction()} + QAccessibleWidget::actionNames();
}

void AccessibleChoiceList::doAction(const QString& actionName) {
    if (actionName != showMenuAction() && actionName != pressAction()) {
        QAccessibleWidget::doAction(actionName);
        return;
    }
    // Applies to the two popup actions only; others have already gone to the base class.
    if (!box()->isEnabled()) return;
    if (box()->view()->isVisible()) {
        box()->hidePopup();
    } else {
        box()->showPopup();
    }
}

void* AccessibleChoiceList::interface_cast(QAccessible::InterfaceType type) {
    // The cast picks the text base explicitly: with two base classes, a bare `this` turned into
    // void* would carry the wrong address.
    if (type == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
}

QString AccessibleChoiceList::text(int startOffset, int endOffset) const {
    const QString shown = box()->currentText();
    // Offsets are clamped, never rejected. For "Red", 1 to 9 gives "ed", 1 to -1 also gives "ed",
    // and 5 to 9 gives an empty string. An end before the start is raised to it, which is empty as
    // well.
    const int from = std::clamp(startOffset, 0, static_cast<int>(shown.size()));
    const int to = endOffset < 0 ? static_cast<int>(shown.size())
                                 : std::clamp(endOffset, from, static_cast<int>(shown.size()));
    return shown.mid(from, to - from);
}

int AccessibleChoiceList::characterCount() const {
    return static_cast<int>(box()->currentText().size());
}

int AccessibleChoiceList::cursorPosition() const { return 0; }
void AccessibleChoiceList::setCursorPosition(int) {}

void AccessibleChoiceList::selection(int, int* startOffset, int* endOffset) const {
    *startOffset = 0;
    *endOffset = 0;
}

int AccessibleChoiceList::selectionCount() const { return 0; }
void AccessibleChoiceList::addSelection(int, int) {}
void AccessibleChoiceList::removeSelection(int) {}
void AccessibleChoiceList::setSelection(int, int, int) {}
QRect AccessibleChoiceList::characterRect(int) const { return {}; }
int AccessibleChoiceList::offsetAtPoint(const QPoint&) const { return -1; }
void AccessibleChoiceList::scrollToSubstring(int, int) {}

// Reports an empty run at `offset` and no attributes.
QString AccessibleChoiceList::attributes(int offset, int* startOffset, int* endOffset) const {
    *startOffset = offset;
    *endOffset = offset;
    return {};
}

}  // namespace tolvane
