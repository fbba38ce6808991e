// The two sentence tables: every key once on each OS, each sentence byte for byte, and the build's choice.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "platform/texts.h"

namespace kb::platform {
namespace {

using Sentences = std::map<Text, std::string>;  // a missing key means "never shown"

// Turns a table into a map that can be compared with kLinux or kMacOS. An entry whose text is null
// is left out, so "never shown" becomes a missing key, while a text that is empty but not null
// would be kept as an empty sentence. If a key had two shown entries, the later one would
// overwrite the earlier, so repeats can't be seen here; EachTableHasOneEntryForEveryKey looks for
// those.
Sentences sentencesOf(std::span<const TextEntry> table) {
  Sentences out;
  for (const TextEntry& entry : table)
    if (!entry.text.isNull()) out[entry.key] = entry.text.toString().toStdString();
  return out;
}

// What a Linux desktop shows instead of the macOS facts.
const Sentences kLinux = {
    {Text::storageUnavailable, "The keyring or private storage is unavailable. Unlock your keyring and reconnect."},
    {Text::keyringMissing,
     "No keyring is running. Start your desktop\u2019s keyring (such as GNOME Keyring, KWallet or KeePassXC) and "
     "reconnect."},
    {Text::storageKeyMissing,
     "Your keyring holds no storage key for the saved settings in %1. Restore that keyring, or move the folder aside "
     "and pair again."},
    {Text::storageKeyDamaged,
     "The storage key in your keyring is damaged. Restore your keyring, or delete the item \u201cKestrelBox Companion "
     "storage key\u201d, move %1 aside and pair again."},
    {Text::privateDirectoryAccess, "Check access to %1. The companion will not use an insecure state directory."},
    {Text::waitingForPlayer, "Waiting for a media player"},
    {Text::playerSharingOff, "Media player sharing off"},
    {Text::playerStatePrefix, "Media player: "},
    {Text::musicGroup, "Media player \u00b7 beta"},
    {Text::shareMusic, "Share what\u2019s playing on this computer"},
    {Text::musicDescription,
     "Shows what your media player is playing in KestrelBox, read through MPRIS from players such as mpv, VLC, "
     "Rhythmbox or Audacious. KestrelBox lists it as Apple Music; favorites can\u2019t be written to these players. "
     "Optional Last.fm scrobbling is configured in KestrelBox Settings."},
    {Text::musicHint, "Pair this companion and enable Apple Music in KestrelBox Settings."},
    {Text::copyDiagnostics, "Copy player diagnostics"},
    {Text::diagnosticsCopied, "Player diagnostics copied. No song names, track IDs or account details are included."},
    {Text::diagnosticsUnavailable, "Player diagnostics unavailable"},
    {Text::localGroup, "On this computer"},
    {Text::loginFooter,
     "Off by default. Closing this window keeps the companion in your system tray. Choose Quit KestrelBox to stop "
     "it."},
    {Text::betaFooter, "Beta \u00b7 Linux"},
    {Text::pairingHelp,
     "Create a companion pairing code in KestrelBox Settings, enter it here, and choose Pair. Then enable your "
     "sources in KestrelBox. For Roon, also approve this computer in Roon \u2192 Settings \u2192 Extensions."},
    {Text::discoveryIdle,
     "Find a Roon Server on this computer\u2019s local network. Cloud pairing is not required to search."},
    {Text::discoveryFound,
     "Roon Server found. Discovery does not authorize the extension. Pair with KestrelBox below before this "
     "computer\u2019s extension appears in Roon."},
    {Text::discoveryNetworkDenied,
     "The system refused the search for a Roon Server. Allow KestrelBox to send to UDP port 9003 (firewall or "
     "sandbox), then try Find Roon Server again."},
    {Text::cloudWaiting, "Waiting for a cloud connection. Pending plays remain on this computer."},
    {Text::scrobblingWaiting, "Scrobbling is waiting for a connection. Pending plays remain on this computer."},
    {Text::loginChangeFailed, "Couldn\u2019t change Start at login. Check that %1 is writable, then try again."},
};

// The sentences as macOS shows them.
const Sentences kMacOS = {
    {Text::storageUnavailable, "Keychain or private storage is unavailable. Unlock your Mac and reconnect."},
    {Text::keyringMissing, "Keychain or private storage is unavailable. Unlock your Mac and reconnect."},
    {Text::storageKeyMissing, "Keychain or private storage is unavailable. Unlock your Mac and reconnect."},
    {Text::storageKeyDamaged, "Keychain or private storage is unavailable. Unlock your Mac and reconnect."},
    {Text::privateDirectoryAccess,
     "Check access to Application Support. The companion will not use an insecure state directory."},
    {Text::waitingForPlayer, "Waiting for Music"},
    {Text::playerSharingOff, "Apple Music sharing off"},
    {Text::playerStatePrefix, "Music: "},
    {Text::automationState, "Allow Music in System Settings \u2192 Privacy & Security \u2192 Automation."},
    {Text::musicAccessNotice, "Allow Music access in System Settings \u2192 Privacy & Security \u2192 Automation."},
    {Text::musicPermissionGranted, "Music permission granted."},
    {Text::allowMusicAccess, "Allow Music access\u2026"},
    {Text::musicGroup, "Apple Music \u00b7 beta"},
    {Text::shareMusic, "Share what\u2019s playing on this Mac"},
    {Text::musicDescription,
     "Shows playback from the Music app in KestrelBox. Supported library songs and captured Apple Music streams can "
     "be favorited there. Choose Apple Music, Last.fm, or Both as the heart destination in KestrelBox Settings. "
     "Optional Last.fm scrobbling is configured in KestrelBox Settings."},
    {Text::musicHint, "Pair this companion, allow Automation access, and enable Apple Music in KestrelBox Settings."},
    {Text::copyDiagnostics, "Copy Music diagnostics"},
    {Text::diagnosticsCopied, "Music diagnostics copied. No song names, track IDs or account details are included."},
    {Text::diagnosticsUnavailable, "Music diagnostics unavailable"},
    {Text::localGroup, "On this Mac"},
    {Text::loginFooter,
     "Off by default. Closing this window keeps the companion in your menu bar. Choose Quit KestrelBox to stop it."},
    {Text::betaFooter, "Beta \u00b7 macOS 14 or later"},
    {Text::pairingHelp,
     "Create a companion pairing code in KestrelBox Settings, enter it here, and choose Pair. Then enable your "
     "sources in KestrelBox. For Roon, also approve this Mac in Roon \u2192 Settings \u2192 Extensions."},
    {Text::discoveryIdle,
     "Find a Roon Server on this Mac\u2019s local network. Cloud pairing is not required to search."},
    {Text::discoveryFound,
     "Roon Server found. Discovery does not authorize the extension. Pair with KestrelBox below before this "
     "Mac\u2019s extension appears in Roon."},
    {Text::discoveryNetworkDenied,
     "Allow KestrelBox in System Settings \u2192 Privacy & Security \u2192 Local Network, then try Find Roon Server "
     "again."},
    {Text::cloudWaiting, "Waiting for a cloud connection. Pending plays remain on this Mac."},
    {Text::scrobblingWaiting, "Scrobbling is waiting for a connection. Pending plays remain on this Mac."},
    {Text::loginApproval, "Approve KestrelBox in System Settings \u2192 General \u2192 Login Items."},
    {Text::loginChangeFailed, "Couldn\u2019t change the login item. Move the app to Applications and try again."},
};

// Counts raw entries, null texts included, because a key that an OS never shows must still have
// its entry. The comparison through sentencesOf can't tell a null entry from a forgotten one.
TEST(PlatformTexts, EachTableHasOneEntryForEveryKey) {
  // Both tables are checked in each build, whichever OS it is for, so a key added to one table and
  // forgotten in the other fails on a Linux machine and on a Mac alike.
  for (const auto& [name, table] : {std::pair{"linux", linuxTexts()}, std::pair{"macos", macosTexts()}}) {
    SCOPED_TRACE(name);
    // A multiset keeps repeats: a key entered twice counts 2 and fails, where a plain set would
    // hide it.
    std::multiset<int> keys;
    for (const TextEntry& entry : table) keys.insert(int(entry.key));
    // Relies on the Text values running from 0 to kTextCount - 1 without gaps. A gap would look
    // for a key that no table can hold and report a count of 0.
    for (int key = 0; key < kTextCount; ++key) EXPECT_EQ(keys.count(key), 1u) << "key " << key;
    // Once each key in the range has been counted exactly once, a larger size can only come from
    // an entry whose key lies outside the range, which the loop above doesn't look at.
    EXPECT_EQ(table.size(), size_t(kTextCount));
  }
}

// Map equality compares keys as well as sentences, so this fails on a changed byte, on a sentence
// shown without being expected, and on an expected one that is null. The texts are compared before
// any path is put in, which is why the expected Linux sentences still hold a literal %1. A change
// of wording has to be made in the table and in the map above.
TEST(PlatformTexts, EverySentenceByteForByte) {
  EXPECT_EQ(sentencesOf(linuxTexts()), kLinux);
  EXPECT_EQ(sentencesOf(macosTexts()), kMacOS);
}

// Looks at the expected maps and not at the tables themselves; it speaks for the tables only
// together with EverySentenceByteForByte, which ties the two to each other.
TEST(PlatformTexts, LinuxShowsNoPermissionOrApprovalSentence) {
  for (const Text key : {Text::automationState, Text::musicAccessNotice, Text::musicPermissionGranted,
                         Text::allowMusicAccess, Text::loginApproval}) {
    EXPECT_FALSE(kLinux.count(key)) << int(key);
    // The same keys must have a sentence on macOS, so a key that is shown nowhere can't pass as
    // one that Linux merely leaves out.
    EXPECT_TRUE(kMacOS.count(key)) << int(key);
  }
  // No Linux sentence names a Mac fact.
  for (const auto& [key, sentence] : kLinux) {
    // The search is case-sensitive and matches inside words. "Mac" therefore doesn't cover
    // "macOS", which needs its own item, and a Linux sentence with a word such as "Machine" would
    // fail too.
    for (const char* mac : {"Mac", "macOS", "System Settings", "Keychain", "menu bar", "Application Support"})
      EXPECT_EQ(sentence.find(mac), std::string::npos) << sentence;
  }
}

// Compares the addresses of the tables, not their content: buildTexts() must hand out the very
// table of this OS, and a copy with equal sentences would fail. Each build can check only its own
// branch.
TEST(PlatformTexts, ThisBuildUsesItsOwnTable) {
#if defined(Q_OS_MACOS)
  EXPECT_EQ(buildTexts().data(), macosTexts().data());
#else
  // Any build that isn't for macOS is expected to use the Linux table.
  EXPECT_EQ(buildTexts().data(), linuxTexts().data());
  EXPECT_EQ(text(Text::betaFooter).toStdString(), kLinux.at(Text::betaFooter));
  // A key with a null text is reported as not shown, and asking for its text still works and gives
  // an empty string. The shareMusic check below is the counterpart, so shows() can't pass by
  // answering false for everything.
  EXPECT_FALSE(shows(Text::allowMusicAccess));
  EXPECT_TRUE(text(Text::allowMusicAccess).isEmpty());
  EXPECT_TRUE(shows(Text::shareMusic));
#endif
}

TEST(PlatformTexts, ThePrivateDirectoryIsNamedAsItIs) {
#if !defined(Q_OS_MACOS)
  // The path takes the place of %1 in the Linux sentence. The second call passes a path that
  // itself contains %1 and %2, and both must come out unchanged: the path may be put in once, but
  // the result must not be searched for placeholders again.
  EXPECT_EQ(privateDirectoryAccess("/home/ann/.config/KestrelBoxCompanion").toStdString(),
            "Check access to /home/ann/.config/KestrelBoxCompanion. The companion will not use an insecure state "
            "directory.");
  // A path is never read as a placeholder.
  EXPECT_EQ(privateDirectoryAccess("/tmp/%1%2").toStdString(),
            "Check access to /tmp/%1%2. The companion will not use an insecure state directory.");
#else
  // The macOS sentence has no %1 and names Application Support instead, so the path passed in must
  // leave no trace in the result.
  EXPECT_EQ(privateDirectoryAccess("/Users/ann").toStdString(), kMacOS.at(Text::privateDirectoryAccess));
#endif
}

TEST(PlatformTexts, AFailedLoginChangeNamesTheAutostartFolder) {
#if !defined(Q_OS_MACOS)
  // Here %1 stands for the autostart folder, so the user reads which folder to check for write
  // access.
  EXPECT_EQ(loginChangeFailed("/home/ann/.config/autostart").toStdString(),
            "Couldn\u2019t change Start at login. Check that /home/ann/.config/autostart is writable, then try "
            "again.");
  // The same rule as for the private directory: a folder called /tmp/%1 appears as it is and isn't
  // filled in a second time.
  EXPECT_EQ(loginChangeFailed("/tmp/%1").toStdString(),
            "Couldn\u2019t change Start at login. Check that /tmp/%1 is writable, then try again.");
#else
  // The macOS sentence advises moving the app and has no placeholder, so the argument can be any
  // path, here /x, without changing the text.
  EXPECT_EQ(loginChangeFailed("/x").toStdString(), kMacOS.at(Text::loginChangeFailed));
#endif
}

}  // namespace
}  // namespace kb::platform
