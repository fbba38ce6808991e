// The privacy filter of the music diagnostics report: only keys that can carry no track or account data survive.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

#include "music/native_music_controller.h"
#include "platform/texts.h"

namespace kb::music {

using protocol::JSONObject;

namespace {

// An allow-list: the report loop asks for these keys by name, so a key that is not listed is
// dropped whatever it holds. A key added here goes out with its value, so it must be one whose
// number cannot point to a track or an account.
const QStringList kNumberKeys = {"automationStatus",      "identifierReadError",   "libraryLookupError",
                                 "libraryDescriptorType", "libraryReferenceClass", "currentReferenceError",
                                 "currentDescriptorType", "currentReferenceClass", "currentReferenceForm",
                                 "currentContainerClass", "resolvedIdentityError", "capturedIdentityError",
                                 "favoriteReadError"};

const QStringList kBoolKeys = {"automationAllowed",        "persistentIdAvailable",    "databaseIdAvailable",
                               "itemIdAvailable",          "cachedReference",          "libraryLookupAttempted",
                               "libraryReferenceAccepted", "currentFileShape",         "currentStreamShape",
                               "currentSubscriptionShape", "currentUserPlaylistShape", "resolvedIdentityMatches",
                               "favoriteReadable",         "favoriteWritable"};

// Stage is text, so its key being known is not enough: the value itself must equal one of these
// strings, or the stage is left out.
const QStringList kStages = {
    "not_observed",         "unavailable", "reading_playback",     "connection_failed", "stopped",
    "favorite_read_failed", "ready",       "reference_unavailable"};

const QStringList kChainNumberKeys = {"descriptorType", "referenceClass", "referenceForm",
                                      "fieldCount",     "identifierType", "identifierSize"};
const QStringList kChainBoolKeys = {"classValid", "formValid", "identifierNonzero"};
const QStringList kTerminations = {"null", "unsupported", "missing", "missing_container", "depth_limit"};

// Bounds the report however long a chain the diagnostics carry.
constexpr qsizetype kMostChainEntries = 8;

// A missing key, a value of another type, NaN and infinity all come back as nullopt, so callers
// skip the key. JSON has no way to write a number that is not finite.
std::optional<double> finiteNumber(const JSONObject& object, const QString& key) {
  const auto value = object.value(key).number();
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

// Rebuilds an entry from the allowed keys instead of copying it and removing others, so an unknown
// field cannot slip through. An entry with nothing allowed in it becomes an empty object and keeps
// its place in the chain.
QJsonObject chainEntry(const JSONObject& entry) {
  QJsonObject out;
  for (const auto& key : kChainNumberKeys) {
    const auto value = finiteNumber(entry, key);
    // Keeps whole numbers that fit 32 unsigned bits: 0 and 4294967295 pass, while -1, 1.5 and
    // 4294967296 are dropped.
    if (value && *value >= 0 && *value <= 4294967295.0 && std::trunc(*value) == *value) out.insert(key, *value);
  }
  for (const auto& key : kChainBoolKeys) {
    if (const auto value = entry.value(key).boolean()) out.insert(key, *value);
  }
  if (const auto termination = entry.value("termination").string();
      termination && kTerminations.contains(*termination)) {
    out.insert("termination", *termination);
  }
  return out;
}

}  // namespace

// Starts from an empty report and copies over what passes the lists, so a rejected value leaves
// its key out and does not fail the report.
QString NativeMusicController::diagnosticReport(const JSONObject& diagnostics) {
  QJsonObject report{{"schemaVersion", 1}};
  for (const auto& key : kNumberKeys) {
    if (const auto value = finiteNumber(diagnostics, key)) report.insert(key, *value);
  }
  for (const auto& key : kBoolKeys) {
    if (const auto value = diagnostics.value(key).boolean()) report.insert(key, *value);
  }
  if (const auto stage = diagnostics.value("stage").string(); stage && kStages.contains(*stage)) {
    report.insert("stage", *stage);
  }
  if (const auto chain = diagnostics.value("currentReferenceChain").array()) {
    QJsonArray entries;
    // The cut comes before the type test, so elements that are not objects use up places: ten
    // elements with two strings among the first eight give six entries.
    for (const auto& element : chain->mid(0, kMostChainEntries)) {
      if (const auto entry = element.object()) entries.append(chainEntry(*entry));
    }
    report.insert("currentReferenceChain", entries);
  }
  // QJsonObject keeps its keys sorted; whole numbers are written without a fraction.
  const QByteArray text = QJsonDocument(report).toJson(QJsonDocument::Indented);
  if (text.isEmpty()) return platform::text(platform::Text::diagnosticsUnavailable);
  return QString::fromUtf8(text);
}

}  // namespace kb::music
