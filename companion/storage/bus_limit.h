// A bound on the size of the messages a D-Bus connection reads.
#pragma once

#include <QDBusConnection>

namespace kb::storage {

// The bus library reads a message of any size the bus passes on (up to a gigabyte on a session bus); with this, a
// larger one than `bytes` makes it drop the connection instead, before the message is read. False when the
// setting cannot be made here.
bool limitIncomingMessages(const QDBusConnection& bus, long bytes);

}  // namespace kb::storage
