// The sentences of a Linux desktop: a media player read over MPRIS, a keyring, XDG autostart and a system tray.
#include "platform/texts.h"

namespace kb::platform {

namespace {

// Holds one entry for each of the 30 Text keys, in the enum's order. Lookup goes by key and takes
// the first match, so a second entry for a key would never be read, and a key left out would act
// like a null text. The five entries with {} hold a null view, which makes shows() false; u""
// would be empty but not null, and so count as shown. Adjacent literals are joined exactly as
// written, so the space that ends a piece belongs to the sentence: "KeePassXC) and " and
// "reconnect." need it between them.
constexpr TextEntry kLinux[] = {
    {Text::storageUnavailable, u"The keyring or private storage is unavailable. Unlock your keyring and reconnect."},
    {Text::keyringMissing,
     u"No keyring is running. Start your desktop’s keyring (such as GNOME Keyring, KWallet or KeePassXC) and "
     u"reconnect."},
    {Text::storageKeyMissing,
     u"Your keyring holds no storage key for the saved settings in %1. Restore that keyring, or move the folder "
     u"aside and pair again."},
    {Text::storageKeyDamaged,
     u"The storage key in your keyring is damaged. Restore your keyring, or delete the item “KestrelBox Companion "
     u"storage key”, move %1 aside and pair again."},
    {Text::privateDirectoryAccess, u"Check access to %1. The companion will not use an insecure state directory."},
    {Text::waitingForPlayer, u"Waiting for a media player"},
    {Text::playerSharingOff, u"Media player sharing off"},
    {Text::playerStatePrefix, u"Media player: "},
    // MPRIS asks no permission.
    {Text::automationState, {}},
    {Text::musicAccessNotice, {}},
    {Text::musicPermissionGranted, {}},
    {Text::allowMusicAccess, {}},
    {Text::musicGroup, u"Media player · beta"},
    {Text::shareMusic, u"Share what’s playing on this computer"},
    {Text::musicDescription,
     u"Shows what your media player is playing in KestrelBox, read through MPRIS from players such as mpv, VLC, "
     u"Rhythmbox or Audacious. KestrelBox lists it as Apple Music; favorites can’t be written to these players. "
     u"Optional Last.fm scrobbling is configured in KestrelBox Settings."},
    {Text::musicHint, u"Pair this companion and enable Apple Music in KestrelBox Settings."},
    {Text::copyDiagnostics, u"Copy player diagnostics"},
    {Text::diagnosticsCopied, u"Player diagnostics copied. No song names, track IDs or account details are included."},
    {Text::diagnosticsUnavailable, u"Player diagnostics unavailable"},
    {Text::localGroup, u"On this computer"},
    {Text::loginFooter,
     u"Off by default. Closing this window keeps the companion in your system tray. Choose Quit KestrelBox to stop "
     u"it."},
    {Text::betaFooter, u"Beta · Linux"},
    {Text::pairingHelp,
     u"Create a companion pairing code in KestrelBox Settings, enter it here, and choose Pair. Then enable your "
     u"sources in KestrelBox. For Roon, also approve this computer in Roon → Settings → Extensions."},
    {Text::discoveryIdle,
     u"Find a Roon Server on this computer’s local network. Cloud pairing is not required to search."},
    {Text::discoveryFound,
     u"Roon Server found. Discovery does not authorize the extension. Pair with KestrelBox below before this "
     u"computer’s extension appears in Roon."},
    {Text::discoveryNetworkDenied,
     u"The system refused the search for a Roon Server. Allow KestrelBox to send to UDP port 9003 (firewall or "
     u"sandbox), then try Find Roon Server again."},
    {Text::cloudWaiting, u"Waiting for a cloud connection. Pending plays remain on this computer."},
    {Text::scrobblingWaiting, u"Scrobbling is waiting for a connection. Pending plays remain on this computer."},
    // XDG autostart needs no approval.
    {Text::loginApproval, {}},
    {Text::loginChangeFailed, u"Couldn’t change Start at login. Check that %1 is writable, then try again."},
};

}  // namespace

// The span points at the static array and copies nothing, so it and the views inside stay valid
// for the whole run. Its length comes from the array type, so a new entry needs no change here.
// Four sentences hold "%1": storageKeyMissing, storageKeyDamaged, privateDirectoryAccess and
// loginChangeFailed. text() returns them with the marker still in place; withDirectory() fills it,
// so that the folder "/tmp/a" gives "Check that /tmp/a is writable, then try again."
std::span<const TextEntry> linuxTexts() { return kLinux; }

}  // namespace kb::platform
