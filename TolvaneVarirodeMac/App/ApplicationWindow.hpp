#pragma once

#include <QWidget>
#include <functional>

class QCloseEvent;
class QShowEvent;

namespace tolvane {

// The application's one window around its content. Closing it is a quit request like any
// other: `closeRequested` answers whether the window may close now (the quit goes ahead), and
// otherwise the window stays (the quit is refused or waits for the recording or the game's
// release). Each time it is shown it raises itself and takes the focus.
class ApplicationWindow final : public QWidget {
public:
    ApplicationWindow(QWidget* content, std::function<bool()> closeRequested,
                      QWidget* parent = nullptr);
    ~ApplicationWindow() override;
    ApplicationWindow(const ApplicationWindow&) = delete;
    ApplicationWindow& operator=(const ApplicationWindow&) = delete;

    QWidget* content() const { return content_; }
    int activations() const { return activations_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QWidget* content_;
    std::function<bool()> closeRequested_;
    int activations_ = 0;
};

}  // namespace tolvane
