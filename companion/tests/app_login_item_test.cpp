/*
 * Exercises AutostartEntry on real files in temporary directories: registering writes a desktop
 * entry, unregistering removes it, and the status is read from whatever file is on disk. The
 * helpers plant or read such files directly, so the tests can also start from entries that
 * registerItem did not write. The later tests cover how the program's path is quoted, which paths
 * are refused, and where the default file lies.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "platform/login_item.h"

namespace kb::app {

using platform::AutostartEntry;
using platform::LoginItemService;

namespace {

// A file that cannot be opened reads as empty, so a check that some text is absent needs another
// check that the file is there.
QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates the parent folders first. The ASSERT ends only this helper, not the test that called it.
void write(const QString& path, const QByteArray& text) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(text);
}

TEST(AutostartEntry, RegisterWritesTheEntryAndUnregisterRemovesIt) {
  QTemporaryDir home;
  const QString path = home.path() + "/config/autostart/KestrelBoxCompanion.desktop";
  AutostartEntry entry(path, "/opt/kb/bin/KestrelBoxCompanion");
  QString error;
  EXPECT_EQ(entry.status(), LoginItemService::Status::notRegistered);

  ASSERT_TRUE(entry.registerItem(&error)) << error.toStdString();
  EXPECT_EQ(entry.status(), LoginItemService::Status::enabled);
  const QByteArray text = readAll(path);
  EXPECT_TRUE(text.startsWith("[Desktop Entry]\n"));
  EXPECT_TRUE(text.contains("\nType=Application\n"));
  EXPECT_TRUE(text.contains("\nExec=\"/opt/kb/bin/KestrelBoxCompanion\"\n"));

  // The error string is shared by the calls of this test; only the return value and the file tell
  // the outcome here.
  ASSERT_TRUE(entry.unregisterItem(&error));
  EXPECT_FALSE(QFileInfo::exists(path));
  EXPECT_EQ(entry.status(), LoginItemService::Status::notRegistered);
  // Removing what is not there is not a failure.
  EXPECT_TRUE(entry.unregisterItem(&error));
}

// The status comes from the file's text alone: "plain" starts another program (Exec=x) and still
// counts as enabled. Only a true Hidden key in the [Desktop Entry] group turns an entry off, with
// spaces around key and value ignored.
TEST(AutostartEntry, StatusOfEntriesFoundOnDisk) {
  struct Case {
    const char* name;
    QByteArray text;
    LoginItemService::Status status;
  };
  const std::vector<Case> cases = {
      {"plain", "[Desktop Entry]\nType=Application\nExec=x\n", LoginItemService::Status::enabled},
      {"hidden", "[Desktop Entry]\nType=Application\nHidden=true\n", LoginItemService::Status::notRegistered},
      {"hidden with spaces", "[Desktop Entry]\nHidden = true \n", LoginItemService::Status::notRegistered},
      {"hidden false", "[Desktop Entry]\nHidden=false\n", LoginItemService::Status::enabled},
      {"hidden in another group", "[Desktop Entry]\nExec=x\n[Desktop Action x]\nHidden=true\n",
       LoginItemService::Status::enabled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so no entry is left over from the one before.
    QTemporaryDir home;
    const QString path = home.path() + "/autostart/KestrelBoxCompanion.desktop";
    write(path, c.text);
    EXPECT_EQ(AutostartEntry(path, "/usr/bin/KestrelBoxCompanion").status(), c.status);
  }
}

TEST(AutostartEntry, RegisteringReplacesAHiddenEntry) {
  QTemporaryDir home;
  const QString path = home.path() + "/autostart/KestrelBoxCompanion.desktop";
  write(path, "[Desktop Entry]\nHidden=true\n");
  AutostartEntry entry(path, "/usr/bin/KestrelBoxCompanion");
  QString error;
  ASSERT_TRUE(entry.registerItem(&error));
  EXPECT_EQ(entry.status(), LoginItemService::Status::enabled);
  // The old text must be replaced, not added to: a leftover Hidden=true would still switch the
  // entry off.
  EXPECT_FALSE(readAll(path).contains("Hidden"));
}

// The two layers of escaping add up. A quote becomes \" for the quoting and \\" in the string
// value; a backslash becomes two and then four, as in back\\\\slash.
TEST(AutostartEntry, ExecLineQuotesThePath) {
  struct Case {
    QString executable;
    QString exec;  // empty: the path is refused
  };
  const std::vector<Case> cases = {
      {"/usr/bin/KestrelBoxCompanion", R"(Exec="/usr/bin/KestrelBoxCompanion")"},
      {"/home/a b/KestrelBoxCompanion", R"(Exec="/home/a b/KestrelBoxCompanion")"},
      // Inside quotes ", `, $ and \ take a backslash, which the string value doubles; % is doubled.
      {R"(/x/"q"/k)", R"(Exec="/x/\\"q\\"/k")"},
      {"/x/$HOME/`id`/k", R"(Exec="/x/\\$HOME/\\`id\\`/k")"},
      {R"(/x/back\slash)", R"(Exec="/x/back\\\\slash")"},
      // GLib drops "%%" inside quotes, so such a path would start nothing: refused.
      {"/x/100%/k", ""},
      {"relative/KestrelBoxCompanion", ""},
      {"/x/new\nline", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable.toStdString());
    const QString text = AutostartEntry::entryText(c.executable);
    // A refused path yields no text at all, not an entry without its Exec line.
    if (c.exec.isEmpty()) {
      EXPECT_TRUE(text.isEmpty());
      continue;
    }
    // The newlines on both sides make this match the whole line, so nothing may stand before or
    // after the quoted path.
    EXPECT_TRUE(text.contains("\n" + c.exec + "\n")) << text.toStdString();
  }
}

TEST(AutostartEntry, FailuresAreReported) {
  QTemporaryDir home;
  QString error;
  // The autostart folder cannot be created where a file stands.
  write(home.path() + "/autostart", "not a folder");
  AutostartEntry blocked(home.path() + "/autostart/KestrelBoxCompanion.desktop", "/usr/bin/KestrelBoxCompanion");
  EXPECT_FALSE(blocked.registerItem(&error));
  EXPECT_FALSE(error.isEmpty());
  // A failed registration must not leave the entry looking enabled.
  EXPECT_EQ(blocked.status(), LoginItemService::Status::notRegistered);

  // Paths an entry cannot start are refused with the reason.
  const std::vector<std::pair<QString, QString>> refused = {
      {"KestrelBoxCompanion", "is not absolute"},
      {"/opt/100%/KestrelBoxCompanion", "\"%\""},
      {"/opt/tab\there/KestrelBoxCompanion", "control character"},
  };
  for (const auto& [executable, reason] : refused) {
    SCOPED_TRACE(executable.toStdString());
    // Cleared so that the reason given for the previous path cannot satisfy the check for this
    // one.
    error.clear();
    AutostartEntry entry(home.path() + "/ok/KestrelBoxCompanion.desktop", executable);
    EXPECT_FALSE(entry.registerItem(&error));
    EXPECT_TRUE(error.contains(reason)) << error.toStdString();
    // The cases share this file name, which works because none of them may create it.
    EXPECT_FALSE(QFileInfo::exists(home.path() + "/ok/KestrelBoxCompanion.desktop"));
  }
}

// A relative XDG_CONFIG_HOME must be passed over in favour of .config under HOME, so HOME points
// to a scratch directory to make the expected path known.
TEST(AutostartEntry, ARelativeConfigHomeIsIgnored) {
  QTemporaryDir home;
  const QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
  qputenv("HOME", QFile::encodeName(home.path()));
  qputenv("XDG_CONFIG_HOME", "relative/config");
  const QString file = AutostartEntry::defaultFile();
  // The environment belongs to the whole process, so it is put back as soon as the path has been
  // computed, before other tests read it.
  qputenv("HOME", oldHome);
  qputenv("XDG_CONFIG_HOME", oldConfig);
  EXPECT_EQ(file.toStdString(), QString(home.path() + "/.config/autostart/KestrelBoxCompanion.desktop").toStdString());
}

}  // namespace
}  // namespace kb::app
