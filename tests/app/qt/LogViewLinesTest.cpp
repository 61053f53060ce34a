// The log page's lines are read whole: a line wider than the view wraps at
// its width, a long word (a path, an address list) too, and no horizontal
// scroll bar hides the rest of a line.

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QWidget>
#include <algorithm>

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

namespace talvo {
namespace {

// The oldest line goes whole, whatever its characters are made of: a letter
// with a combining mark, an emoji (two UTF-16 units, one character to a
// cursor), a line break inside the message.
TEST(LogViewLines, TheOldestLineGoesWholeWhateverItsCharacters) {
  struct Case {
    const char* name;
    QString (*message)(int);
  };
  const Case cases[] = {
      {"combining mark and emoji", [](int i) { return QStringLiteral("line %1 Zoe\u0308 \U0001F3A4 on air").arg(i); }},
      {"a line break inside", [](int i) { return QStringLiteral("line %1 Zo\u00EB\nsecond part \U0001F3A4").arg(i); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogView view;
    QStringList kept;  // what the log holds: the last 200 lines, as sent
    for (int i = 1; i <= 250; ++i) {
      const QString line = QStringLiteral("12/15/26, 16:40:%1 - ").arg(i % 60, 2, 10, QLatin1Char('0')) + c.message(i) +
                           QLatin1Char('\n');
      const bool full = kept.size() >= 200;
      if (full) kept.removeFirst();
      kept << line;
      view.addLine(line, full);
    }
    EXPECT_EQ(view.toPlainText().toStdString(), kept.join(QString()).toStdString())
        << "exactly lines 51 to 250, each whole";
    EXPECT_TRUE(view.toPlainText().startsWith(QStringLiteral("12/15/26, 16:40:51 - line 51 ")));
    EXPECT_TRUE(view.toPlainText().endsWith(c.message(250) + QLatin1Char('\n')));
  }
}

// A view that comes back into sight (its page chosen again, its window
// shown again) is where its user left it: at the newest line when it was
// following (also at its very first showing, filled while another page was
// shown, the window taking another size as it comes), else where they
// were reading.
TEST(LogViewLines, AViewThatComesBackFollowsOnlyWhenItWasFollowing) {
  QStackedWidget window;
  auto* otherPage = new QWidget(&window);
  auto* view = new LogView(&window);
  window.addWidget(otherPage);
  window.addWidget(view);
  window.resize(520, 240);
  window.show();
  ASSERT_TRUE(test::processEventsUntil([&] { return otherPage->isVisible(); }));
  int held = 0;  // as the log does: the oldest line goes once 200 are held
  auto lines = [&](const QString& what, int count) {
    for (int i = 1; i <= count; ++i) {
      view->addLine(QStringLiteral("12/15/26, 16:40:02 - %1 %2\n").arg(what).arg(i), held >= 200);
      held = std::min(held + 1, 200);
    }
  };
  auto newestInSight = [&] {
    const QRect newest = view->cursorRect(QTextCursor(view->document()->lastBlock()));
    return view->viewport()->rect().intersects(newest);
  };
  lines(QStringLiteral("before the first showing"), 230);
  // As the settings window does: the page, then the window's size for it.
  window.setCurrentWidget(view);
  window.resize(600, 300);
  QApplication::processEvents();
  QScrollBar* bar = view->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0);
  EXPECT_TRUE(view->atBottom()) << "the first showing is at the newest line";
  EXPECT_TRUE(newestInSight());

  window.setCurrentWidget(otherPage);
  window.resize(520, 240);
  lines(QStringLiteral("on another page"), 120);
  window.setCurrentWidget(view);
  window.resize(600, 300);
  QApplication::processEvents();
  EXPECT_TRUE(view->atBottom()) << "its page chosen again";
  EXPECT_TRUE(newestInSight());

  window.hide();
  lines(QStringLiteral("while hidden"), 40);
  window.show();
  QApplication::processEvents();
  EXPECT_TRUE(view->atBottom()) << "its window shown again";
  EXPECT_TRUE(newestInSight());

  bar->setValue(bar->maximum() / 3);
  const int reading = bar->value();
  window.hide();
  lines(QStringLiteral("while hidden, reading"), 40);
  window.show();
  QApplication::processEvents();
  EXPECT_EQ(bar->value(), reading) << "a user reading older lines is not moved";
}

}  // namespace
}  // namespace talvo
