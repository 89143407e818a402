#include "TolvaneCore/Broadcast/DarwinNotifications.hpp"

#include <mutex>

namespace tolvane {

void DarwinNotify::post(std::string_view name, const std::filesystem::path& folder) {
    hostkit::NameNotifications::post(name, folder);
}

// Shared by the observer, its registration and every delivery in flight, so a delivery queued
// just before the observer went away still finds valid memory.
struct DarwinObserver::Box {
    std::mutex lock;
    bool valid = true;
    SerialQueue* queue = nullptr;
    std::function<void()> handler;

    static void fire(const std::shared_ptr<Box>& box) {
        {
            std::lock_guard guard(box->lock);
            if (!box->valid) return;
        }
        box->queue->async([box] {
            {
                std::lock_guard guard(box->lock);
                if (!box->valid) return;
            }
            box->handler();
        });
    }
};

DarwinObserver::DarwinObserver(std::string name, SerialQueue& queue, std::function<void()> handler,
                               const std::filesystem::path& folder)
    : name_(std::move(name)), box_(std::make_shared<Box>()) {
    box_->queue = &queue;
    box_->handler = std::move(handler);
    registration_ = std::make_unique<hostkit::NameObserver>(
        name_, [box = box_] { Box::fire(box); }, folder);
}

void DarwinObserver::invalidate() {
    {
        std::lock_guard guard(box_->lock);
        if (!box_->valid) return;
        box_->valid = false;
    }
    // Waits for a watcher callback in progress; none starts afterwards.
    registration_.reset();
}

}  // namespace tolvane
