// The sentences of macOS: the Music app over Apple Events, the Keychain, login items and the menu bar.
#include "platform/texts.h"

namespace kb::platform {

namespace {

// Here each of the 30 keys has a text, so shows() is true for all of them in a macOS build,
// including the permission and login approval sentences that are null in the Linux table. No
// sentence holds "%1", so withDirectory() returns it unchanged: privateDirectoryAccess("/tmp/a")
// still names Application Support and drops the path. The first four keys share one wording but
// need an entry each, because lookup has no fallback from one key to another; without its entry, a
// key would give an empty string.
constexpr TextEntry kMacOS[] = {
    {Text::storageUnavailable, u"Keychain or private storage is unavailable. Unlock your Mac and reconnect."},
    // One sentence for every cause of a key failure.
    {Text::keyringMissing, u"Keychain or private storage is unavailable. Unlock your Mac and reconnect."},
    {Text::storageKeyMissing, u"Keychain or private storage is unavailable. Unlock your Mac and reconnect."},
    {Text::storageKeyDamaged, u"Keychain or private storage is unavailable. Unlock your Mac and reconnect."},
    {Text::privateDirectoryAccess,
     u"Check access to Application Support. The companion will not use an insecure state directory."},
    {Text::waitingForPlayer, u"Waiting for Music"},
    {Text::playerSharingOff, u"Apple Music sharing off"},
    {Text::playerStatePrefix, u"Music: "},
    {Text::automationState, u"Allow Music in System Settings → Privacy & Security → Automation."},
    {Text::musicAccessNotice, u"Allow Music access in System Settings → Privacy & Security → Automation."},
    {Text::musicPermissionGranted, u"Music permission granted."},
    {Text::allowMusicAccess, u"Allow Music access…"},
    {Text::musicGroup, u"Apple Music · beta"},
    {Text::shareMusic, u"Share what’s playing on this Mac"},
    {Text::musicDescription,
     u"Shows playback from the Music app in KestrelBox. Supported library songs and captured Apple Music streams "
     u"can be favorited there. Choose Apple Music, Last.fm, or Both as the heart destination in KestrelBox "
     u"Settings. Optional Last.fm scrobbling is configured in KestrelBox Settings."},
    {Text::musicHint, u"Pair this companion, allow Automation access, and enable Apple Music in KestrelBox Settings."},
    {Text::copyDiagnostics, u"Copy Music diagnostics"},
    {Text::diagnosticsCopied, u"Music diagnostics copied. No song names, track IDs or account details are included."},
    {Text::diagnosticsUnavailable, u"Music diagnostics unavailable"},
    {Text::localGroup, u"On this Mac"},
    {Text::loginFooter,
     u"Off by default. Closing this window keeps the companion in your menu bar. Choose Quit KestrelBox to stop it."},
    {Text::betaFooter, u"Beta · macOS 14 or later"},
    {Text::pairingHelp,
     u"Create a companion pairing code in KestrelBox Settings, enter it here, and choose Pair. Then enable your "
     u"sources in KestrelBox. For Roon, also approve this Mac in Roon → Settings → Extensions."},
    {Text::discoveryIdle, u"Find a Roon Server on this Mac’s local network. Cloud pairing is not required to search."},
    {Text::discoveryFound,
     u"Roon Server found. Discovery does not authorize the extension. Pair with KestrelBox below before this Mac’s "
     u"extension appears in Roon."},
    {Text::discoveryNetworkDenied,
     u"Allow KestrelBox in System Settings → Privacy & Security → Local Network, then try Find Roon Server again."},
    {Text::cloudWaiting, u"Waiting for a cloud connection. Pending plays remain on this Mac."},
    {Text::scrobblingWaiting, u"Scrobbling is waiting for a connection. Pending plays remain on this Mac."},
    {Text::loginApproval, u"Approve KestrelBox in System Settings → General → Login Items."},
    {Text::loginChangeFailed, u"Couldn’t change the login item. Move the app to Applications and try again."},
};

}  // namespace

// The array is local to its source, so other code reaches it through this function. Nothing here
// depends on the OS macro; only buildTexts() does, which is why a Linux build can hold this table
// as well. A key added to Text needs an entry in both tables, even if one is null. Spaces at the
// end of a text are kept: playerStatePrefix comes back as "Music: ", ready to stand before a
// state.
std::span<const TextEntry> macosTexts() { return kMacOS; }

}  // namespace kb::platform
