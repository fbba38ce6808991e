/*
 * Turns connector status objects and discovery states into the sentences and labels shown to the
 * user. ConnectionLabels::from() gathers them: it takes the nested "cloud" and "scrobbling"
 * objects with objectMember() and passes them to the matching message function. Missing or
 * mistyped members are tolerated throughout, leading to a fallback text, an empty string or a
 * label left at its default. Nothing is kept between calls.
 */
#include "model/status_texts.h"

#include <cmath>
#include <string>

#include "model/roon_discovery_state.h"
#include "platform/texts.h"

namespace kb::model {

using platform::Text;
using platform::text;
using protocol::JSONObject;

namespace {

// A counter: a finite JSON number whose whole part is from 0 to 100000 (so 100000.7 counts as
// 100000); anything else is 0.
long long count(const JSONObject& object, const QString& key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  std::optional<double> n = it.value().number();
  // The finite and range checks must precede the cast, since converting a double that does not fit
  // into long long is undefined behaviour.
  if (!n || !std::isfinite(*n)) return 0;
  const double whole = std::trunc(*n);
  // Values out of range are dropped, not clamped: 100001 gives 0. A value of -0.5 truncates to
  // negative zero, passes this test and also gives 0.
  if (whole < 0 || whole > 100000) return 0;
  return static_cast<long long>(whole);
}

}  // namespace

QString message(RoonDiscoveryState state) {
  switch (state) {
    case RoonDiscoveryState::idle:
      return text(Text::discoveryIdle);
    case RoonDiscoveryState::searching:
      return QStringLiteral(u"Searching your local network for a Roon Server…");
    case RoonDiscoveryState::found:
      return text(Text::discoveryFound);
    case RoonDiscoveryState::notFound:
      return QStringLiteral(
          u"No Roon Server found. Check that it is running on the same network, then try Find Roon Server again. "
          u"You can also enter its host:port above.");
    case RoonDiscoveryState::networkDenied:
      return text(Text::discoveryNetworkDenied);
    case RoonDiscoveryState::unavailable:
      return QStringLiteral(
          u"Local discovery is unavailable. Reconnect the companion, then try Find Roon Server again.");
  }
  // Reached only by a value that matches no enumerator. The switch has no default label, so
  // compilers can warn when a new state lacks a case.
  return {};
}

// The callers treat an absent object differently: CloudStatus gives an empty string,
// ScrobblingStatus a prompt to enable scrobbling.
std::optional<JSONObject> objectMember(const JSONObject& status, const QString& key) {
  auto it = status.find(key);
  if (it == status.end()) return std::nullopt;
  return it.value().object();
}

// An empty result means there is nothing to report: no status, no code, or a code not listed here.
// ConnectionLabels::from() then leaves cloudState untouched.
QString CloudStatus::message(const std::optional<JSONObject>& status) {
  if (!status) return {};
  std::optional<QString> code = status->value(QStringLiteral("code")).string();
  if (!code) return {};
  if (*code == u"authorization_invalid")
    return QStringLiteral("Cloud uploads paused. Pair again using a new code from KestrelBox Settings.");
  if (*code == u"legal_acceptance_required")
    return QStringLiteral("Cloud uploads paused. Open KestrelBox to accept updated terms, then check the connection.");
  if (*code == u"connection_unavailable") return text(Text::cloudWaiting);
  return {};
}

// A non-empty code takes precedence over "enabled", so a problem is reported even while scrobbling
// is switched on. The counters are then appended to whichever sentence was chosen.
QString ScrobblingStatus::message(const std::optional<JSONObject>& status) {
  if (!status) return QStringLiteral("Enable Apple Music scrobbling in KestrelBox Settings.");
  // This local hides the text() function, which is why the waiting sentence below is fetched as
  // platform::text().
  QString text;
  std::optional<QString> code = status->value(QStringLiteral("code")).string();
  if (code && !code->isEmpty()) {
    if (*code == u"authorization_invalid")
      text = QStringLiteral("Reconnect Last.fm in KestrelBox Settings to resume scrobbling.");
    else if (code->startsWith(u"storage_"))
      text = QStringLiteral("Scrobbling paused: local storage could not be saved. Restart the companion to retry.");
    else
      text = platform::text(Text::scrobblingWaiting);
  } else if (status->value(QStringLiteral("enabled")).boolean() == true) {
    text = QStringLiteral("Scrobbling to Last.fm");
  } else {
    // Also chosen when "enabled" is missing or not a boolean, because an empty optional does not
    // equal true.
    text = QStringLiteral("Scrobbling off. Enable Apple Music scrobbling in KestrelBox Settings.");
  }
  const QString separator = QStringLiteral(u" · ");
  // Zero counters add nothing. With "enabled" true, "pending" 3 and "dropped" 2, the result is
  // "Scrobbling to Last.fm · 3 pending · 2 plays expired or exceeded queue capacity".
  if (long long n = count(*status, QStringLiteral("pending")); n > 0)
    text += separator + QString::number(n) + QStringLiteral(" pending");
  if (long long n = count(*status, QStringLiteral("checking")); n > 0)
    text += separator + QStringLiteral("Checking ") + QString::number(n) + QStringLiteral(" uncertain submissions");
  if (long long n = count(*status, QStringLiteral("ignored")); n > 0)
    text += separator + QString::number(n) + QStringLiteral(" plays not accepted by Last.fm");
  if (long long n = count(*status, QStringLiteral("dropped")); n > 0)
    text += separator + QString::number(n) + QStringLiteral(" plays expired or exceeded queue capacity");
  return text;
}

QString playerLabel(const QString& identity) {
  std::u32string kept;
  for (const uint c : identity.toUcs4())
    if (QChar::category(c) != QChar::Other_Control) kept.push_back(char32_t(c));
  // Cut by characters, never inside a surrogate pair.
  const QList<uint> characters = QString::fromUcs4(kept.data(), qsizetype(kept.size())).trimmed().toUcs4();
  // Trimming before the cut keeps leading spaces from using up the limit; the second trim removes
  // a space that the cut may leave at the end.
  kept.assign(characters.begin(), characters.begin() + qMin<qsizetype>(characters.size(), kLongestPlayerLabel));
  return QString::fromUcs4(kept.data(), qsizetype(kept.size())).trimmed();
}

// Tests the cleaned label, not the raw name, so a player name made only of spaces or control
// characters also gets the general prefix.
QString musicStateLine(const QString& player, const QString& state) {
  const QString label = playerLabel(player);
  if (label.isEmpty()) return text(Text::playerStatePrefix) + state;
  return label + QStringLiteral(": ") + state;
}

ConnectionLabels ConnectionLabels::from(bool ready, const JSONObject& status, bool appleMusicEnabled) {
  ConnectionLabels labels;
  labels.localHelper = ready ? QStringLiteral("Local helper: ready") : QStringLiteral("Local helper: unavailable");
  // The condition tests whether the value is present, not whether it is true: false still enters
  // and gives "Cloud: not paired", while a missing value keeps the default label. "running" below
  // works the same way.
  if (std::optional<bool> paired = status.value(QStringLiteral("paired")).boolean())
    labels.cloudPairing = *paired ? QStringLiteral("Cloud: paired") : QStringLiteral("Cloud: not paired");
  if (QString cloud = CloudStatus::message(objectMember(status, QStringLiteral("cloud"))); !cloud.isEmpty())
    labels.cloudState = cloud;
  if (std::optional<bool> running = status.value(QStringLiteral("running")).boolean())
    labels.connector = *running ? QStringLiteral("Connector: running") : QStringLiteral("Connector: paused");
  // While the source is switched off, the scrobbling label keeps its default, even if the status
  // carries a scrobbling object.
  if (appleMusicEnabled)
    labels.scrobbling = ScrobblingStatus::message(objectMember(status, QStringLiteral("scrobbling")));
  return labels;
}

}  // namespace kb::model
