#pragma once

#include <QAccessibleWidget>

class QComboBox;

namespace tolvane {

// A choice list as assistive technology meets it: named by its question (its accessible name),
// with the chosen entry as its value. Qt's own interface on this desktop names a list by the
// entry on show, so a form's list read as "Choose…" rather than as what it asks.
class AccessibleChoiceList final : public QAccessibleWidget {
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

private:
    explicit AccessibleChoiceList(QComboBox* box);
    QComboBox* box() const;
};

}  // namespace tolvane
