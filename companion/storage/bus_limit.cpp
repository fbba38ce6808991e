#include "storage/bus_limit.h"

#include <dlfcn.h>

namespace kb::storage {

bool limitIncomingMessages(const QDBusConnection& bus, long bytes) {
  // QtDBus does not offer the setting; the library is loaded with QtDBus, so the function is looked up there.
  using SetMaxMessageSize = void (*)(void*, long);
  static const auto setMaxMessageSize = [] {
    void* symbol = dlsym(RTLD_DEFAULT, "dbus_connection_set_max_message_size");
    if (!symbol) {
      if (void* library = dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_NOLOAD))
        symbol = dlsym(library, "dbus_connection_set_max_message_size");
    }
    return reinterpret_cast<SetMaxMessageSize>(symbol);
  }();
  if (!setMaxMessageSize) return false;
  if (bus.internalPointer()) setMaxMessageSize(bus.internalPointer(), bytes);
  return true;
}

}  // namespace kb::storage
