#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>

#include "TolvaneMacPlatform/Game/GuidePlaybackBackend.hpp"

namespace tolvane {

// The top-level window of the widget that shows the guide video, as the guide player sees it:
// minimised, or exposed (some part of it can be seen: X11 tells an unmapped or fully covered
// window by its expose state). Changes are heard through an event filter on that window.
class QtGuidePlayerWindow final : public GuidePlayerWindow {
public:
    explicit QtGuidePlayerWindow(QWidget* videoWidget);
    ~QtGuidePlayerWindow() override;
    QtGuidePlayerWindow(const QtGuidePlayerWindow&) = delete;
    QtGuidePlayerWindow& operator=(const QtGuidePlayerWindow&) = delete;

    bool miniaturized() const override;
    bool occlusionVisible() const override;
    std::function<void()> observe(std::function<void()> changed) override;

private:
    class Filter;

    QPointer<QWidget> window_;
    std::unique_ptr<Filter> filter_;
    std::shared_ptr<std::map<int, std::function<void()>>> observers_;
    int nextId_ = 1;
};

}  // namespace tolvane
