#include "model/origin_validator.h"

namespace kb::model {

std::optional<QUrl> OriginValidator::validate(const QString& text) {
  if (text.toUtf8().size() > kMaxBytes) return std::nullopt;
  // QUrl lower-cases the scheme; the scheme must be written exactly "https".
  if (!text.startsWith(QLatin1String("https:"))) return std::nullopt;
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https")) return std::nullopt;
  if (url.host().isEmpty()) return std::nullopt;
  // An "@" with an empty user name still names a user.
  if (!url.userInfo().isEmpty() || url.authority(QUrl::FullyEncoded).contains(u'@')) return std::nullopt;
  if (url.hasQuery() || url.hasFragment()) return std::nullopt;
  const QString path = url.path(QUrl::FullyEncoded);
  if (!path.isEmpty() && path != QLatin1String("/")) return std::nullopt;
  return url;
}

}  // namespace kb::model
