#include "model/status_texts.h"

#include <cmath>

#include "model/roon_discovery_state.h"

namespace kb::model {

using protocol::JSONObject;

namespace {

// A counter: a finite JSON number whose whole part is from 0 to 100000 (so 100000.7 counts as
// 100000); anything else is 0.
long long count(const JSONObject& object, const QString& key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  std::optional<double> n = it.value().number();
  if (!n || !std::isfinite(*n)) return 0;
  const double whole = std::trunc(*n);
  if (whole < 0 || whole > 100000) return 0;
  return static_cast<long long>(whole);
}

}  // namespace

QString message(RoonDiscoveryState state) {
  switch (state) {
    case RoonDiscoveryState::idle:
      return QStringLiteral(
          u"Find a Roon Server on this Mac’s local network. Cloud pairing is not required to search.");
    case RoonDiscoveryState::searching:
      return QStringLiteral(u"Searching your local network for a Roon Server…");
    case RoonDiscoveryState::found:
      return QStringLiteral(
          u"Roon Server found. Discovery does not authorize the extension. Pair with KestrelBox below before this "
          u"Mac’s extension appears in Roon.");
    case RoonDiscoveryState::notFound:
      return QStringLiteral(
          u"No Roon Server found. Check that it is running on the same network, then try Find Roon Server again. "
          u"You can also enter its host:port above.");
    case RoonDiscoveryState::networkDenied:
      return QStringLiteral(
          u"Allow KestrelBox in System Settings → Privacy & Security → Local Network, then try Find Roon Server "
          u"again.");
    case RoonDiscoveryState::unavailable:
      return QStringLiteral(
          u"Local discovery is unavailable. Reconnect the companion, then try Find Roon Server again.");
  }
  return {};
}

std::optional<JSONObject> objectMember(const JSONObject& status, const QString& key) {
  auto it = status.find(key);
  if (it == status.end()) return std::nullopt;
  return it.value().object();
}

QString CloudStatus::message(const std::optional<JSONObject>& status) {
  if (!status) return {};
  std::optional<QString> code = status->value(QStringLiteral("code")).string();
  if (!code) return {};
  if (*code == u"authorization_invalid")
    return QStringLiteral("Cloud uploads paused. Pair again using a new code from KestrelBox Settings.");
  if (*code == u"legal_acceptance_required")
    return QStringLiteral("Cloud uploads paused. Open KestrelBox to accept updated terms, then check the connection.");
  if (*code == u"connection_unavailable")
    return QStringLiteral("Waiting for a cloud connection. Pending plays remain on this Mac.");
  return {};
}

QString ScrobblingStatus::message(const std::optional<JSONObject>& status) {
  if (!status) return QStringLiteral("Enable Apple Music scrobbling in KestrelBox Settings.");
  QString text;
  std::optional<QString> code = status->value(QStringLiteral("code")).string();
  if (code && !code->isEmpty()) {
    if (*code == u"authorization_invalid")
      text = QStringLiteral("Reconnect Last.fm in KestrelBox Settings to resume scrobbling.");
    else if (code->startsWith(u"storage_"))
      text = QStringLiteral("Scrobbling paused: local storage could not be saved. Restart the companion to retry.");
    else
      text = QStringLiteral("Scrobbling is waiting for a connection. Pending plays remain on this Mac.");
  } else if (status->value(QStringLiteral("enabled")).boolean() == true) {
    text = QStringLiteral("Scrobbling to Last.fm");
  } else {
    text = QStringLiteral("Scrobbling off. Enable Apple Music scrobbling in KestrelBox Settings.");
  }
  const QString separator = QStringLiteral(u" · ");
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

ConnectionLabels ConnectionLabels::from(bool ready, const JSONObject& status, bool appleMusicEnabled) {
  ConnectionLabels labels;
  labels.localHelper = ready ? QStringLiteral("Local helper: ready") : QStringLiteral("Local helper: unavailable");
  if (std::optional<bool> paired = status.value(QStringLiteral("paired")).boolean())
    labels.cloudPairing = *paired ? QStringLiteral("Cloud: paired") : QStringLiteral("Cloud: not paired");
  if (QString cloud = CloudStatus::message(objectMember(status, QStringLiteral("cloud"))); !cloud.isEmpty())
    labels.cloudState = cloud;
  if (std::optional<bool> running = status.value(QStringLiteral("running")).boolean())
    labels.connector = *running ? QStringLiteral("Connector: running") : QStringLiteral("Connector: paused");
  if (appleMusicEnabled)
    labels.scrobbling = ScrobblingStatus::message(objectMember(status, QStringLiteral("scrobbling")));
  return labels;
}

}  // namespace kb::model
