#pragma once

// What a participant with a screen reader or only a keyboard meets on a shown screen: every
// control they can act on has a name in the current language, and Tab visits the controls in
// reading order. Checked on every pictured screen state.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleInterface>
#include <QMetaEnum>
#include <QWidget>
#include <string>
#include <vector>

namespace tolvane::test_support {

// The roles of controls that take input; scroll bars belong to their scroll area.
inline bool interactiveRole(QAccessible::Role role) {
    switch (role) {
        case QAccessible::PushButton:
        case QAccessible::CheckBox:
        case QAccessible::RadioButton:
        case QAccessible::ComboBox:
        case QAccessible::EditableText:
        case QAccessible::SpinBox:
        case QAccessible::Slider:
        case QAccessible::List:
        case QAccessible::ListItem:
        case QAccessible::Link:
        case QAccessible::ButtonMenu:
        case QAccessible::ButtonDropDown:
        case QAccessible::PageTab:
            return true;
        default:
            return false;
    }
}

inline std::string describe(QAccessibleInterface* node) {
    std::string text = std::to_string(static_cast<int>(node->role()));
    if (QObject* object = node->object()) {
        text += std::string(" ") + object->metaObject()->className();
        if (!object->objectName().isEmpty())
            text += " '" + object->objectName().toStdString() + "'";
        if (auto* widget = qobject_cast<QWidget*>(object)) {
            const QPoint at = widget->mapTo(widget->window(), QPoint(0, 0));
            text += " at " + std::to_string(at.x()) + "," + std::to_string(at.y());
        }
    }
    return text;
}

// The shown interactive controls under `top` that have no accessible name.
inline std::vector<std::string> unnamedControls(QWidget* top) {
    std::vector<std::string> unnamed;
    std::vector<QAccessibleInterface*> open{QAccessible::queryAccessibleInterface(top)};
    while (!open.empty()) {
        QAccessibleInterface* node = open.back();
        open.pop_back();
        if (!node || !node->isValid() || node->state().invisible) continue;
        if (interactiveRole(node->role()) && node->text(QAccessible::Name).trimmed().isEmpty()) {
            unnamed.push_back(describe(node));
        }
        for (int i = 0; i < node->childCount(); ++i) open.push_back(node->child(i));
    }
    return unnamed;
}

// The shown nodes of the accessibility tree under `top`, depth first: the order in which a
// screen reader reads the screen.
inline std::vector<QAccessibleInterface*> readingOrder(QWidget* top) {
    std::vector<QAccessibleInterface*> order;
    std::vector<QAccessibleInterface*> open{QAccessible::queryAccessibleInterface(top)};
    while (!open.empty()) {
        QAccessibleInterface* node = open.back();
        open.pop_back();
        if (!node || !node->isValid() || node->state().invisible) continue;
        order.push_back(node);
        for (int i = node->childCount() - 1; i >= 0; --i) open.push_back(node->child(i));
    }
    return order;
}

// One line per node that says something: "<role> '<name>'", and " = '<value>'" when it has one.
inline std::string readingDump(const std::vector<QAccessibleInterface*>& order) {
    const QMetaEnum roles = QMetaEnum::fromType<QAccessible::Role>();
    std::string dump;
    for (QAccessibleInterface* node : order) {
        const QString name = node->text(QAccessible::Name);
        if (name.isEmpty() && !interactiveRole(node->role())) continue;
        dump += std::string(roles.valueToKey(node->role())) + " '" + name.toStdString() + "'";
        const QString value = node->text(QAccessible::Value);
        if (!value.isEmpty()) dump += " = '" + value.toStdString() + "'";
        if (node->state().checked) dump += " checked";
        dump += "\n";
    }
    return dump;
}

// The controls Tab visits under `top`, in the order it visits them (the rules Qt's own focus
// chain walk applies).
inline std::vector<QWidget*> tabStops(QWidget* top) {
    std::vector<QWidget*> stops;
    for (QWidget* w = top->nextInFocusChain(); w && w != top; w = w->nextInFocusChain()) {
        if (!top->isAncestorOf(w) || !w->isVisibleTo(top) || !w->isEnabled()) continue;
        if (!(w->focusPolicy() & Qt::TabFocus) || w->focusProxy()) continue;
        stops.push_back(w);
    }
    return stops;
}

inline std::string stopName(QWidget* w) {
    QString text = w->accessibleName();
    if (text.isEmpty()) {
        if (auto* button = qobject_cast<QAbstractButton*>(w)) text = button->text();
    }
    if (text.isEmpty()) text = w->metaObject()->className();
    return text.left(40).toStdString();
}

// Consecutive tab stops that go back against reading order: up the screen, or leftwards
// within a line. A stop inside the one before it (or around it) reads on.
inline std::vector<std::string> tabOrderBreaks(QWidget* top) {
    std::vector<std::string> breaks;
    const auto stops = tabStops(top);
    const auto rect = [&](QWidget* w) { return QRect(w->mapTo(top, QPoint(0, 0)), w->size()); };
    for (std::size_t i = 1; i < stops.size(); ++i) {
        const QRect a = rect(stops[i - 1]);
        const QRect b = rect(stops[i]);
        if (a.contains(b) || b.contains(a)) continue;
        const bool sameLine = b.top() <= a.bottom() && a.top() <= b.bottom();
        const bool back = b.bottom() < a.top() || (sameLine && b.center().x() < a.center().x());
        if (!back) continue;
        breaks.push_back(stopName(stops[i - 1]) + " -> " + stopName(stops[i]));
    }
    return breaks;
}

inline void expectAccessible(QWidget& top, const std::string& what) {
    EXPECT_EQ(unnamedControls(&top), std::vector<std::string>{}) << what << ": unnamed controls";
    std::string order;
    for (QWidget* stop : tabStops(&top)) order += " | " + stopName(stop);
    EXPECT_EQ(tabOrderBreaks(&top), std::vector<std::string>{}) << what << ": tab order" << order;
}

}  // namespace tolvane::test_support
