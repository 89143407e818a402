#pragma once

#include <QScrollArea>

namespace tolvane {

// A vertical scroll area whose scroller always shows and which fades its bottom edge with a
// downward chevron while content continues below the visible part (the rule of
// ScrollCueRule: more than 2 points left below). The cue takes no mouse input, so clicks and
// wheel turns reach the content under it.
class ScrollCueArea final : public QScrollArea {
public:
    explicit ScrollCueArea(QWidget* parent = nullptr);

    bool cueShown() const;
    // Measures again; also run on every scroll step, resize and content resize.
    void updateCue();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Cue;
    Cue* cue_;
    QObject* watchedContent_ = nullptr;
};

}  // namespace tolvane
