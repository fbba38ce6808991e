// Runs inside companion/tests/session.sh: a private session bus.
#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QSignalSpy>

#include "platform/show_settings_signal.h"

namespace kb::app {

using platform::postShowSettings;
using platform::ShowSettingsListener;

namespace {

// Connecting under its own name gives a connection separate from the default session bus one;
// asking for the same name again returns the existing connection.
QDBusConnection otherConnection() { return QDBusConnection::connectToBus(QDBusConnection::SessionBus, "second-copy"); }

TEST(ShowSettingsSignal, ASecondConnectionReachesTheListener) {
  ShowSettingsListener listener;
  ASSERT_TRUE(listener.isListening());
  // The spy has to exist before the post, since it records only what is emitted after it is
  // attached.
  QSignalSpy shown(&listener, &ShowSettingsListener::showSettingsRequested);
  ASSERT_TRUE(postShowSettings(otherConnection()));
  ASSERT_TRUE(shown.wait(5000));
  EXPECT_EQ(shown.count(), 1);
}

TEST(ShowSettingsSignal, OtherSignalsAreNotTakenForIt) {
  ShowSettingsListener listener;
  ASSERT_TRUE(listener.isListening());
  QSignalSpy shown(&listener, &ShowSettingsListener::showSettingsRequested);
  QDBusConnection bus = otherConnection();
  struct Case {
    const char* path;
    const char* interface;
    const char* member;
  };
  // Each row differs from the real signal in one part only: member, then path, then interface.
  const Case others[] = {
      {"/com/marrowgate/kestrelbox", "com.marrowgate.kestrelbox", "showAbout"},
      {"/com/marrowgate/other", "com.marrowgate.kestrelbox", "showSettings"},
      {"/com/marrowgate/kestrelbox", "com.marrowgate.other", "showSettings"},
  };
  // A true result means only that the message was queued, not that it was received.
  for (const Case& c : others) ASSERT_TRUE(bus.send(QDBusMessage::createSignal(c.path, c.interface, c.member)));
  // The real signal last: once it arrives, the others have been delivered or dropped.
  ASSERT_TRUE(postShowSettings(bus));
  ASSERT_TRUE(shown.wait(5000));
  // If one of the three rows were mistaken for the request, the count would be 2.
  EXPECT_EQ(shown.count(), 1);
}

TEST(ShowSettingsSignal, NoBusMeansNoListenerAndNoSignal) {
  // A name that was never registered yields a disconnected QDBusConnection.
  QDBusConnection none("never-connected");
  EXPECT_FALSE(postShowSettings(none));
  ShowSettingsListener listener(none);
  EXPECT_FALSE(listener.isListening());
}

}  // namespace
}  // namespace kb::app
