/*
 * Builds the tray menu into a plain QMenu and compares it with a table of expected rows, then
 * checks that the returned action pointers refer to the same entries. A second test changes the
 * status line through setStatusLine and reads the text back. The menu is never shown, so only the
 * state of its actions is tested.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QKeySequence>
#include <QMenu>

#include "app/tray/tray_menu.h"

namespace kb::app::tray {
namespace {

struct Row {
  QString text;  // empty for a separator
  QString shortcut;
  bool enabled;
};

TEST(TrayMenu, ItemsTitlesOrderSeparatorsAndShortcuts) {
  QMenu menu;
  const TrayMenuItems items = buildTrayMenu(&menu, "Starting companion…");
  // The enabled value of a separator row is never compared.
  const std::vector<Row> expected = {
      {"Starting companion…", "", false},
      {"", "", true},
      {"About KestrelBox Companion…", "", true},
      {"Settings…", "Ctrl+,", true},
      {"Open KestrelBox", "", true},
      {"Check for updates…", "", true},
      {"Reconnect", "", true},
      {"Pause connector", "", true},
      {"", "", true},
      {"Quit KestrelBox", "Ctrl+Q", true},
  };
  const QList<QAction*> actions = menu.actions();
  // A fatal check, because the loop and the fixed indexes below would read past the end of a
  // shorter menu.
  ASSERT_EQ(actions.size(), static_cast<qsizetype>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "item " << i + 1);
    QAction* action = actions[static_cast<qsizetype>(i)];
    EXPECT_EQ(action->isSeparator(), expected[i].text.isEmpty());
    if (action->isSeparator()) continue;
    EXPECT_EQ(action->text().toStdString(), expected[i].text.toStdString());
    // PortableText keeps the key names independent of the locale.
    EXPECT_EQ(action->shortcut().toString(QKeySequence::PortableText).toStdString(),
              expected[i].shortcut.toStdString());
    EXPECT_EQ(action->isEnabled(), expected[i].enabled);
  }
  // Separators take up indexes 1 and 8, which is why Quit is at 9 although it is the eighth real
  // item.
  EXPECT_EQ(items.statusLine, actions[0]);
  EXPECT_EQ(items.about, actions[2]);
  EXPECT_EQ(items.settings, actions[3]);
  EXPECT_EQ(items.openKestrelBox, actions[4]);
  EXPECT_EQ(items.checkForUpdates, actions[5]);
  EXPECT_EQ(items.reconnect, actions[6]);
  EXPECT_EQ(items.pauseConnector, actions[7]);
  EXPECT_EQ(items.quit, actions[9]);
}

TEST(TrayMenu, StatusLineFollowsTheMessageAndKeepsAmpersands) {
  QMenu menu;
  const TrayMenuItems items = buildTrayMenu(&menu, "Starting companion…");
  setStatusLine(items.statusLine, "Local helper ready");
  EXPECT_EQ(items.statusLine->text().toStdString(), "Local helper ready");
  // "&" would otherwise mark a mnemonic and vanish from the title.
  setStatusLine(items.statusLine, "Roon & Music");
  EXPECT_EQ(items.statusLine->text().toStdString(), "Roon && Music");
  // With no icon text set, QAction derives it from the text and strips mnemonics, turning "&&"
  // back into one ampersand.
  EXPECT_EQ(items.statusLine->iconText().toStdString(), "Roon & Music");
  EXPECT_FALSE(items.statusLine->isEnabled());
}

}  // namespace
}  // namespace kb::app::tray
