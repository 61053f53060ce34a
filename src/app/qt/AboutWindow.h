#pragma once

// The About window: title, version and a notice line. Closing it hides it;
// the same window is shown (and centred) again next time.

#include <QLabel>
#include <QWidget>

#include "app/core/ShellInterfaces.h"

namespace talvo {

class AboutWindow final : public QWidget {
  Q_OBJECT
 public:
  explicit AboutWindow(QWidget* parent = nullptr);
  void setInfo(const AboutInfo& info);
  void showCentred();

  QLabel* titleLabel() const { return titleLabel_; }
  QLabel* versionLabel() const { return versionLabel_; }
  QLabel* copyrightLabel() const { return copyrightLabel_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QLabel* titleLabel_;
  QLabel* versionLabel_;
  QLabel* copyrightLabel_;
};

}  // namespace talvo
