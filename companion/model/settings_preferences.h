// The four preferences in QSettings (organisation "KestrelBox", application "KestrelBoxCompanion").
// Text formats keep no types, so booleans come back as "true"/"false" text and are read as booleans.
#pragma once

#include <QSettings>
#include <memory>

#include "model/model_ports.h"

namespace kb::model {

class SettingsPreferences : public Preferences {
 public:
  // The user's preferences.
  SettingsPreferences();
  // Preferences in an INI file of their own (tests).
  explicit SettingsPreferences(const QString& file);

  std::optional<QString> text(const QString& key) const override;
  std::optional<bool> boolean(const QString& key) const override;
  void setText(const QString& key, const QString& value) override;
  void setBoolean(const QString& key, bool value) override;

 private:
  std::unique_ptr<QSettings> settings_;
};

}  // namespace kb::model
