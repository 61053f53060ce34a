// Runs the Qt view tests under the offscreen platform with one application
// object for the whole run, as a windowed server has.
#include <gtest/gtest.h>

#include <QApplication>
#include <QProxyStyle>
#include <cstdlib>
#include <optional>

#include "support/TempFolder.h"

namespace {

// A desktop whose animations are switched off: the settings window takes
// each view's size at once, so the many view changes of the tests wait on
// no clock. The test of the animation gives its window a style that
// animates.
class NoAnimationStyle final : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_Widget_Animation_Duration) return 0;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Set before the application object exists: the platform is chosen then.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Outside a desktop session there is no runtime folder, and Qt would make
  // one in the temporary folder and leave it there: the run has its own,
  // gone when it ends (after the application object).
  std::optional<talvo::testing::TempFolder> runtimeFolder;
  if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
    runtimeFolder.emplace("talvo-qt-runtime");
    if (!runtimeFolder->path.empty()) setenv("XDG_RUNTIME_DIR", runtimeFolder->path.c_str(), 1);
  }
  QApplication app(argc, argv);
  QApplication::setStyle(new NoAnimationStyle);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
