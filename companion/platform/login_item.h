// Start at login: LoginItemService and its XDG autostart entry.
#pragma once

#include <QString>

namespace kb::platform {

// Starting the companion when the user logs in. The settings window talks to this interface, so tests can
// stand in a service that asks for approval or fails.
class LoginItemService {
 public:
  enum class Status { notRegistered, enabled, requiresApproval };

  virtual ~LoginItemService() = default;
  virtual Status status() const = 0;
  // Each returns false and sets *error when the change could not be made.
  virtual bool registerItem(QString* error) = 0;
  virtual bool unregisterItem(QString* error) = 0;
  // Where the item lives, for a sentence about a failed change; empty where the system keeps it.
  virtual QString folder() const { return {}; }
};

// The XDG autostart entry: enabled while the file exists and is not marked Hidden=true. Linux desktops never
// ask for approval.
class AutostartEntry : public LoginItemService {
 public:
  // `file` is the entry's path, `executable` the absolute program path its Exec line starts.
  AutostartEntry(QString file, QString executable);

  // $XDG_CONFIG_HOME/autostart/KestrelBoxCompanion.desktop
  static QString defaultFile();

  Status status() const override;
  bool registerItem(QString* error) override;
  bool unregisterItem(QString* error) override;
  QString folder() const override;

  // The entry's text for `executable`, or an empty text when the path cannot be written in an Exec line.
  static QString entryText(const QString& executable);

 private:
  QString file_;
  QString executable_;
};

}  // namespace kb::platform
