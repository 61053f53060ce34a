#include "app/qt/QtMainExecutor.h"

#include <QMetaObject>
#include <QThread>

namespace talvo {

QtMainExecutor::QtMainExecutor(QObject* context) : context_(context) {}

void QtMainExecutor::post(std::function<void()> task) {
  // A queued call bound to the context object: Qt delivers it on the
  // object's thread and discards it if the object is gone by then.
  QMetaObject::invokeMethod(context_, [task = std::move(task)] { task(); }, Qt::QueuedConnection);
}

bool QtMainExecutor::isMainThread() const { return QThread::currentThread() == context_->thread(); }

}  // namespace talvo
