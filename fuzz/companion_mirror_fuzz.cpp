// libFuzzer entry for the MPRIS mirror: players appearing and leaving (past the limit), their signals and the
// answers to the mirror's reads with arguments of any D-Bus types and values, and a clock the input moves. After
// every step the mirror's readings keep their invariants and the preferred player's snapshot is accepted by the
// connector's snapshot reader.
//
// The mirror reads containers only from the QDBusArguments a received message holds, and takes an answer only from
// its player's unique name. So every argument list travels through libdbus: the mirror's side is a Qt peer-to-peer
// connection, and the players' side a plain libdbus connection to it, which marshals any signature (right or wrong)
// and names the sender of each answer as a bus would.
#include <dbus/dbus.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusServer>
#include <QDeadlineTimer>
#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "companion_fuzz.h"
#include "music/mpris/mpris_mirror.h"

namespace {

using kb::fuzz::check;
using kb::music::mpris::MprisMirror;
using kb::music::mpris::MprisMusicAccess;
using Clock = MprisMirror::Clock;
using namespace std::chrono_literals;

// What the players send: a D-Bus type, built from the input.
struct Type {
  char code;  // a basic type, 'v', 'a' (array of kids[0]), 'e' (a{kids[0] kids[1]}) or 'r' (a struct of the kids)
  std::vector<Type> kids;
};

constexpr char kBasic[] = "ybnqiuxtdsog";
constexpr int kBasicCount = sizeof(kBasic) - 1;

Type anyType(FuzzedDataProvider& in, int depth) {
  const int pick = in.ConsumeIntegralInRange(0, depth < 3 ? kBasicCount + 4 : kBasicCount - 1);
  if (pick < kBasicCount) return {kBasic[pick], {}};
  switch (pick - kBasicCount) {
    case 0:
      return {'v', {}};
    case 1:
      return {'a', {anyType(in, depth + 1)}};
    case 2:
      return {'e', {Type{kBasic[in.ConsumeIntegralInRange(0, kBasicCount - 1)], {}}, anyType(in, depth + 1)}};
    case 3: {
      Type type{'r', {}};
      for (int n = in.ConsumeIntegralInRange(1, 3); n > 0; --n) type.kids.push_back(anyType(in, depth + 1));
      return type;
    }
    default:
      return {'e', {{'s', {}}, {'v', {}}}};
  }
}

std::string signature(const Type& type) {
  switch (type.code) {
    case 'a':
      return "a" + signature(type.kids[0]);
    case 'e':
      return "a{" + signature(type.kids[0]) + signature(type.kids[1]) + "}";
    case 'r': {
      std::string text = "(";
      for (const Type& kid : type.kids) text += signature(kid);
      return text + ")";
    }
    default:
      return std::string(1, type.code);
  }
}

// The names a map's keys are mostly taken from.
enum class Names { kProperties, kMetadata };
const char* const kPropertyNames[] = {"PlaybackStatus", "Metadata", "Rate", "Position", "Identity", "Volume"};
const char* const kMetadataKeys[] = {"mpris:trackid", "xesam:title",  "xesam:artist", "xesam:album",
                                     "xesam:url",     "mpris:length", "mpris:artUrl"};
const char* const kStatuses[] = {"Playing", "Paused", "Stopped", "playing", ""};

template <std::size_t N>
const char* pickName(FuzzedDataProvider& in, const char* const (&names)[N]) {
  return names[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

// The type the interface gives a property or metadata field, mostly; any type otherwise.
Type typeFor(const std::string& name, FuzzedDataProvider& in, int depth) {
  if (in.ConsumeIntegralInRange(0, 4) == 0 || depth > 4) return anyType(in, depth);
  if (name == "Metadata") return {'e', {{'s', {}}, {'v', {}}}};
  if (name == "Rate") return {'d', {}};
  if (name == "Position" || name == "mpris:length") return {'x', {}};
  if (name == "xesam:artist") return {'a', {{'s', {}}}};
  if (name == "mpris:trackid") return {'o', {}};
  if (name.empty()) return anyType(in, depth);
  return {'s', {}};
}

std::string validText(FuzzedDataProvider& in, std::size_t max) {
  const QString text = in.ConsumeBool() ? kb::fuzz::someText(in, max) : kb::fuzz::anyText(in, max);
  std::string bytes = text.toStdString();
  bytes.resize(std::strlen(bytes.c_str()));  // libdbus strings end at the first NUL
  if (!dbus_validate_utf8(bytes.c_str(), nullptr)) return "?";
  return bytes;
}

std::int64_t anInteger(FuzzedDataProvider& in) {
  static const std::int64_t kEdges[] = {std::numeric_limits<std::int64_t>::min(),
                                        std::numeric_limits<std::int64_t>::max(),
                                        -1,
                                        0,
                                        1'000'000'000'000'001,
                                        -1'000'000'000'000'001,
                                        9'223'372'036'854'775};
  if (in.ConsumeBool()) return kEdges[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kEdges) - 1)];
  return in.ConsumeIntegral<std::int64_t>();
}

double aDouble(FuzzedDataProvider& in) {
  static const double kEdges[] = {std::nan(""),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  -0.0,
                                  1e308,
                                  -1e308,
                                  4.9e-324,
                                  0.5,
                                  2,
                                  -1};
  if (in.ConsumeBool()) return kEdges[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kEdges) - 1)];
  return in.ConsumeFloatingPoint<double>();
}

// Appends a value of `type` to a message; `name` is the property or field it stands for, `names` where the keys
// of its maps come from.
void append(DBusMessageIter* it, const Type& type, FuzzedDataProvider& in, int depth, const std::string& name,
            Names names) {
  auto basic = [&](int code, const void* value) { check(dbus_message_iter_append_basic(it, code, value)); };
  switch (type.code) {
    case 'y': {
      const std::uint8_t v = in.ConsumeIntegral<std::uint8_t>();
      return basic(DBUS_TYPE_BYTE, &v);
    }
    case 'b': {
      const dbus_bool_t v = in.ConsumeBool();
      return basic(DBUS_TYPE_BOOLEAN, &v);
    }
    case 'n': {
      const std::int16_t v = in.ConsumeIntegral<std::int16_t>();
      return basic(DBUS_TYPE_INT16, &v);
    }
    case 'q': {
      const std::uint16_t v = in.ConsumeIntegral<std::uint16_t>();
      return basic(DBUS_TYPE_UINT16, &v);
    }
    case 'i': {
      const std::int32_t v = std::int32_t(anInteger(in));
      return basic(DBUS_TYPE_INT32, &v);
    }
    case 'u': {
      const std::uint32_t v = std::uint32_t(anInteger(in));
      return basic(DBUS_TYPE_UINT32, &v);
    }
    case 'x': {
      const dbus_int64_t v = anInteger(in);
      return basic(DBUS_TYPE_INT64, &v);
    }
    case 't': {
      const dbus_uint64_t v = dbus_uint64_t(anInteger(in));
      return basic(DBUS_TYPE_UINT64, &v);
    }
    case 'd': {
      const double v = aDouble(in);
      return basic(DBUS_TYPE_DOUBLE, &v);
    }
    case 's': {
      std::string text;
      if (name == "PlaybackStatus" && in.ConsumeIntegralInRange(0, 4) > 0)
        text = pickName(in, kStatuses);
      else
        text = validText(in, 24);
      const char* v = text.c_str();
      return basic(DBUS_TYPE_STRING, &v);
    }
    case 'o': {
      std::string path = in.ConsumeBool()
                             ? "/org/mpris/MediaPlayer2/Track/" + std::to_string(in.ConsumeIntegral<std::uint8_t>())
                             : validText(in, 16);
      if (!dbus_validate_path(path.c_str(), nullptr)) path = "/";
      const char* v = path.c_str();
      return basic(DBUS_TYPE_OBJECT_PATH, &v);
    }
    case 'g': {
      const std::string text = signature(anyType(in, 2));
      const char* v = text.c_str();
      return basic(DBUS_TYPE_SIGNATURE, &v);
    }
    case 'v': {
      const Type inner = depth > 5 ? Type{'s', {}} : typeFor(name, in, depth + 1);
      DBusMessageIter sub;
      check(dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, signature(inner).c_str(), &sub));
      append(&sub, inner, in, depth + 1, name, name == "Metadata" ? Names::kMetadata : names);
      check(dbus_message_iter_close_container(it, &sub));
      return;
    }
    case 'a': {
      DBusMessageIter sub;
      check(dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, signature(type.kids[0]).c_str(), &sub));
      for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
        // The elements of an `as` are mostly names, as in an invalidated list.
        const bool named = type.kids[0].code == 's' && in.ConsumeBool();
        if (named) {
          const char* v = names == Names::kProperties ? pickName(in, kPropertyNames) : pickName(in, kMetadataKeys);
          check(dbus_message_iter_append_basic(&sub, DBUS_TYPE_STRING, &v));
        } else {
          append(&sub, type.kids[0], in, depth + 1, std::string(), names);
        }
      }
      check(dbus_message_iter_close_container(it, &sub));
      return;
    }
    case 'e': {
      const std::string entry = "{" + signature(type.kids[0]) + signature(type.kids[1]) + "}";
      DBusMessageIter sub;
      check(dbus_message_iter_open_container(it, DBUS_TYPE_ARRAY, entry.c_str(), &sub));
      for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
        DBusMessageIter pair;
        check(dbus_message_iter_open_container(&sub, DBUS_TYPE_DICT_ENTRY, nullptr, &pair));
        std::string key;
        if (type.kids[0].code == 's' && in.ConsumeIntegralInRange(0, 4) > 0) {
          key = names == Names::kProperties ? pickName(in, kPropertyNames) : pickName(in, kMetadataKeys);
          const char* v = key.c_str();
          check(dbus_message_iter_append_basic(&pair, DBUS_TYPE_STRING, &v));
        } else {
          append(&pair, type.kids[0], in, depth + 1, std::string(), names);
        }
        append(&pair, type.kids[1], in, depth + 1, key, names);
        check(dbus_message_iter_close_container(&sub, &pair));
      }
      check(dbus_message_iter_close_container(it, &sub));
      return;
    }
    default: {  // 'r'
      DBusMessageIter sub;
      check(dbus_message_iter_open_container(it, DBUS_TYPE_STRUCT, nullptr, &sub));
      for (const Type& kid : type.kids) append(&sub, kid, in, depth + 1, std::string(), names);
      check(dbus_message_iter_close_container(it, &sub));
      return;
    }
  }
}

// The argument lists a player sends: mostly the right signature, else any.
enum class Shape { kPropertiesChanged, kSeeked, kGetAll, kGetPosition, kGetIdentity };

void appendArguments(DBusMessage* message, Shape shape, FuzzedDataProvider& in) {
  DBusMessageIter it;
  dbus_message_iter_init_append(message, &it);
  std::vector<Type> types;
  std::vector<std::string> names;  // the property each argument stands for
  switch (shape) {
    case Shape::kPropertiesChanged:
      types = {{'s', {}}, {'e', {{'s', {}}, {'v', {}}}}, {'a', {{'s', {}}}}};
      names = {"", "", ""};
      break;
    case Shape::kSeeked:
      types = {{'x', {}}};
      names = {"Position"};
      break;
    case Shape::kGetAll:
      types = {{'e', {{'s', {}}, {'v', {}}}}};
      names = {""};
      break;
    case Shape::kGetPosition:
    case Shape::kGetIdentity:
      types = {{'v', {}}};
      names = {shape == Shape::kGetPosition ? "Position" : "Identity"};
      break;
  }
  const int how = in.ConsumeIntegralInRange(0, 9);
  if (how == 0) {  // any arguments at all
    types.clear();
    for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) types.push_back(anyType(in, 0));
    names.assign(types.size(), std::string());
  } else if (how == 1) {  // one argument of another type
    const std::size_t at = in.ConsumeIntegralInRange<std::size_t>(0, types.size() - 1);
    types[at] = anyType(in, 0);
  } else if (how == 2) {  // one argument too many or too few
    if (in.ConsumeBool()) {
      types.pop_back();
      names.pop_back();
    } else {
      types.push_back(anyType(in, 0));
      names.emplace_back();
    }
  }
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (shape == Shape::kPropertiesChanged && i == 0 && types[0].code == 's' && in.ConsumeIntegralInRange(0, 5) > 0) {
      // The interface the change is about.
      const char* v = in.ConsumeIntegralInRange(0, 3) > 0 ? "org.mpris.MediaPlayer2.Player" : "org.mpris.MediaPlayer2";
      check(dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &v));
      continue;
    }
    append(&it, types[i], in, 0, names[i], Names::kProperties);
  }
}

// The two ends of a private peer-to-peer connection, made once per process: the Qt end (which the mirror reads
// from) calls, and the libdbus end answers with what the input says, so the Qt end receives it as from a bus.
class Peer {
 public:
  static Peer& get() {
    static Peer* peer = new Peer;  // lives as long as the process
    return *peer;
  }

  // The Qt end's call, answered by `answer` on the libdbus end, as the Qt end received the answer.
  template <typename Answer>
  QDBusMessage roundTrip(Answer&& answer) {
    const QDBusMessage call = QDBusMessage::createMethodCall(QString(), QStringLiteral("/kb/fuzz"),
                                                             QStringLiteral("kb.Fuzz"), QStringLiteral("Answer"));
    QDBusPendingCall pending = qt_.asyncCall(call);
    DBusMessage* received = nullptr;
    while (!received) {
      check(dbus_connection_read_write(raw_, 1000));
      while (DBusMessage* message = dbus_connection_pop_message(raw_)) {
        if (!received && dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL)
          received = message;
        else
          dbus_message_unref(message);
      }
    }
    DBusMessage* reply = answer(received);
    check(dbus_connection_send(raw_, reply, nullptr));
    dbus_connection_flush(raw_);
    dbus_message_unref(reply);
    dbus_message_unref(received);
    pending.waitForFinished();
    return pending.reply();
  }

 private:
  Peer() : qt_(QStringLiteral("unconnected")) {
    // A private (0700) directory for the socket, removed when the process ends normally.
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/kb-mirror-fuzz-XXXXXX"));
    check(dir.isValid());
    auto* server = new QDBusServer(QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("peer")));
    check(server->isConnected());
    std::optional<QDBusConnection> accepted;
    QObject::connect(server, &QDBusServer::newConnection,
                     [&accepted](const QDBusConnection& connection) { accepted = connection; });
    DBusError error;
    dbus_error_init(&error);
    raw_ = dbus_connection_open_private(server->address().toUtf8().constData(), &error);
    check(raw_ != nullptr);
    dbus_connection_set_exit_on_disconnect(raw_, false);
    const QDeadlineTimer deadline(10s);
    while (!accepted || !dbus_connection_get_is_authenticated(raw_)) {
      check(!deadline.hasExpired());
      dbus_connection_read_write(raw_, 10);
      QCoreApplication::processEvents();
    }
    qt_ = *accepted;
  }

  QDBusConnection qt_;
  DBusConnection* raw_ = nullptr;
};

// What the harness knows the mirror must hold: the followed players and their owners, and those that got no
// answer to a GetAll since their owner last changed (they cannot be preferred).
struct Model {
  std::map<QString, QString> owners;
  std::set<QString> unread;
  std::set<QString> flooded;  // a signal over its budget came from their owners since the last look
};

QString serviceName(int n) { return QStringLiteral("org.mpris.MediaPlayer2.p%1").arg(n, 2, 10, QLatin1Char('0')); }
QString ownerName(int n) { return QStringLiteral(":1.%1").arg(n); }
constexpr int kServices = MprisMirror::kMostPlayers + 8;
constexpr int kOwners = 12;

// What a signal from `owner` asked for: only known bits, and a signal over the budget asks for nothing else and
// marks its player changed. A signal from a name no followed player has asks for nothing.
unsigned checkReads(unsigned reads, MprisMirror& mirror, Model& model, const QString& owner) {
  check(reads <= (MprisMirror::kAll | MprisMirror::kPosition | MprisMirror::kIdentity | MprisMirror::kLater));
  check(!(reads & MprisMirror::kLater) || reads == MprisMirror::kLater);
  const QString service = mirror.serviceOf(owner);
  check(!service.isEmpty() || reads == MprisMirror::kNothing);
  if (reads == MprisMirror::kLater) model.flooded.insert(service);
  return reads;
}

void checkMirror(MprisMirror& mirror, Model& model, Clock::time_point now, double updatedAtMs) {
  QStringList expected;
  for (const auto& [service, owner] : model.owners) expected.append(service);
  check(mirror.services() == expected);
  check(expected.size() <= MprisMirror::kMostPlayers);
  for (const auto& [service, owner] : model.owners) {
    check(mirror.ownerOf(service) == owner);
    check(mirror.ownerOf(mirror.serviceOf(owner)) == owner);
  }
  for (int n = 0; n < kServices; ++n) {
    if (!model.owners.count(serviceName(n))) check(!mirror.identity(serviceName(n)) && !mirror.follows(serviceName(n)));
  }

  const auto preferred = mirror.preferred(now);
  if (preferred) {
    check(model.owners.count(preferred->service) && !model.unread.count(preferred->service));
    check(preferred->owner == model.owners.at(preferred->service));
    // The position stays within the clamp the mirror documents (about 31 years either way).
    check(std::abs(preferred->positionUs) <= 1'000'000'000'000'000);
    // Which player is preferred does not depend on the time; a player not playing stands still.
    const auto later = mirror.preferred(now + 1h);
    check(later && later->service == preferred->service && later->status == preferred->status);
    if (preferred->status != QLatin1String("Playing")) check(later->positionUs == preferred->positionUs);
    kb::fuzz::connectorAccepts(MprisMusicAccess::snapshotOf(*preferred, updatedAtMs));
  }
  check(!mirror.anyPlaying() || (preferred && preferred->status == QLatin1String("Playing")));
  const QStringList due = mirror.positionsDue(now);
  check(due.isEmpty() || mirror.anyPlaying());
  for (const QString& service : due) check(model.owners.count(service) && !model.unread.count(service));
  // Only a flood marks a player changed, and each mark is returned once.
  const QStringList changed = mirror.changedPlayers();
  check(std::set<QString>(changed.begin(), changed.end()) == model.flooded);
  check(mirror.changedPlayers().isEmpty());
  model.flooded.clear();
}

const char* const kErrors[] = {"org.freedesktop.DBus.Error.Failed", "org.freedesktop.DBus.Error.UnknownProperty",
                               "org.freedesktop.DBus.Error.NoReply", "org.mpris.Fuzz.Error"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kb::fuzz::startQt();
  Peer& peer = Peer::get();
  FuzzedDataProvider in(data, size);
  MprisMirror mirror(std::chrono::milliseconds(in.ConsumeIntegralInRange(1, 10'000)));
  Model model;
  // The steady clock starts anywhere in its first 30 years and never goes back; 250 years fit its nanoseconds.
  const Clock::time_point start = Clock::time_point{} + std::chrono::seconds(in.ConsumeIntegralInRange(0, 946'080'000));
  const Clock::time_point end = Clock::time_point{} + 250 * 8760h;
  Clock::time_point now = start;
  const double startMs = 1'765'000'000'000.5;

  for (int step = 0; step < 96 && in.remaining_bytes() > 0; ++step) {
    const int op = in.ConsumeIntegralInRange(0, 10);
    // Mostly a followed player and its owner, so that signals and answers meet the player they are about.
    QString service = serviceName(in.ConsumeIntegralInRange(0, kServices - 1));
    QString owner = ownerName(in.ConsumeIntegralInRange(0, kOwners - 1));
    if (!model.owners.empty() && in.ConsumeIntegralInRange(0, 3) > 0) {
      const auto it =
          std::next(model.owners.begin(), in.ConsumeIntegralInRange<long>(0, long(model.owners.size()) - 1));
      service = it->first;
      owner = it->second;
    }
    switch (op) {
      case 0: {  // a player appears (or changes owner), or a crowd of them, up to and past the limit
        const int crowd = in.ConsumeIntegralInRange(0, 3) == 0 ? in.ConsumeIntegralInRange(2, kServices) : 1;
        const int first = in.ConsumeIntegralInRange(0, kServices - 1);
        for (int n = 0; n < crowd; ++n) {
          const QString name = crowd == 1 ? service : serviceName((first + n) % kServices);
          const QString by = crowd == 1 ? owner : ownerName((first + n) % kOwners);
          const bool known = model.owners.count(name) > 0;
          const bool followed = mirror.follow(name, by);
          check(followed == (known || model.owners.size() < std::size_t(MprisMirror::kMostPlayers)));
          if (followed && (!known || model.owners[name] != by)) model.unread.insert(name);
          if (followed) model.owners[name] = by;
        }
        break;
      }
      case 1:  // a player leaves
        mirror.forget(service);
        model.owners.erase(service);
        model.unread.erase(service);
        break;
      case 2:
      case 3:
      case 4: {  // a signal from `owner`
        const bool properties = op != 4;
        const QDBusMessage carrier = peer.roundTrip([&](DBusMessage* call) {
          DBusMessage* reply = dbus_message_new_method_return(call);
          appendArguments(reply, properties ? Shape::kPropertiesChanged : Shape::kSeeked, in);
          return reply;
        });
        check(carrier.type() == QDBusMessage::ReplyMessage);
        checkReads(properties ? mirror.propertiesChanged(owner, carrier.arguments(), now)
                              : mirror.seeked(owner, carrier.arguments(), now),
                   mirror, model, owner);
        break;
      }
      case 5:
      case 6:
      case 7: {  // the answer to a read of `service`, from its owner mostly
        const Shape shape = op == 5 ? Shape::kGetAll : op == 6 ? Shape::kGetPosition : Shape::kGetIdentity;
        const int from = in.ConsumeIntegralInRange(0, 9);
        const QString sender = from < 7 && model.owners.count(service) ? model.owners[service]
                               : from < 9                              ? owner
                                                                       : QString();
        const QDBusMessage reply = peer.roundTrip([&](DBusMessage* call) {
          DBusMessage* answer = nullptr;
          if (in.ConsumeIntegralInRange(0, 6) == 0) {
            answer = dbus_message_new_error(call, pickName(in, kErrors), validText(in, 20).c_str());
            if (in.ConsumeBool()) appendArguments(answer, shape, in);
          } else {
            answer = dbus_message_new_method_return(call);
            appendArguments(answer, shape, in);
          }
          if (!sender.isEmpty()) check(dbus_message_set_sender(answer, sender.toUtf8().constData()));
          return answer;
        });
        check(reply.service() == sender);
        if (shape == Shape::kGetAll) {
          mirror.allRead(service, reply, now);
          if (model.owners.count(service) && model.owners[service] == sender) model.unread.erase(service);
        } else if (shape == Shape::kGetPosition) {
          mirror.positionRead(service, reply, now);
          // Whatever the answer, a player is not due again right after its owner answered.
          if (model.owners.count(service) && model.owners[service] == sender)
            check(!mirror.positionsDue(now).contains(service));
        } else {
          mirror.identityRead(service, reply);
        }
        break;
      }
      case 8: {  // time passes: a moment, a while, or years
        const int scale = in.ConsumeIntegralInRange(0, 9);
        const auto leap = scale < 7 ? std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 1'500))
                          : scale < 9
                              ? std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 600'000))
                              : std::chrono::milliseconds(in.ConsumeIntegralInRange<std::int64_t>(0, 315'360'000'000));
        if (end - now > leap) now += leap;
        break;
      }
      default: {  // a flood of Seeked (an x arrives as a plain integer)
        // At most the budget is taken in within the second; a taken Seeked moves its player there at once.
        int taken = 0;
        for (int n = in.ConsumeIntegralInRange(0, 40); n > 0; --n) {
          const qlonglong position = anInteger(in);
          if (checkReads(mirror.seeked(owner, {QVariant(position)}, now), mirror, model, owner) !=
              MprisMirror::kPosition)
            continue;
          ++taken;
          const auto preferred = mirror.preferred(now);
          if (preferred && preferred->service == mirror.serviceOf(owner)) {
            check(preferred->positionUs ==
                  std::clamp<qlonglong>(position, -1'000'000'000'000'000, 1'000'000'000'000'000));
          }
        }
        check(taken <= MprisMirror::kMostSignalsPerSecond);
        break;
      }
    }
    const double updatedAtMs =
        std::min(startMs + double(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count()), 9e12);
    checkMirror(mirror, model, now, updatedAtMs);
  }
  return 0;
}
