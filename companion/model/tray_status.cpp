#include "model/tray_status.h"

#include "model/status_texts.h"
#include "platform/texts.h"

namespace kb::model {

using platform::Text;
using platform::text;
using protocol::JSONObject;

namespace {

const QString kPaused = QStringLiteral("Connector paused. Reconnect to resume.");
const QString kNotPaired = QStringLiteral("Not paired yet. Open Settings to pair with KestrelBox.");
const QString kSharing = QStringLiteral("Sharing with KestrelBox");

bool cloudNeedsUser(const QString& code) {
  return code == u"authorization_invalid" || code == u"legal_acceptance_required";
}

}  // namespace

QString trayText(const QString& text) {
  QString kept;
  kept.reserve(text.size());
  for (const QChar c : text) {
    // A newline or tab in a title would break the tooltip's lines; the other controls show as boxes.
    if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator) continue;
    kept.append(c);
  }
  kept = kept.trimmed();
  if (kept.size() <= kLongestTrayText) return kept;
  // Cut on a character, not inside a surrogate pair.
  qsizetype end = kLongestTrayText;
  if (kept.at(end - 1).isHighSurrogate()) --end;
  return kept.left(end).trimmed();
}

QString TrayStatus::toolTip() const {
  QString text = QStringLiteral("KestrelBox Companion\n") + line;
  if (!detail.isEmpty()) text += u'\n' + detail;
  return text;
}

TrayStatus trayStatus(const TrayInput& input) {
  TrayStatus out;
  if (!input.ready) {
    out.line = input.message;
    if (input.givenUp) out.attention = Attention::connectorGivenUp;
    else if (input.keyringUnavailable) out.attention = Attention::keyringUnavailable;
    return out;
  }
  if (input.paused) {
    out.line = kPaused;
    return out;
  }
  const std::optional<JSONObject> cloud = objectMember(input.status, QStringLiteral("cloud"));
  const QString cloudSentence = CloudStatus::message(cloud);
  const QString cloudCode = cloud ? cloud->value(QStringLiteral("code")).string().value_or(QString()) : QString();
  if (!cloudSentence.isEmpty() && cloudNeedsUser(cloudCode)) {
    out.line = cloudSentence;
    out.attention = Attention::cloudNeedsUser;
    return out;
  }
  if (input.status.value(QStringLiteral("paired")).boolean() == false) {
    out.line = kNotPaired;
    return out;
  }
  if (!cloudSentence.isEmpty()) {
    out.line = cloudSentence;
    return out;
  }
  // Sharing only once the connector says its engine runs; until its first status (or when a start failed for
  // a reason the window's notice gives) the supervisor's line is all there is to say.
  if (input.status.value(QStringLiteral("running")).boolean() != true) {
    out.line = input.message;
    return out;
  }
  out.line = kSharing;
  out.sharing = true;
  if (input.playing) {
    const QString title = trayText(input.playing->title);
    const QString artist = trayText(input.playing->artist);
    const QString player = trayText(input.playing->player);
    // A player without a name of its own is named as the music state names it.
    const QString prefix = player.isEmpty() ? text(Text::playerStatePrefix) : player + QStringLiteral(": ");
    if (!title.isEmpty()) out.detail = prefix + title + QStringLiteral(u" — ") + artist;
  }
  return out;
}

}  // namespace kb::model
