#include "music/mpris/mpris_mirror.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <cmath>

namespace kb::music::mpris {

namespace {

const QString kStatusName = QStringLiteral("PlaybackStatus");
const QString kMetadataName = QStringLiteral("Metadata");
const QString kRateName = QStringLiteral("Rate");
const QString kPositionName = QStringLiteral("Position");
const QString kIdentityName = QStringLiteral("Identity");

// An a{sv} (as GetAll answers, as PropertiesChanged carries and as Metadata is) as a map. Containers arrive as
// QDBusArgument; one of any other type is never demarshalled, since reading it as a map would read past what it
// holds.
std::optional<QVariantMap> stringVariantMap(const QVariant& value) {
  if (value.metaType() != QMetaType::fromType<QDBusArgument>()) return std::nullopt;
  const auto argument = value.value<QDBusArgument>();
  if (argument.currentSignature() != QLatin1String("a{sv}")) return std::nullopt;
  QVariantMap map;
  argument >> map;
  return map;
}

int rank(const QString& status) {
  if (status == QStringLiteral("Playing")) return 2;
  if (status == QStringLiteral("Paused")) return 1;
  return 0;
}

std::optional<QString> text(const QVariant& value) {
  if (value.metaType() != QMetaType::fromType<QString>()) return std::nullopt;
  return value.toString();
}

// An x (or, from lenient players, another integer type); none for anything else.
std::optional<qint64> integer(const QVariant& value) {
  switch (value.metaType().id()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
      return value.toLongLong();
    default:
      return std::nullopt;
  }
}

std::optional<double> rateOf(const QVariant& value) {
  if (value.metaType().id() != QMetaType::Double) return std::nullopt;
  const double rate = value.toDouble();
  if (!std::isfinite(rate)) return std::nullopt;
  return rate;
}

// The one value of a Properties.Get answer; invalid when the answer is not a variant.
QVariant gotValue(const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("v")) return {};
  const QVariant value = reply.arguments().value(0);
  if (value.metaType() != QMetaType::fromType<QDBusVariant>()) return {};
  return value.value<QDBusVariant>().variant();
}

// A metadata field that names a track (an object path or a text) as text; empty for anything else.
QString trackText(const QVariant& value) {
  if (value.metaType() == QMetaType::fromType<QDBusObjectPath>()) return value.value<QDBusObjectPath>().path();
  if (value.metaType() == QMetaType::fromType<QString>()) return value.toString();
  return {};
}

bool sameTrack(const QVariantMap& a, const QVariantMap& b) {
  for (const char* key : {"mpris:trackid", "xesam:url", "xesam:title"}) {
    const QString name = QLatin1String(key);
    if (trackText(a.value(name)) != trackText(b.value(name))) return false;
  }
  return true;
}

qint64 microseconds(MprisMirror::Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
}

}  // namespace

bool MprisMirror::follow(const QString& service, const QString& owner) {
  auto it = players_.find(service);
  if (it == players_.end()) {
    if (players_.size() >= size_t(kMostPlayers)) return false;
    it = players_.emplace(service, Followed{}).first;
  } else if (it->second.owner != owner) {
    it->second = Followed{};
  }
  it->second.owner = owner;
  return true;
}

void MprisMirror::forget(const QString& service) { players_.erase(service); }

QStringList MprisMirror::services() const {
  QStringList names;
  for (const auto& [service, player] : players_) names.append(service);
  return names;
}

QString MprisMirror::ownerOf(const QString& service) const {
  const auto it = players_.find(service);
  return it == players_.end() ? QString() : it->second.owner;
}

QString MprisMirror::serviceOf(const QString& owner) const {
  for (const auto& [service, player] : players_) {
    if (player.owner == owner) return service;
  }
  return {};
}

MprisMirror::Followed* MprisMirror::byOwner(const QString& owner) {
  for (auto& [service, player] : players_) {
    if (player.owner == owner) return &player;
  }
  return nullptr;
}

bool MprisMirror::admit(Followed& player, Clock::time_point now) {
  if (now - player.windowStart >= std::chrono::seconds(1) || now < player.windowStart) {
    player.windowStart = now;
    player.signalsInWindow = 0;
  }
  if (++player.signalsInWindow <= kMostSignalsPerSecond) return true;
  player.signalsInWindow = kMostSignalsPerSecond + 1;  // no overflow however long the flood lasts
  player.changed = true;
  return false;
}

qint64 MprisMirror::positionAt(const Followed& player, Clock::time_point now) {
  double us = double(player.positionUs);
  if (rank(player.status) == 2) us += player.rate * double(microseconds(now - player.positionAt));
  // Whatever rate and position a player gave, the result stays a number a qint64 holds.
  constexpr double kLongest = 1e15;  // about 31 years
  return qint64(std::clamp(us, -kLongest, kLongest));
}

void MprisMirror::anchor(Followed& player, Clock::time_point now) {
  player.positionUs = positionAt(player, now);
  player.positionAt = now;
}

unsigned MprisMirror::propertiesChanged(const QString& owner, const QVariantList& arguments, Clock::time_point now) {
  Followed* player = byOwner(owner);
  if (!player) return kNothing;
  if (!admit(*player, now)) return kLater;
  // (s a{sv} as): the interface, the changed properties, the invalidated ones.
  if (arguments.size() != 3) return kNothing;
  const std::optional<QString> interface = text(arguments[0]);
  const std::optional<QVariantMap> changed = stringVariantMap(arguments[1]);
  if (!interface || !changed || arguments[2].metaType() != QMetaType::fromType<QStringList>()) return kNothing;
  const QStringList invalidated = arguments[2].toStringList();

  unsigned reads = kNothing;
  if (*interface == kRootInterface) {
    if (std::optional<QString> identity = text(changed->value(kIdentityName))) player->identity = std::move(identity);
    if (invalidated.contains(kIdentityName)) reads |= kIdentity;
    return reads;
  }
  if (*interface != kPlayerInterface) return kNothing;
  if (invalidated.contains(kStatusName) || invalidated.contains(kMetadataName) || invalidated.contains(kRateName))
    reads |= kAll;
  // Until a GetAll answer came in there is nothing to change; that answer brings it all.
  if (!player->usable) return reads;
  if (changed->contains(kRateName)) {
    if (const auto rate = rateOf(changed->value(kRateName))) {
      anchor(*player, now);
      player->rate = *rate;
    }
  }
  // A property of another type than the interface's is not read; what the mirror had stays.
  if (const std::optional<QString> status = text(changed->value(kStatusName)); status && *status != player->status) {
    anchor(*player, now);
    player->status = *status;
    reads |= kPosition;
  }
  if (changed->contains(kMetadataName)) {
    if (std::optional<QVariantMap> metadata = stringVariantMap(changed->value(kMetadataName))) {
      // A new track starts elsewhere, and not every player says so with Seeked. The same track's metadata
      // again (a stream's growing length, every second from some players) asks nothing.
      if (!sameTrack(player->metadata, *metadata)) reads |= kPosition;
      player->metadata = std::move(*metadata);
    }
  }
  return reads;
}

unsigned MprisMirror::seeked(const QString& owner, const QVariantList& arguments, Clock::time_point now) {
  Followed* player = byOwner(owner);
  if (!player) return kNothing;
  if (!admit(*player, now)) return kLater;
  if (arguments.size() != 1) return kNothing;
  const std::optional<qint64> position = integer(arguments[0]);
  if (!position) return kNothing;
  player->positionUs = *position;
  player->positionAt = now;
  return kPosition;
}

void MprisMirror::allRead(const QString& service, const QDBusMessage& reply, Clock::time_point now) {
  const auto it = players_.find(service);
  if (it == players_.end() || reply.service() != it->second.owner) return;
  Followed& player = it->second;
  if (reply.type() != QDBusMessage::ReplyMessage) return;
  // An answer that is not the interface's a{sv}, or whose Metadata is not an a{sv}, leaves the player out.
  player.usable = false;
  if (reply.signature() != QLatin1String("a{sv}")) return;
  const std::optional<QVariantMap> properties = stringVariantMap(reply.arguments().value(0));
  if (!properties) return;
  QVariantMap metadata;
  if (properties->contains(kMetadataName)) {
    std::optional<QVariantMap> map = stringVariantMap(properties->value(kMetadataName));
    if (!map) return;
    metadata = std::move(*map);
  }
  player.usable = true;
  player.status = text(properties->value(kStatusName)).value_or(QString());
  player.metadata = std::move(metadata);
  player.rate = rateOf(properties->value(kRateName)).value_or(1.0);
  player.positionUs = integer(properties->value(kPositionName)).value_or(0);
  player.positionAt = now;
  player.positionReadAt = now;
}

void MprisMirror::positionRead(const QString& service, const QDBusMessage& reply, Clock::time_point now) {
  const auto it = players_.find(service);
  if (it == players_.end() || reply.service() != it->second.owner) return;
  // Asked again when due, whatever the answer.
  it->second.positionReadAt = now;
  if (const std::optional<qint64> position = integer(gotValue(reply))) {
    it->second.positionUs = *position;
    it->second.positionAt = now;
  }
}

void MprisMirror::identityRead(const QString& service, const QDBusMessage& reply) {
  const auto it = players_.find(service);
  if (it == players_.end() || reply.service() != it->second.owner) return;
  if (reply.type() != QDBusMessage::ReplyMessage) return;
  // A player that names itself with anything but a text has no name to show.
  it->second.identity = text(gotValue(reply)).value_or(QString());
}

QStringList MprisMirror::changedPlayers() {
  QStringList names;
  for (auto& [service, player] : players_) {
    if (player.changed) names.append(service);
    player.changed = false;
  }
  return names;
}

QStringList MprisMirror::positionsDue(Clock::time_point now) const {
  QStringList names;
  for (const auto& [service, player] : players_) {
    if (player.usable && rank(player.status) == 2 && now - player.positionReadAt >= positionInterval_) {
      names.append(service);
    }
  }
  return names;
}

bool MprisMirror::anyPlaying() const {
  for (const auto& [service, player] : players_) {
    if (player.usable && rank(player.status) == 2) return true;
  }
  return false;
}

std::optional<MprisMirror::Player> MprisMirror::preferred(Clock::time_point now) const {
  const std::pair<const QString, Followed>* best = nullptr;
  for (const auto& entry : players_) {
    if (!entry.second.usable) continue;
    if (!best || rank(entry.second.status) > rank(best->second.status)) best = &entry;
  }
  if (!best) return std::nullopt;
  const Followed& followed = best->second;
  return Player{best->first, followed.status, followed.metadata, positionAt(followed, now), followed.owner};
}

std::optional<QString> MprisMirror::identity(const QString& service) const {
  const auto it = players_.find(service);
  if (it == players_.end()) return std::nullopt;
  return it->second.identity;
}

}  // namespace kb::music::mpris
