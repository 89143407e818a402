#pragma once

#include <chrono>
#include <functional>

namespace tolvane {

// Hands closures to the main thread, where the flow, the models and the screens live. Posting
// is safe from any thread; closures run one at a time on the main thread in the order posted
// (delayed ones when their time has come).
class MainQueue {
public:
    using Task = std::function<void()>;

    virtual ~MainQueue() = default;
    virtual void post(Task task) = 0;
    virtual void postAfter(std::chrono::milliseconds delay, Task task) = 0;
};

}  // namespace tolvane
