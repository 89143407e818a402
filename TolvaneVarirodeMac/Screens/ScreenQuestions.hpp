#pragma once

#include <QPointer>
#include <functional>

#include "TolvaneVarirodeMac/Screens/ScreenText.hpp"

class QMessageBox;
class QWidget;

namespace tolvane {

// A question a screen puts to the participant above the window (the stop confirmation).
struct ScreenQuestion {
    ScreenText title;
    ScreenText message;
    ScreenText confirm;  // destructive
    ScreenText cancel;
    friend bool operator==(const ScreenQuestion&, const ScreenQuestion&) = default;
};

// The seam through which screens ask their questions, so tests can answer them. A question
// stays open while the participant thinks; its words may change meanwhile (`update`).
class ScreenQuestions {
public:
    virtual ~ScreenQuestions() = default;

    // Opens the question; `answered` runs once, with true for the confirming button, false
    // for cancel or dismissal. Not called after `close`.
    virtual void ask(QWidget* parent, const ScreenQuestion& question,
                     std::function<void(bool confirmed)> answered) = 0;
    virtual void update(const ScreenQuestion& question) = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
};

// Questions as window-modal message boxes that do not block the event loop, so the screen
// keeps ticking while one is open.
class QtScreenQuestions final : public ScreenQuestions {
public:
    QtScreenQuestions() = default;
    ~QtScreenQuestions() override;
    QtScreenQuestions(const QtScreenQuestions&) = delete;
    QtScreenQuestions& operator=(const QtScreenQuestions&) = delete;

    void ask(QWidget* parent, const ScreenQuestion& question,
             std::function<void(bool confirmed)> answered) override;
    void update(const ScreenQuestion& question) override;
    void close() override;
    bool isOpen() const override;

private:
    QPointer<QMessageBox> box_;
};

}  // namespace tolvane
