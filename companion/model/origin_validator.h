// OriginValidator: the check that a bridge origin is an acceptable https (or loopback http) origin.
#pragma once

#include <QString>
#include <QUrl>
#include <optional>

namespace kb::model {

// The bridge origin a user types: an https URL with a host, an optional port and nothing else.
struct OriginValidator {
  static constexpr qsizetype kMaxBytes = 2048;

  // The parsed origin, or nothing. No white space is trimmed here; callers trim first.
  static std::optional<QUrl> validate(const QString& text);
};

}  // namespace kb::model
