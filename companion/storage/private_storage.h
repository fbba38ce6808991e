// PrivateStorage: the companion's private directory, created and checked at 0700.
#pragma once

#include <QString>

namespace kb::storage {

// The companion's private directory, $XDG_CONFIG_HOME/KestrelBoxCompanion (~/.config/KestrelBoxCompanion when the
// variable is unset or not absolute). It holds the instance lock and the connector's state; never the key.
struct PrivateStorage {
  static constexpr const char* kName = "KestrelBoxCompanion";

  // Creates the directory (0700) if needed and returns its path. Throws StorageError(unsafeDirectory) for a
  // directory that is not ours alone: a symbolic link, not a directory, another owner or other permissions than
  // 0700. An unsafe directory is refused, never repaired. Failing to create the configuration base directory
  // throws std::system_error as the system reports it.
  static QString directory();

  // The base directory the private directory lives in: xdgBase("XDG_CONFIG_HOME", ".config").
  static QString configBase();

  // The user's home: $HOME when it is absolute, else the password database's. Throws std::system_error when
  // there is none.
  static QString home();
  // An XDG base directory: the variable's value when it is an absolute path; an unset, empty or relative value
  // is ignored, as the XDG specification says, for `underHome` in the home directory.
  static QString xdgBase(const char* variable, const char* underHome);
  // Unsets the XDG base directory variables that hold a relative path and drops relative entries from the
  // XDG_*_DIRS lists, so that Qt's own paths (QSettings, QStandardPaths) ignore them as ours do. Called at start,
  // before anything has read them.
  static void ignoreRelativeXdgVariables();
};

}  // namespace kb::storage
