#pragma once

#include "HostKit/Dispatch/MainQueue.hpp"

namespace tolvane {

// The main queue of the application: closures run on the thread of the Qt application object,
// from its event loop, one at a time in the order posted. Needs a QCoreApplication (or one of
// its subclasses) to exist before the first post.
class QtMainQueue final : public MainQueue {
public:
    void post(Task task) override;
    void postAfter(std::chrono::milliseconds delay, Task task) override;
};

}  // namespace tolvane
