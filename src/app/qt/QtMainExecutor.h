#pragma once

#include <QObject>

#include "platform/MainExecutor.h"

namespace talvo {

// The main thread of a windowed run is Qt's GUI thread: reports posted here
// run in its event loop, after the events already queued.
class QtMainExecutor final : public MainExecutor {
 public:
  // `context` lives on the GUI thread (usually the application object); tasks
  // posted after it is destroyed are dropped, never run on a dead object.
  explicit QtMainExecutor(QObject* context);

  void post(std::function<void()> task) override;
  bool isMainThread() const override;

 private:
  QObject* context_;
};

}  // namespace talvo
