/*
 * Drives the settings window as a user would, with real widgets and a real CompanionModel over
 * fakes for the connector, music, preferences and clipboard. Clicks and keys go through the view
 * to the model, whose requests pile up in FakeHelper until a test answers them; the widgets are
 * then read back. An unanswered request therefore keeps the model in the state under test, such as
 * busy or searching. Widgets are found by object name, which for controls is their title. The
 * login item is a fake in most tests and a real autostart entry in a scratch directory where the
 * file itself matters.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "app/settings/settings_window.h"
#include "app/startup_alert.h"
#include "fakes/app_fakes.h"
#include "model/companion_model.h"
#include "platform/texts.h"

namespace kb::app::settings {

using model::CompanionModel;
using platform::AutostartEntry;
using platform::Text;
using protocol::JSONObject;

namespace {

// This build's sentence for `key` (the tables themselves are checked byte for byte in the platform tests).
QString word(Text key) { return platform::text(key); }

using app::testing::FakeClipboard;
using app::testing::FakeHelper;
using app::testing::FakeLoginItems;
using app::testing::FakeMusic;
using app::testing::FakePreferences;

// One shown window on its own model and fakes. The connector is not ready at first, so a test that
// needs enabled pairing or saving calls readyAndIdle() before anything else.
struct Fixture {
  explicit Fixture(FakeLoginItems::Mode loginMode = FakeLoginItems::Mode::works) : login(loginMode) {
    model = std::make_unique<CompanionModel>(helper, music, preferences, clipboard);
    // The callback stands in for opening a browser: addresses the window wants to open are only
    // recorded.
    window =
        std::make_unique<SettingsWindow>(*model, helper, login, [this](const QUrl& url) { opened.push_back(url); });
    // Shown, so that clicks land on laid-out controls.
    window->show();
  }
  // The window goes before the model it shows, and the model before the fakes it uses. Without the
  // explicit resets, `opened` would be destroyed before the window whose callback writes to it, as
  // members go in reverse order of declaration.
  ~Fixture() {
    window.reset();
    model.reset();
  }

  SettingsView& view() const { return *window->view(); }
  template <typename T = QWidget>
  T* element(const QString& name) const {
    // The type is part of the search, so a widget of that name but another class counts as
    // missing. The failure is recorded here and null returned; the test goes on unless the caller
    // stops it.
    T* found = view().findChild<T*>(name);
    if (!found) ADD_FAILURE() << "no element " << name.toStdString();
    return found;
  }
  QPushButton* button(const QString& name) const { return element<QPushButton>(name); }

  // Ready, with the start-up requests answered: configured, started, discovery found.
  void readyAndIdle() {
    // Becoming ready makes the model send its first requests. Roon is on and no host is stored, so
    // a search is among them. Once these are answered the model is no longer busy, which the
    // buttons for saving, pairing and resetting need.
    helper.becomeReady();
    helper.answer("discoverRoon", JSONObject{{"ok", true}, {"data", JSONObject{{"found", true}}}});
    helper.answer("configure", JSONObject{{"ok", true}});
    helper.answer("start", JSONObject{{"ok", true}, {"data", JSONObject{{"nativeGeneration", "n-1"}}}});
  }

  FakeHelper helper;
  FakeMusic music;
  FakePreferences preferences;
  FakeClipboard clipboard;
  FakeLoginItems login;
  std::unique_ptr<CompanionModel> model;
  std::unique_ptr<SettingsWindow> window;
  // Stays empty when the window refuses to open an origin.
  std::vector<QUrl> opened;
};

// The texts of the visible elements inside `layout`, in order: labels by their text, fields by their title,
// buttons, switches and the progress indicator by their accessible name.
void collect(QLayout* layout, QStringList& out) {
  // Walks the layouts depth first, so the result follows the order on screen and not the order in
  // which the widgets were made.
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (QLayout* inner = item->layout()) {
      collect(inner, out);
      continue;
    }
    QWidget* widget = item->widget();
    // Spacers have no widget. isHidden() asks whether the widget itself was hidden, so the answer
    // does not depend on a parent being on screen.
    if (!widget || widget->isHidden()) continue;
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      if (!label->text().isEmpty()) out << label->text();
    } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
      out << "[" + edit->placeholderText() + "]";
    } else if (qobject_cast<QAbstractButton*>(widget) || qobject_cast<QProgressBar*>(widget)) {
      // The accessible name is used because a button's text doubles its ampersand: the text "Save
      // && connect" is listed as "Save & connect".
      out << widget->accessibleName();
    } else if (qobject_cast<QGroupBox*>(widget)) {
      // A group counts as one line and is not entered; its contents are read by passing the group
      // itself to texts(). This branch must come before the next one, since a group box has a
      // layout too.
      out << "group " + widget->accessibleName();
    } else if (widget->layout()) {
      collect(widget->layout(), out);
    }
  }
}

// Starts at the container's own layout, which must exist. The container itself adds no line, so a
// group box passed here yields just its contents.
QStringList texts(QWidget* container) {
  QStringList out;
  collect(container->layout(), out);
  return out;
}

// A switch takes clicks on its box and its title.
void clickSwitch(QCheckBox* toggle) {
  ASSERT_NE(toggle, nullptr);
  // Six pixels from the left edge lies on the box. The default point, the middle of the widget,
  // could fall to the right of a short title, where a check box ignores clicks.
  QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(6, toggle->height() / 2));
}

// Joined into one string so that a mismatch is printed as a line by line difference of the whole
// list.
void expectTexts(const QStringList& actual, const QStringList& expected) {
  EXPECT_EQ(actual.join("\n").toStdString(), expected.join("\n").toStdString());
}

// Equal minimum and maximum sizes are what keep the user from resizing the window; the scroll area
// makes up for a form that is taller.
TEST(SettingsWindow, FixedSizeTitleAndScrolling) {
  Fixture f;
  EXPECT_EQ(f.window->windowTitle(), "KestrelBox Companion");
  EXPECT_EQ(f.window->minimumSize(), QSize(560, 620));
  EXPECT_EQ(f.window->maximumSize(), QSize(560, 620));
  EXPECT_NE(f.window->findChild<QScrollArea*>(), nullptr);
}

// A 1366 × 768 screen at scale 1, 1.25 and 2, with a 32-pixel panel at the top: the window and its title bar fit
// the available area, at 560 × 620 where there is room.
TEST(SettingsWindow, FitsTheScreensAvailableArea) {
  const struct {
    double scale;
    QSize size;
  } cases[] = {{1.0, {560, 620}}, {1.25, {560, 548}}, {2.0, {560, 328}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    Fixture f;
    // At scale 1.25 the panel is 26 high and the screen 614, which leaves 588; less 40 for the
    // title bar that gives the expected 548. At scale 2 it is 384 - 16 - 40 = 328. At scale 1
    // there are 696, more than enough for the full 620.
    const int panel = qRound(32 / c.scale);
    const QRect available(0, panel, qRound(1366 / c.scale), qRound(768 / c.scale) - panel);
    f.window->fitTo(available);
    EXPECT_EQ(f.window->size(), c.size);
    EXPECT_EQ(f.window->minimumSize(), f.window->maximumSize()) << "not resizable";
    // A window's position includes its frame but its size does not, so the title bar's height is
    // added before checking that everything fits.
    const QRect withTitleBar(f.window->pos(),
                             QSize(f.window->width(), f.window->height() + SettingsWindow::kTitleBarAllowance));
    EXPECT_TRUE(available.contains(withTitleBar)) << withTitleBar.y() << " " << withTitleBar.bottom();
    const int left = f.window->x() - available.left();
    // QRect::right() is the last pixel inside the rectangle, hence the + 1 to get the edge.
    const int right = available.right() + 1 - (f.window->x() + f.window->width());
    // An odd remainder cannot be split evenly: at scale 1.25 the width is 1093, and 1093 - 560 =
    // 533 leaves 266 on one side and 267 on the other.
    EXPECT_LE(std::abs(left - right), 1) << "centred across";
  }
  // A screen narrower than the window: it shrinks to it, placed at its left edge.
  Fixture f;
  // The width is cut from 560 to 400, and the height to 300 less the 40 of the title bar.
  f.window->fitTo(QRect(100, 0, 400, 300));
  EXPECT_EQ(f.window->size(), QSize(400, 260));
  EXPECT_EQ(f.window->pos(), QPoint(100, 0));
}

TEST(SettingsWindow, EscapeClosesTheWindowButFirstAnOpenConfirmation) {
  Fixture f;
  f.readyAndIdle();
  QApplication::setActiveWindow(f.window.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(f.window.get()));
  QTest::keyClick(f.window.get(), Qt::Key_Escape);
  EXPECT_FALSE(f.window->isVisible());

  f.window->show();
  // With no code typed "Replace pairing…" is disabled, and the click below would open nothing.
  f.model->setPairingCode("ABC");
  QTest::mouseClick(f.button("Replace pairing…"), Qt::LeftButton);
  QMessageBox* box = f.view().confirmation();
  ASSERT_NE(box, nullptr);
  QTest::keyClick(box, Qt::Key_Escape);
  // confirmation() is null unless a box is open, so this also shows that the view has let go of
  // the dismissed one.
  EXPECT_EQ(f.view().confirmation(), nullptr);
  EXPECT_TRUE(f.window->isVisible()) << "Escape in the confirmation only closes the confirmation";
  EXPECT_EQ(f.helper.count("pair"), 0);
}

TEST(SettingsWindow, EnterInTheCodeFieldPairsOrAsksToReplaceOncePaired) {
  Fixture f;
  f.readyAndIdle();
  auto* code = f.element<QLineEdit>("One-use pairing code");
  // Nothing typed: Pair is disabled, so Enter does nothing.
  QTest::keyClick(code, Qt::Key_Return);
  EXPECT_EQ(f.helper.count("pair"), 0);
  QTest::keyClicks(code, "ABC-123");
  QTest::keyClick(code, Qt::Key_Return);
  ASSERT_EQ(f.helper.count("pair"), 1);
  // A first pairing goes out with replace false; only the confirmation may send true.
  EXPECT_EQ(f.helper.requests.back().payload.value("replace").boolean(), std::optional<bool>(false));
  // Refused: the code comes back into the field, ready to be tried again.
  f.helper.answer("pair", JSONObject{{"ok", false}, {"code", "invalid_pairing_code"}});
  // The field was emptied when the code was sent, so the text seen here has been put back by the
  // refusal.
  EXPECT_EQ(code->text(), "ABC-123");

  // Paired: Enter asks before replacing, as "Replace pairing…" does.
  f.helper.setStatus(JSONObject{{"paired", true}, {"running", true}});
  // Key_Enter is the key on the number pad and Key_Return, used above, the main one; the field
  // must take both.
  QTest::keyClick(code, Qt::Key_Enter);
  // Still the one request from before: Enter has only opened the question.
  EXPECT_EQ(f.helper.count("pair"), 1);
  ASSERT_TRUE(f.view().replaceConfirmation());
}

// The notice and the discovery sentence are in view when they change, wherever the form was scrolled (in a window
// of a 1366 × 768 screen at scale 2).
TEST(SettingsWindow, NoticesChangeInView) {
  // Each step scrolls away from a label, makes its text change and expects the form to scroll back
  // to it. The ASSERTs in between prove that the label really was out of view, as the next check
  // would otherwise pass without any scrolling.
  Fixture f;
  f.readyAndIdle();
  // Half of 1366 × 768 is 683 × 384, and a panel of 16 leaves 368.
  f.window->fitTo(QRect(0, 16, 683, 368));
  QScrollArea* scroll = f.window->scrollArea();
  QScrollBar* bar = scroll->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0) << "the form is taller than the window";
  // Pending events run first so that layout and scrolling have caught up. The label's rectangle is
  // then mapped into the viewport and must lie wholly inside it; a label cut off at the edge does
  // not count.
  const auto inView = [&](QWidget* label) {
    QApplication::processEvents();
    const QRect where(label->mapTo(scroll->viewport(), QPoint(0, 0)), label->size());
    return !label->isHidden() && scroll->viewport()->rect().contains(where);
  };
  auto* notice = f.element<QLabel>("notice");
  f.model->stop();
  EXPECT_TRUE(inView(notice));
  bar->setValue(0);
  ASSERT_FALSE(inView(notice)) << "scrolled away from it";
  // connect() refuses an origin that is not HTTPS and says so in the notice, which changes the
  // text while the form is still scrolled to the top.
  f.model->setBridgeOrigin("http://insecure.test");
  f.model->connect();
  EXPECT_TRUE(inView(notice)) << bar->value();

  f.model->setBridgeOrigin("https://bridge.example");
  auto* discovery = f.element<QLabel>("discoveryMessage");
  // The discovery sentence belongs to the Connection group near the top, so here the far end of
  // the form is the place from which it cannot be seen.
  bar->setValue(bar->maximum());
  ASSERT_FALSE(inView(discovery)) << "scrolled away from it";
  f.model->findRoonServer();
  EXPECT_TRUE(inView(discovery));
  bar->setValue(bar->maximum());
  // The sentence changes a second time when the reply comes, possibly long after the click, and
  // must be brought into view again.
  f.helper.answer("discoverRoon", JSONObject{{"ok", false}, {"code", "roon_not_found"}});
  EXPECT_TRUE(inView(discovery));
  EXPECT_EQ(discovery->text().toStdString(),
            "No Roon Server found. Check that it is running on the same network, then try Find Roon Server again. "
            "You can also enter its host:port above.");
}

TEST(SettingsView, HeaderGroupsAndFooterInOrder) {
  Fixture f;
  f.readyAndIdle();
  f.model->pair(false);  // nothing typed: no notice
  expectTexts(texts(&f.view()),
              {"KestrelBox Companion", "Your music. A little closer.", "group Connection", "group Pair with KestrelBox",
               "group " + word(Text::musicGroup), "group " + word(Text::localGroup), word(Text::betaFooter)});
  f.model->stop();
  // Index 6 held the footer in the list above. The notice now takes that place, directly after the
  // four groups.
  EXPECT_EQ(texts(&f.view()).at(6).toStdString(), "Connector paused. Reconnect to resume.");
}

TEST(SettingsView, EachGroupsElementsInOrderWithTheirTexts) {
  Fixture f;
  f.readyAndIdle();
  // Switching the source on changes the configuration, and the answer below lets the model come to
  // rest again.
  f.model->setAppleMusicEnabled(true);
  f.helper.answer("configure", JSONObject{{"ok", true}});
  // Chosen so that the optional lines of the Connection group have something to show: pairing,
  // running, cloud state and scrobbling each depend on one of these entries.
  f.helper.setStatus(JSONObject{
      {"paired", true},
      {"running", true},
      {"cloud", JSONObject{{"state", "paused"}, {"code", "legal_acceptance_required"}}},
      {"scrobbling", JSONObject{{"enabled", true}, {"pending", 2}}},
  });
  f.model->findRoonServer();
  // The search is left unanswered on purpose, because the indicator and its sentence in the list
  // below are there only while it runs.
  ASSERT_EQ(f.model->roonDiscovery(), model::RoonDiscoveryState::searching);

  expectTexts(
      texts(f.element("Connection")),
      {"Local helper ready", "Local helper: ready", word(Text::waitingForPlayer), "Scrobbling to Last.fm · 2 pending",
       "Cloud: paired", "Cloud uploads paused. Open KestrelBox to accept updated terms, then check the connection.",
       "Check connection", "Connector: running", "[KestrelBox HTTPS origin]", "Connect Roon",
       "[Roon host:port (optional; blank discovers on LAN)]", "Find Roon Server", "Finding Roon Server",
       "Searching your local network for a Roon Server…", "Save & connect", "Reconnect", "Open KestrelBox"});
  expectTexts(texts(f.element("Pair with KestrelBox")),
              {word(Text::pairingHelp), "[One-use pairing code]", "Pair", "Replace pairing…", "Reset Roon…"});
  // The permission button only where the OS asks permission to read the player.
  QStringList music = {word(Text::shareMusic), word(Text::musicDescription), word(Text::waitingForPlayer)};
  // The expected list is built from the same platform switch as the view, so the test holds on
  // systems with and without such a permission.
  if (platform::shows(Text::allowMusicAccess)) music << word(Text::allowMusicAccess);
  music << word(Text::copyDiagnostics) << word(Text::musicHint);
  expectTexts(texts(f.element(word(Text::musicGroup))), music);
  expectTexts(texts(f.element(word(Text::localGroup))), {"Start at login", word(Text::loginFooter)});
  // "&" is shown as typed, not taken as a mnemonic.
  EXPECT_EQ(f.button("Save & connect")->text().toStdString(), "Save && connect");
}

// What one element should be: shown, and if shown, enabled.
struct Expect {
  // The object name by which Fixture::element finds the widget.
  QString element;
  bool shown;
  // Compared only for shown elements, so entries for hidden ones leave it at its default.
  bool enabled = true;
};

// One situation: `arrange` brings a new fixture into it, and each entry of `expect` is then
// checked. Elements not listed are not checked.
struct RuleCase {
  const char* name;
  std::function<void(Fixture&)> arrange;
  std::vector<Expect> expect;
};

// A table of situations, each run on its own fixture so that none inherits state from another. A
// case whose `arrange` does not make the connector ready runs with it not ready.
TEST(SettingsView, VisibilityAndEnablementRules) {
  const JSONObject legal{{"cloud", JSONObject{{"code", "legal_acceptance_required"}}}};
  const std::vector<RuleCase> cases = {
      {"before the connector is ready",
       [](Fixture&) {},
       {{"Find Roon Server", true, false},
        {"Finding Roon Server", false},
        {"Save & connect", true, false},
        {"Reconnect", true, true},
        {"Open KestrelBox", true, true},
        {"Pair", true, false},
        {"Reset Roon…", true, false},
        {"Connect Roon", true, true},
        {"cloudPairing", false},
        {"connector", false},
        {"cloudState", false},
        {"Check connection", false}}},
      {"ready and idle",
       [](Fixture& f) { f.readyAndIdle(); },
       {{"Find Roon Server", true, true},
        {"Finding Roon Server", false},
        {"Save & connect", true, true},
        {"Reset Roon…", true, true},
        {"Pair", true, false},
        {"Replace pairing…", true, false}}},
      {"Roon off hides the host, the search row and its sentence",
       [](Fixture& f) {
         // A host is stored first, so the field is seen to vanish because of the switch and not
         // because it is empty.
         f.model->setRoonHost("core.local:9330");
         f.model->setRoonEnabled(false);
       },
       {{"Roon host:port (optional; blank discovers on LAN)", false},
        {"Find Roon Server", false},
        {"Finding Roon Server", false},
        {"discoveryMessage", false},
        {"Connect Roon", true, true}}},
      {"a discovery running disables the button and shows the indicator",
       [](Fixture& f) {
         f.helper.becomeReady();  // Roon on, no host: the model searches by itself
         // Only the configure is answered; the search stays open and so keeps the indicator
         // visible.
         f.helper.answer("configure", JSONObject{{"ok", true}});
       },
       {{"Find Roon Server", true, false}, {"Finding Roon Server", true}, {"discoveryMessage", true}}},
      {"a code of spaces enables Pair and Replace",
       [](Fixture& f) {
         f.readyAndIdle();
         // Just an empty field disables the buttons. Spaces count as input here, although the code
         // is trimmed when it is sent.
         f.model->setPairingCode("   ");
       },
       {{"Pair", true, true}, {"Replace pairing…", true, true}}},
      {"a code while the connector is not ready",
       [](Fixture& f) { f.model->setPairingCode("ABC-123"); },
       {{"Pair", true, false}, {"Replace pairing…", true, false}}},
      {"busy with a configure",
       [](Fixture& f) {
         f.readyAndIdle();
         f.model->setPairingCode("ABC-123");
         // The configure this sends is never answered, which holds the model in its busy state.
         // Reconnect and the Roon search must stay usable meanwhile.
         f.model->connect();
         ASSERT_TRUE(f.model->busy());
       },
       {{"Save & connect", true, false},
        {"Pair", true, false},
        {"Replace pairing…", true, false},
        {"Reset Roon…", true, false},
        {"Connect Roon", true, false},
        {word(Text::shareMusic), true, false},
        {"Reconnect", true, true},
        {"Find Roon Server", true, true}}},
      {"Check connection for legal_acceptance_required",
       [legal](Fixture& f) { f.helper.setStatus(legal); },
       {{"Check connection", true, true}, {"cloudState", true}}},
      {"no Check connection for authorization_invalid",
       [](Fixture& f) {
         f.helper.setStatus({{"cloud", JSONObject{{"code", "authorization_invalid"}}}});
       },
       {{"Check connection", false}, {"cloudState", true}}},
      {"no Check connection for a code that is not text",
       [](Fixture& f) {
         // A number cannot be read as text, so the code counts as absent and, unlike in the case
         // above, the state line is hidden too.
         f.helper.setStatus({{"cloud", JSONObject{{"code", 7}}}});
       },
       {{"Check connection", false}, {"cloudState", false}}},
      {"pairing and running shown only as booleans",
       [](Fixture& f) {
         // The string "yes" is no boolean, so the pairing line is hidden. false is one, so the
         // connector line is shown: what counts is the type, not the value.
         f.helper.setStatus({{"paired", "yes"}, {"running", false}});
       },
       {{"cloudPairing", false}, {"connector", true}}},
      {"the music source off hides the music lines and scrobbling",
       [](Fixture& f) {
         // The status reports scrobbling, yet the line stays hidden while the source is off. The
         // next case is the counterpart: source on, line shown without a status.
         f.helper.setStatus({{"scrobbling", JSONObject{{"enabled", true}}}});
       },
       {{"connectionMusicState", false},
        {"scrobbling", false},
        {"musicState", false},
        {word(Text::copyDiagnostics), false},
        {"musicHint", false}}},
      {"the music source on shows them",
       [](Fixture& f) { f.model->setAppleMusicEnabled(true); },
       {{"connectionMusicState", true},
        {"scrobbling", true},
        {"musicState", true},
        {word(Text::copyDiagnostics), true, true},
        {"musicHint", true}}},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.arrange(f);
    for (const Expect& e : c.expect) {
      SCOPED_TRACE(e.element.toStdString());
      QWidget* widget = f.element(e.element);
      // element() has already recorded the failure; the remaining elements are still worth
      // checking.
      if (!widget) continue;
      // The find row is hidden as a whole.
      const bool shown = !widget->isHidden() && !widget->parentWidget()->isHidden();
      EXPECT_EQ(shown, e.shown);
      if (e.shown) {
        EXPECT_EQ(widget->isEnabled(), e.enabled);
      }
    }
  }
}

TEST(SettingsView, NoPermissionButtonWhereTheOSAsksNone) {
  Fixture f;
  // The source has to be on, since the lines of the music group are hidden without it and the
  // search below would prove little.
  f.model->setAppleMusicEnabled(true);
  if (platform::shows(Text::allowMusicAccess)) {
    auto* allow = f.view().findChild<QPushButton*>(word(Text::allowMusicAccess));
    ASSERT_NE(allow, nullptr);
    EXPECT_FALSE(allow->isHidden());
    return;
  }
  // Nothing offers it, under any name.
  for (QAbstractButton* b : f.view().findChildren<QAbstractButton*>())
    EXPECT_FALSE(b->accessibleName().startsWith("Allow")) << b->accessibleName().toStdString();
}

// The connector is not ready here, so the first click leaves no configure waiting. With one open
// the model would be busy and the switch disabled, and the second click would have no effect.
TEST(SettingsView, RoonOffKeepsTheStoredHost) {
  Fixture f;
  f.model->setRoonHost("core.local:9330");
  clickSwitch(f.element<QCheckBox>("Connect Roon"));
  EXPECT_FALSE(f.model->roonEnabled());
  // Switching off hides the field but must not clear what it held, so that switching on again
  // brings back the same host.
  EXPECT_EQ(f.model->roonHost().toStdString(), "core.local:9330");
  EXPECT_EQ(f.preferences.boolean("roonEnabled"), std::optional<bool>(false));
  clickSwitch(f.element<QCheckBox>("Connect Roon"));
  EXPECT_TRUE(f.model->roonEnabled());
  EXPECT_EQ(f.element<QLineEdit>("Roon host:port (optional; blank discovers on LAN)")->text().toStdString(),
            "core.local:9330");
}

TEST(SettingsView, FieldsFollowTheModelBothWays) {
  Fixture f;
  f.readyAndIdle();
  auto* origin = f.element<QLineEdit>("KestrelBox HTTPS origin");
  EXPECT_EQ(origin->text(), f.model->bridgeOrigin());
  // The field already holds the stored origin, and keyClicks adds to the text instead of replacing
  // it.
  origin->clear();
  QTest::keyClicks(origin, "https://example.test");
  EXPECT_EQ(f.model->bridgeOrigin().toStdString(), "https://example.test");

  // The other direction: a change made in the model must reach the field without any typing.
  f.model->setRoonHost("10.0.0.2:9330");
  EXPECT_EQ(f.element<QLineEdit>("Roon host:port (optional; blank discovers on LAN)")->text().toStdString(),
            "10.0.0.2:9330");

  auto* code = f.element<QLineEdit>("One-use pairing code");
  QTest::keyClicks(code, "  AB-12 ");
  ASSERT_TRUE(f.button("Pair")->isEnabled());
  QTest::mouseClick(f.button("Pair"), Qt::LeftButton);
  ASSERT_EQ(f.helper.count("pair"), 1);
  // The field held "  AB-12 ", so the spaces around the code are removed on the way to the
  // request.
  EXPECT_EQ(f.helper.requests.back().payload.value("code").string().value_or("").toStdString(), "AB-12");
  EXPECT_EQ(f.helper.requests.back().payload.value("replace").boolean(), std::optional<bool>(false));
  // The model clears the code once sent; the field follows.
  EXPECT_TRUE(code->text().isEmpty());
  EXPECT_FALSE(f.button("Pair")->isEnabled());
}

TEST(SettingsView, LiveUpdatesFromTheSupervisorAndTheModel) {
  Fixture f;
  auto* message = f.element<QLabel>("helperMessage");
  auto* helperLine = f.element<QLabel>("localHelper");
  // What a new view shows before the connector has reported anything.
  EXPECT_EQ(message->text().toStdString(), "Starting companion…");
  EXPECT_EQ(helperLine->text().toStdString(), "Local helper: unavailable");
  f.readyAndIdle();
  EXPECT_EQ(message->text().toStdString(), "Local helper ready");
  // The accessible name has to change along with the text, or a screen reader would go on
  // announcing the old state.
  EXPECT_EQ(message->accessibleName().toStdString(), "Local helper ready");
  EXPECT_EQ(helperLine->text().toStdString(), "Local helper: ready");
  EXPECT_EQ(f.element<QLabel>("discoveryMessage")->text(), word(Text::discoveryFound));
  // The supervisor's sentence is shown word for word; the view does not derive it from the ready
  // state.
  f.helper.setMessage("Connector stopped. Reconnecting…");
  EXPECT_EQ(message->text().toStdString(), "Connector stopped. Reconnecting…");
  f.helper.setStatus({{"paired", false}, {"running", true}});
  EXPECT_EQ(f.element<QLabel>("cloudPairing")->text().toStdString(), "Cloud: not paired");
  EXPECT_EQ(f.element<QLabel>("connector")->text().toStdString(), "Connector: running");

  auto* notice = f.element<QLabel>("notice");
  EXPECT_TRUE(notice->isHidden());
  f.model->setBridgeOrigin("http://insecure.test");
  // The refusal is decided locally from the origin, so no answer from the helper is needed for the
  // notice to appear.
  f.model->connect();
  EXPECT_FALSE(notice->isHidden());
  EXPECT_EQ(notice->text().toStdString(), "Enter an HTTPS origin without a path, credentials, or query.");
}

TEST(SettingsView, ButtonsCallTheirOperations) {
  Fixture f;
  f.readyAndIdle();
  QTest::mouseClick(f.button("Reconnect"), Qt::LeftButton);
  EXPECT_EQ(f.helper.reconnects, 1);

  // Start-up has already sent a configure and a discoverRoon, so the checks compare with the count
  // before the click and not with 1.
  const int configures = f.helper.count("configure");
  QTest::mouseClick(f.button("Save & connect"), Qt::LeftButton);
  EXPECT_EQ(f.helper.count("configure"), configures + 1);
  // Answered so that this request is not still open during the steps that follow.
  f.helper.answer("configure", JSONObject{{"ok", false}});

  const int searches = f.helper.count("discoverRoon");
  QTest::mouseClick(f.button("Find Roon Server"), Qt::LeftButton);
  EXPECT_EQ(f.helper.count("discoverRoon"), searches + 1);

  // "Check connection" is hidden unless the cloud reports this code, so the status has to come
  // before the click.
  f.helper.setStatus({{"cloud", JSONObject{{"code", "legal_acceptance_required"}}}});
  const int refreshes = f.helper.refreshes;
  QTest::mouseClick(f.button("Check connection"), Qt::LeftButton);
  ASSERT_EQ(f.helper.count("retryCloud"), 1);
  EXPECT_TRUE(f.helper.requests.back().payload.isEmpty());
  // Whatever the reply, even none, the status is read again.
  f.helper.answer("retryCloud", std::nullopt);
  EXPECT_EQ(f.helper.refreshes, refreshes + 1);
}

// An empty second value means that nothing may be opened. The connector is never made ready: the
// button works without it and depends on the origin alone.
TEST(SettingsView, OpenKestrelBoxOpensOnlyAValidOrigin) {
  const std::vector<std::pair<QString, QString>> cases = {
      {"https://kestrelbox.example", "https://kestrelbox.example"},
      {"http://kestrelbox.example", ""},
      {"https://kestrelbox.example/path", ""},
      {"not a url", ""},
  };
  for (const auto& [origin, opened] : cases) {
    SCOPED_TRACE(origin.toStdString());
    Fixture f;
    f.model->setBridgeOrigin(origin);
    QTest::mouseClick(f.button("Open KestrelBox"), Qt::LeftButton);
    if (opened.isEmpty()) {
      EXPECT_TRUE(f.opened.empty());
    } else {
      ASSERT_EQ(f.opened.size(), 1u);
      EXPECT_EQ(f.opened[0].toString().toStdString(), opened.toStdString());
    }
  }
}

// The wording and effect of one confirmation: `opener` is the button that brings it up, `title`
// the main text of the box, `message` the smaller text below it and `action` the label of its
// destructive button.
struct ConfirmationCase {
  const char* opener;
  const char* title;
  const char* message;
  const char* action;
  const char* request;  // sent on confirming
};

// The tests below run over both entries. Their texts use typographic apostrophes and ellipses,
// which have to match the view's exactly.
const ConfirmationCase kConfirmations[] = {
    {"Replace pairing…", "Replace this companion’s cloud pairing?",
     "The old pairing stays in place unless the new code succeeds. Enable sources for the new account afterward.",
     "Replace pairing", "pair"},
    {"Reset Roon…", "Reset Roon authorization?",
     "Approve the extension again in Roon afterward. Your cloud pairing is preserved.", "Reset", "resetRoon"},
};

// Makes both openers clickable, the replace button also needing a typed code, then clicks the one
// asked for. The click returns while the box is still open, so the caller can inspect and answer
// it. The result is null if no box came up.
QMessageBox* openConfirmation(Fixture& f, const ConfirmationCase& c) {
  f.readyAndIdle();
  f.model->setPairingCode("AB-12");
  QTest::mouseClick(f.button(c.opener), Qt::LeftButton);
  return f.view().confirmation();
}

TEST(SettingsView, ConfirmationsShowTheirTextsAndButtons) {
  for (const ConfirmationCase& c : kConfirmations) {
    SCOPED_TRACE(c.opener);
    Fixture f;
    QMessageBox* box = openConfirmation(f, c);
    ASSERT_NE(box, nullptr);
    // Just one of the two flags may be set, the one for the box that is open. The std::string
    // makes this compare characters and not pointers.
    EXPECT_EQ(f.view().replaceConfirmation(), std::string(c.request) == "pair");
    EXPECT_EQ(f.view().resetConfirmation(), std::string(c.request) == "resetRoon");
    EXPECT_EQ(box->text().toStdString(), c.title);
    EXPECT_EQ(box->informativeText().toStdString(), c.message);
    const QList<QAbstractButton*> buttons = box->buttons();
    ASSERT_EQ(buttons.size(), 2);
    QStringList names;
    // Each label is paired with its role, so swapped roles would be noticed, and both lists are
    // sorted because the order of the buttons depends on the platform's style.
    for (QAbstractButton* b : buttons) names << b->accessibleName() + ":" + QString::number(box->buttonRole(b));
    names.sort();
    QStringList expected = {"Cancel:" + QString::number(QMessageBox::RejectRole),
                            QString(c.action) + ":" + QString::number(QMessageBox::DestructiveRole)};
    expected.sort();
    EXPECT_EQ(names, expected);
    // Escape and the default key lead to the same button, so pressing either without reading
    // cannot confirm.
    EXPECT_EQ(box->escapeButton(), box->defaultButton());
    box->escapeButton()->click();
  }
}

// Each confirmation is opened twice, on separate fixtures: the first block dismisses it and
// compares everything with the state before, the second confirms and expects the one request.
TEST(SettingsView, CancelChangesNothingAndConfirmingActs) {
  for (const ConfirmationCase& c : kConfirmations) {
    SCOPED_TRACE(c.opener);
    {
      Fixture f;
      QMessageBox* box = openConfirmation(f, c);
      ASSERT_NE(box, nullptr);
      // Taken after the box is open, so the start-up requests are part of the baseline and any
      // later one shows.
      const size_t before = f.helper.requests.size();
      const QString notice = f.model->notice();
      box->escapeButton()->click();
      EXPECT_EQ(f.helper.requests.size(), before);
      EXPECT_EQ(f.model->pairingCode().toStdString(), "AB-12");
      EXPECT_EQ(f.model->notice(), notice);
      EXPECT_FALSE(f.model->busy());
      EXPECT_FALSE(f.view().replaceConfirmation());
      EXPECT_FALSE(f.view().resetConfirmation());
      EXPECT_EQ(f.view().confirmation(), nullptr);
    }
    {
      Fixture f;
      QMessageBox* box = openConfirmation(f, c);
      ASSERT_NE(box, nullptr);
      QAbstractButton* confirm = nullptr;
      for (QAbstractButton* b : box->buttons())
        if (box->buttonRole(b) == QMessageBox::DestructiveRole) confirm = b;
      // The button is looked up by its destructive role; without one there is nothing to confirm
      // with, and the test must stop.
      ASSERT_NE(confirm, nullptr);
      confirm->click();
      ASSERT_EQ(f.helper.count(c.request), 1);
      if (std::string(c.request) == "pair") {
        // The counterpart of the plain Pair button, which sends false.
        EXPECT_EQ(f.helper.requests.back().payload.value("replace").boolean(), std::optional<bool>(true));
      }
      EXPECT_EQ(f.view().confirmation(), nullptr);
    }
  }
}

// The switch has to show what the service reports and not what was clicked. The click turns the
// box on in each case, and where approval is missing or the change is refused the view must turn
// it off again.
TEST(SettingsView, StartAtLoginFollowsTheService) {
  struct Case {
    const char* name;
    FakeLoginItems::Mode mode;
    bool checked;
    // An empty text also means that the label stays hidden.
    QString notice;
  };
  const Case cases[] = {
      {"registered", FakeLoginItems::Mode::works, true, ""},
      // Empty where the OS never asks for approval.
      {"approval needed", FakeLoginItems::Mode::requiresApproval, false, word(Text::loginApproval)},
      // The folder the entry lives in, where a macOS build names the app's place.
      {"refused", FakeLoginItems::Mode::fails, false, platform::loginChangeFailed("/home/ann/.config/autostart")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.mode);
    auto* toggle = f.element<QCheckBox>("Start at login");
    auto* notice = f.element<QLabel>("loginNotice");
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_TRUE(notice->isHidden());
    clickSwitch(toggle);
    // Counts attempts, including refused ones: one click may lead to just one, even though the
    // view then sets the switch back.
    EXPECT_EQ(f.login.changes, 1);
    EXPECT_EQ(toggle->isChecked(), c.checked);
    EXPECT_EQ(f.view().loginEnabled(), c.checked);
    EXPECT_EQ(f.view().loginNotice(), c.notice);
    EXPECT_EQ(notice->isHidden(), c.notice.isEmpty());
    if (!notice->isHidden()) {
      EXPECT_EQ(notice->text(), c.notice);
    }
  }
}

TEST(SettingsView, TheLoginNoticeOutlivesTheWindow) {
  // The window is deleted when closed; its owner keeps the notice and hands it to the next one.
  const QString refused = platform::loginChangeFailed("/home/ann/.config/autostart");
  Fixture f(FakeLoginItems::Mode::fails);
  // The spy must be listening before the click, as the signal is sent while the click is handled.
  QSignalSpy changed(&f.view(), &SettingsView::loginNoticeChanged);
  clickSwitch(f.element<QCheckBox>("Start at login"));
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.at(0).at(0).toString(), refused);
  // The text travels only through the signal and this last argument; the new view has made no
  // change of its own that could have produced it.
  SettingsView next(*f.model, f.helper, f.login, {}, changed.at(0).at(0).toString());
  auto* label = next.findChild<QLabel*>("loginNotice");
  ASSERT_NE(label, nullptr);
  EXPECT_FALSE(label->isHidden());
  EXPECT_EQ(label->text(), refused);
}

TEST(SettingsView, StartAtLoginWritesAndRemovesTheAutostartEntry) {
  QTemporaryDir home;
  const QString path = home.path() + "/autostart/KestrelBoxCompanion.desktop";
  AutostartEntry entry(path, "/usr/bin/KestrelBoxCompanion");
  // These locals are destroyed in reverse order, so the views go before the model and the model
  // before the fakes it works with.
  FakeHelper helper;
  FakeMusic music;
  FakePreferences preferences;
  FakeClipboard clipboard;
  CompanionModel model(helper, music, preferences, clipboard);
  SettingsView view(model, helper, entry);
  auto* toggle = view.findChild<QCheckBox*>("Start at login");
  ASSERT_NE(toggle, nullptr);
  clickSwitch(toggle);
  EXPECT_TRUE(toggle->isChecked());
  EXPECT_TRUE(QFileInfo::exists(path));
  // A new view reads the state from the entry.
  SettingsView again(model, helper, entry);
  EXPECT_TRUE(again.findChild<QCheckBox*>("Start at login")->isChecked());
  clickSwitch(toggle);
  EXPECT_FALSE(toggle->isChecked());
  EXPECT_FALSE(QFileInfo::exists(path));
}

// How a user flips a switch: assistive technology's "Toggle" action (which sends only `toggled`), the space
// key on the focused box, or a click.
enum class Input { toggleAction, space, click };

// Performs the chosen input and nothing more; the caller checks the result. An ASSERT that fails
// here ends only this function, so the caller's own checks still run.
void flip(QCheckBox* box, Input input) {
  switch (input) {
    case Input::toggleAction: {
      QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(box);
      ASSERT_NE(accessible, nullptr);
      ASSERT_NE(accessible->actionInterface(), nullptr);
      // Checked first so that a missing action is reported as such and not merely as a switch that
      // did not move.
      ASSERT_TRUE(accessible->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));
      accessible->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
      break;
    }
    case Input::space:
      // A widget gets the keyboard focus only inside the active window, so the order is activate,
      // focus, then press the key.
      QApplication::setActiveWindow(box->window());
      box->setFocus();
      ASSERT_TRUE(box->hasFocus());
      QTest::keyClick(box, Qt::Key_Space);
      break;
    case Input::click:
      clickSwitch(box);
      break;
  }
}

// A window on a ready, idle model whose login item is a real autostart entry in a scratch directory.
struct SwitchFixture {
  // `entry` is built from `home`, which works because `home` is declared first: members are
  // initialised in the order of declaration.
  SwitchFixture() : entry(home.path() + "/autostart/KestrelBoxCompanion.desktop", "/usr/bin/KestrelBoxCompanion") {
    model = std::make_unique<CompanionModel>(helper, music, preferences, clipboard);
    window = std::make_unique<SettingsWindow>(*model, helper, entry);
    window->show();
    helper.becomeReady();
    // Leaves the model idle. The switches are disabled while a configure is open, and a flip would
    // then do nothing.
    settle();
  }
  ~SwitchFixture() {
    window.reset();
    model.reset();
  }
  // Answers every open request, as a connector that accepts everything would.
  void settle() {
    // answer() returns true if such a request was waiting. At most one is answered per round, and
    // the loop starts over because an answer can bring on a further request; it ends when none of
    // the three kinds is open.
    while (helper.answer("discoverRoon", JSONObject{{"ok", true}, {"data", JSONObject{{"found", true}}}}) ||
           helper.answer("configure", JSONObject{{"ok", true}}) || helper.answer("start", JSONObject{{"ok", true}})) {
    }
  }
  QCheckBox* box(const QString& title) const { return window->view()->findChild<QCheckBox*>(title); }
  // The last "configure" payload's value of `key`, if one was sent since `before` requests.
  std::optional<bool> configured(size_t before, const QString& key) const {
    // Goes from the newest request back to index `before`: with 5 requests and before = 3 it looks
    // at indexes 4 and 3. Using i - 1 keeps the unsigned counter from running below zero.
    for (size_t i = helper.requests.size(); i > before; --i)
      if (helper.requests[i - 1].type == "configure") return helper.requests[i - 1].payload.value(key).boolean();
    // No configure was sent. The result is also empty if the newest one lacks a boolean under
    // `key`, so comparing with a definite value catches both.
    return std::nullopt;
  }

  QTemporaryDir home;
  AutostartEntry entry;
  FakeHelper helper;
  FakeMusic music;
  FakePreferences preferences;
  FakeClipboard clipboard;
  std::unique_ptr<CompanionModel> model;
  std::unique_ptr<SettingsWindow> window;
};

// Three inputs on three switches make nine rounds, each on a new fixture and each flipping the
// switch away from its initial state and back. An input that moves the box without reaching the
// model would fail in `follows`.
TEST(SettingsSwitches, EveryInputActsOnEverySwitch) {
  struct Switch {
    QString title;
    // Checks what must follow the switch being at `on`; `before` is the request count before the flip.
    std::function<void(SwitchFixture&, size_t before, bool on)> follows;
  };
  // Builds the check for a switch that is part of the configuration. The key is captured by value
  // because the returned function outlives the parameter.
  const auto configures = [](const QString& key) {
    return [key](SwitchFixture& f, size_t before, bool on) {
      EXPECT_EQ(f.configured(before, key), std::optional<bool>(on)) << "the configure payload";
      EXPECT_EQ(f.preferences.boolean(key), std::optional<bool>(on)) << "the preference";
    };
  };
  const Switch switches[] = {
      {"Connect Roon", configures("roonEnabled")},
      {word(Text::shareMusic), configures("appleMusicEnabled")},
      {"Start at login",
       [](SwitchFixture& f, size_t, bool on) {
         // This switch acts on a file and not on the connector, so the request count is of no use
         // here: the entry must exist just when the switch is on.
         EXPECT_EQ(QFileInfo::exists(f.home.path() + "/autostart/KestrelBoxCompanion.desktop"), on)
             << "the autostart entry";
         EXPECT_EQ(f.window->view()->loginEnabled(), on);
       }},
  };
  const std::pair<Input, const char*> inputs[] = {
      {Input::toggleAction, "accessibility Toggle"}, {Input::space, "space key"}, {Input::click, "mouse click"}};
  for (const auto& [input, inputName] : inputs) {
    for (const Switch& sw : switches) {
      SCOPED_TRACE(std::string(inputName) + " on " + sw.title.toStdString());
      SwitchFixture f;
      QCheckBox* box = f.box(sw.title);
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->accessibleName(), sw.title);
      ASSERT_TRUE(box->isEnabled());
      const bool initial = box->isChecked();
      // Starting from the opposite state covers both directions, whether a switch is on at first,
      // like the one for Roon, or off, like the one for sharing music.
      for (const bool on : {!initial, initial}) {
        const size_t before = f.helper.requests.size();
        flip(box, input);
        EXPECT_EQ(box->isChecked(), on) << "the switch shows the state";
        sw.follows(f, before, on);
        // The flip may have sent a configure, which keeps the model busy and the switches
        // disabled. It must be answered before the second flip.
        f.settle();
      }
    }
  }
}

// A switch set by the view must not look like one flipped by the user: a `toggled` signal sent
// during a refresh would be taken as input and written back to the model.
TEST(SettingsSwitches, ARefreshSendsNothing) {
  SwitchFixture f;
  QCheckBox* roon = f.box("Connect Roon");
  QCheckBox* share = f.box(word(Text::shareMusic));
  QSignalSpy roonToggled(roon, &QCheckBox::toggled);
  QSignalSpy shareToggled(share, &QCheckBox::toggled);
  const size_t before = f.helper.requests.size();

  // The model changes without the window; the window follows without a signal of its own.
  f.helper.setReady(false);
  // With the connector not ready, the model's own changes send nothing either, so the request
  // count has to stay the same.
  f.model->setRoonEnabled(false);
  f.model->setAppleMusicEnabled(true);
  EXPECT_FALSE(roon->isChecked());
  EXPECT_TRUE(share->isChecked());
  f.window->view()->refresh();
  EXPECT_EQ(roonToggled.count(), 0);
  EXPECT_EQ(shareToggled.count(), 0);
  EXPECT_EQ(f.helper.requests.size(), before);

  // A window built while the entry exists shows the switch on without writing the entry again.
  QFile::remove(f.home.path() + "/autostart/KestrelBoxCompanion.desktop");
  QString error;
  ASSERT_TRUE(f.entry.registerItem(&error)) << error.toStdString();
  // The file's time stamp tells whether it was written again, which its contents would not, since
  // a second registration would write the same text.
  const QDateTime written = QFileInfo(f.home.path() + "/autostart/KestrelBoxCompanion.desktop").lastModified();
  SettingsWindow again(*f.model, f.helper, f.entry);
  EXPECT_TRUE(again.view()->findChild<QCheckBox*>("Start at login")->isChecked());
  again.view()->refresh();
  EXPECT_EQ(QFileInfo(f.home.path() + "/autostart/KestrelBoxCompanion.desktop").lastModified(), written);
}

// Searches hidden widgets as well, so elements that the current state does not show are held to
// the rule too.
TEST(SettingsView, EveryControlCarriesItsTitleAsItsAccessibleName) {
  Fixture f;
  f.readyAndIdle();
  f.model->setAppleMusicEnabled(true);
  int controls = 0;
  for (QAbstractButton* b : f.view().findChildren<QAbstractButton*>()) {
    ++controls;
    // The text doubles an ampersand so that Qt does not take it as a mnemonic. A screen reader
    // should get the single one, so the doubling is undone before comparing.
    EXPECT_EQ(b->accessibleName(), QString(b->text()).replace("&&", "&"));
  }
  for (QLineEdit* e : f.view().findChildren<QLineEdit*>()) {
    ++controls;
    // A field has no caption of its own; its placeholder serves as its title.
    EXPECT_EQ(e->accessibleName(), e->placeholderText());
  }
  for (QGroupBox* g : f.view().findChildren<QGroupBox*>()) {
    ++controls;
    EXPECT_EQ(g->accessibleName(), QString(g->title()).replace("&&", "&"));
  }
  for (QLabel* l : f.view().findChildren<QLabel*>()) {
    if (!l->text().isEmpty()) {
      EXPECT_EQ(l->accessibleName(), l->text());
    }
  }
  // The loops would pass without checking anything if they found no children, so a minimum number
  // of controls is required.
  EXPECT_GT(controls, 15) << "the view was searched";
}

// The alert is built and read but never shown, so nothing has to answer it.
TEST(StartupAlert, TellsWhyTheCompanionEndsAndWhere) {
  const std::unique_ptr<QMessageBox> alert = privateSettingsAlert("/home/ann/.config/KestrelBoxCompanion");
  EXPECT_EQ(alert->text().toStdString(), "KestrelBox could not open its private settings.");
  EXPECT_EQ(alert->informativeText(), platform::privateDirectoryAccess("/home/ann/.config/KestrelBoxCompanion"));
  // A platform text that speaks of "Application Support" names the place itself; any other has to
  // contain the directory passed in.
  if (!platform::text(Text::privateDirectoryAccess).contains("Application Support")) {
    EXPECT_TRUE(alert->informativeText().contains("/home/ann/.config/KestrelBoxCompanion"));
  }
}

}  // namespace
}  // namespace kb::app::settings
