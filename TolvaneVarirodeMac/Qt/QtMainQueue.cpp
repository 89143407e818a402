#include "TolvaneVarirodeMac/Qt/QtMainQueue.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>
#include <utility>

namespace tolvane {

void QtMainQueue::post(Task task) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task), Qt::QueuedConnection);
}

void QtMainQueue::postAfter(std::chrono::milliseconds delay, Task task) {
    // The timer is made on the main thread, whichever thread posts.
    post([delay, task = std::move(task)]() mutable {
        QTimer::singleShot(delay, QCoreApplication::instance(), std::move(task));
    });
}

}  // namespace tolvane
