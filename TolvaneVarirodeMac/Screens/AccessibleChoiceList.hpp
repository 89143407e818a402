#pragma once

#include <QAccessibleWidget>

class QComboBox;

namespace tolvane {

// A choice list as assistive technology meets it: named by its question (its accessible name),
// with the chosen entry as its value and as its text. Qt's own interface on this desktop names a
// list by the entry on show, so a form's list read as "Choose…" rather than as what it asks.
// Named by its question, the list still has to carry its entry: Qt's bridge to the desktop's
// accessibility bus hands on no value text, and the entries' list child holds no selection until
// the list has been opened once, so the entry goes out as the list's read-only text, which is
// where a screen reader looks for what a closed list shows.
class AccessibleChoiceList final : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    // Puts this interface in place of the one Qt made for `box`; it lives as long as `box`.
    static void install(QComboBox* box);

    QString text(QAccessible::Text t) const override;
    QAccessible::State state() const override;
    // The one child is the list of entries that opens below the box.
    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;
    QStringList actionNames() const override;
    void doAction(const QString& actionName) override;
    void* interface_cast(QAccessible::InterfaceType type) override;

    // The text: the chosen entry, read-only, with no selection and the caret at its start.
    QString text(int startOffset, int endOffset) const override;
    int characterCount() const override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    QRect characterRect(int offset) const override;
    int offsetAtPoint(const QPoint& point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int* startOffset, int* endOffset) const override;

private:
    explicit AccessibleChoiceList(QComboBox* box);
    QComboBox* box() const;
};

}  // namespace tolvane
