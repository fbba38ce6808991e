/*
 * Reads and writes typed preferences through QSettings, giving nothing for a missing or wrongly
 * typed value instead of a converted default. Each write calls sync() at once, so it does not wait
 * for the event loop to save it.
 */
#include "model/settings_preferences.h"

namespace kb::model {

SettingsPreferences::SettingsPreferences()
    : settings_(std::make_unique<QSettings>(QStringLiteral("KestrelBox"), QStringLiteral("KestrelBoxCompanion"))) {}

SettingsPreferences::SettingsPreferences(const QString& file)
    : settings_(std::make_unique<QSettings>(file, QSettings::IniFormat)) {}

std::optional<QString> SettingsPreferences::text(const QString& key) const {
  const QVariant value = settings_->value(key);
  // A missing key yields an invalid QVariant, which fails this type test as well.
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  return value.toString();
}

std::optional<bool> SettingsPreferences::boolean(const QString& key) const {
  const QVariant value = settings_->value(key);
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  if (value.typeId() != QMetaType::QString) return std::nullopt;
  const QString text = value.toString();
  // Just these exact spellings count. QVariant::toBool() would also turn text such as "no" into
  // true.
  if (text == u"true") return true;
  if (text == u"false") return false;
  return std::nullopt;
}

void SettingsPreferences::setText(const QString& key, const QString& value) {
  settings_->setValue(key, value);
  settings_->sync();
}

void SettingsPreferences::setBoolean(const QString& key, bool value) {
  settings_->setValue(key, value);
  settings_->sync();
}

}  // namespace kb::model
