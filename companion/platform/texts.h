// The user-visible sentences that name facts of the operating system, keyed; one table per OS, this build's
// chosen at build time, so no other file needs to know which OS it runs on.
#pragma once

#include <QString>
#include <QStringView>
#include <span>

namespace kb::platform {

enum class Text {
  storageUnavailable,      // the supervisor's status line when the key store or the directory fails
  keyringMissing,          // … when no keyring runs
  storageKeyMissing,       // … when no key is stored for sealed settings; "%1" stands for the private directory
  storageKeyDamaged,       // … when the stored key is not 32 bytes; "%1" as above
  privateDirectoryAccess,  // the start-up alert's detail; "%1" stands for the private directory's path
  waitingForPlayer,        // the music state before the first reading
  playerSharingOff,        // the music state with the source switched off
  playerStatePrefix,       // put before the player's state when the player gives no name of its own
  automationState,         // the music state when the player refuses to be read
  musicAccessNotice,       // the notice when a permission request fails
  musicPermissionGranted,  // the notice when it succeeds
  allowMusicAccess,        // the permission button
  musicGroup,              // the settings group of the player source
  shareMusic,              // its switch
  musicDescription,        // what the source does
  musicHint,               // what else to do in the service
  copyDiagnostics,         // the diagnostics button
  diagnosticsCopied,       // the notice after copying
  diagnosticsUnavailable,  // the report when there is nothing to report
  localGroup,              // the settings group of this computer
  loginFooter,             // below the login switch
  betaFooter,              // the window's last line
  pairingHelp,             // the pairing group's explanation
  discoveryIdle,           // the discovery sentences that name the computer or its settings
  discoveryFound,
  discoveryNetworkDenied,
  cloudWaiting,       // the cloud sentence for "connection_unavailable"
  scrobblingWaiting,  // the scrobbling sentence for codes without their own
  loginApproval,      // the login notice when the system asks for approval
  loginChangeFailed,  // the login notice when the change failed; "%1" stands for the autostart folder's path
};
inline constexpr int kTextCount = int(Text::loginChangeFailed) + 1;

// One sentence of a table. A null text means the OS never shows that sentence (and the control that would
// carry it is left out).
struct TextEntry {
  Text key;
  QStringView text;
};

// The two tables, both always built so that they can be checked side by side.
std::span<const TextEntry> linuxTexts();
std::span<const TextEntry> macosTexts();
// The table of the OS this build is for.
std::span<const TextEntry> buildTexts();

// This build's sentence for `key`; empty when the OS never shows it.
QString text(Text key);
// Whether this build shows the sentence (and its control) at all.
bool shows(Text key);
// The start-up alert's detail for the private directory at `path`.
QString privateDirectoryAccess(const QString& path);
// This build's sentence for `key` with the private directory's path put in for "%1".
QString withDirectory(Text key, const QString& path);
// The login notice after a failed change; `folder` is where the login item lives.
QString loginChangeFailed(const QString& folder);

}  // namespace kb::platform
