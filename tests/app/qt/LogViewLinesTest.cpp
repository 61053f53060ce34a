// The log page's lines are read whole: a line wider than the view wraps at
// its width, a long word (a path, an address list) too, and no horizontal
// scroll bar hides the rest of a line.

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include "QtTestSupport.h"
#include "app/qt/LogView.h"

namespace talvo {
namespace {

TEST(LogViewLines, ALineWiderThanTheViewWrapsAndStaysWhole) {
  LogView view;
  view.resize(520, 240);
  view.show();
  ASSERT_TRUE(test::processEventsUntil([&] { return view.isVisible(); }));
  const QString words =
      QStringLiteral("12/15/26, 16:40:02 - Tally status 2: the switcher at 192.168.100.200 port 9910 ") +
      QStringLiteral("did not answer the last three requests; retrying every five seconds\n");
  const QString path = QStringLiteral("12/15/26, 16:40:03 - /home/studio/") +
                       QString(QStringLiteral("x")).repeated(160) + QStringLiteral("/TalvoRecord.wav\n");
  view.addLine(words, false);
  view.addLine(path, false);
  QApplication::processEvents();

  EXPECT_EQ(view.toPlainText(), words + path) << "every character is kept";
  const int viewport = view.viewport()->width();
  for (QTextBlock block = view.document()->firstBlock(); block.isValid() && !block.text().isEmpty();
       block = block.next()) {
    SCOPED_TRACE(block.text().left(40).toStdString());
    ASSERT_NE(block.layout(), nullptr);
    EXPECT_GT(block.layout()->lineCount(), 1) << "wrapped";
    for (int line = 0; line < block.layout()->lineCount(); ++line) {
      EXPECT_LE(block.layout()->lineAt(line).naturalTextWidth(), viewport) << "no part runs past the view";
    }
  }
  EXPECT_FALSE(view.horizontalScrollBar()->isVisible());
  EXPECT_EQ(view.horizontalScrollBar()->maximum(), 0);
  EXPECT_TRUE(test::saveScreenshot(view, QStringLiteral("log-lines-wrapped")));
}

}  // namespace
}  // namespace talvo
