/*
 * Tests whether a reference has one of the accepted track shapes, reads booleans, and describes
 * references for the diagnostics. The track tests differ just in the class lists they give
 * scopedTrack, which walks from the track outwards through the nested "from" containers and
 * refuses at the first level that does not fit. The diagnostic functions go on where the tests
 * refuse, reporting 0 or a termination word for what they cannot read. Of an identifier they
 * report the type, the size and whether it is non-zero, not the value.
 */
#include "music/bridge/descriptor_shapes.h"

#include <vector>

namespace kb::music::bridge {

namespace {
constexpr int kChainDepthLimit = 8;
constexpr int kSpecifierFieldCount = 4;

// The record test matters because putParam can turn a null descriptor into a record without
// changing its type or data.
bool isNullWithoutData(const Descriptor& d) { return d.type() == code::kNull && d.dataSize() == 0 && !d.isRecord(); }

// A "long" of 4 bytes or a "comp" of 8 bytes; its value.
std::optional<std::int64_t> identifierValue(const Descriptor& seld) {
  // The type picks the reader and the reader checks the size, so a "long" holding 8 bytes gives no
  // value.
  if (seld.type() == code::kLong) {
    if (auto v = seld.dataAsInt32()) return *v;
  } else if (seld.type() == code::kComp) {
    if (auto v = seld.dataAsInt64()) return *v;
  }
  return std::nullopt;
}

bool scopedTrackOver(const Descriptor* current, const std::vector<FourCharCode>& classes) {
  if (current == nullptr || classes.empty()) return false;
  // For {kFileTrack, kSource} level 0 must be a "cFlT" specifier, its container a "cSrc"
  // specifier, and that one's container a bare null. One level more or fewer fails.
  for (std::size_t level = 0; level < classes.size(); ++level) {
    // Exactly four parameters, so a specifier carrying an extra keyword is refused even when the
    // four expected ones are right.
    if (current->type() != code::kObjectSpecifier || current->countItems() != kSpecifierFieldCount) return false;
    if (readTag(current, code::kWant, code::kType) != classes[level]) return false;
    if (readTag(current, code::kForm, code::kEnum) != code::kFormUniqueId) return false;
    const Descriptor* seld = current->param(code::kSeld);
    if (seld == nullptr) return false;
    auto id = identifierValue(*seld);
    // Zero counts as no identifier; negative values pass.
    if (!id || *id == 0) return false;
    const Descriptor* from = current->param(code::kFrom);
    if (from == nullptr) return false;
    if (level + 1 == classes.size()) return isNullWithoutData(*from);
    current = from;
  }
  return false;
}
}  // namespace

std::optional<FourCharCode> readTag(const Descriptor* descriptor, FourCharCode keyword, FourCharCode type) {
  if (descriptor == nullptr) return std::nullopt;
  const Descriptor* p = descriptor->param(keyword);
  // A record is refused even with the right type, since putParam leaves the type and data of the
  // value it converts in place.
  if (p == nullptr || p->type() != type || p->isRecord()) return std::nullopt;
  return p->dataAsUInt32();
}

bool scopedTrack(const Descriptor* descriptor, std::initializer_list<FourCharCode> classes) {
  return scopedTrackOver(descriptor, std::vector<FourCharCode>(classes));
}

bool KBMusicDescriptorIsLibraryFile(const Descriptor* descriptor) {
  return scopedTrack(descriptor, {code::kFileTrack, code::kSource});
}

bool KBMusicDescriptorIsStream(const Descriptor* descriptor) {
  return scopedTrack(descriptor, {code::kUrlTrack, code::kSource});
}

bool KBMusicDescriptorIsSubscriptionTrack(const Descriptor* descriptor) {
  // scopedTrack wants an exact depth, so the playlist directly under the application and the
  // playlist inside a source need a test each.
  return scopedTrack(descriptor, {code::kSharedTrack, code::kSubscriptionPlaylist}) ||
         scopedTrack(descriptor, {code::kSharedTrack, code::kSubscriptionPlaylist, code::kSource});
}

bool KBMusicDescriptorIsUserPlaylistTrack(const Descriptor* descriptor) {
  return scopedTrack(descriptor, {code::kSharedTrack, code::kUserPlaylist}) ||
         scopedTrack(descriptor, {code::kSharedTrack, code::kUserPlaylist, code::kSource});
}

bool KBMusicDescriptorIsReadableTrack(const Descriptor* descriptor) {
  return KBMusicDescriptorIsLibraryFile(descriptor) || KBMusicDescriptorIsStream(descriptor) ||
         KBMusicDescriptorIsSubscriptionTrack(descriptor) || KBMusicDescriptorIsUserPlaylistTrack(descriptor);
}

bool KBMusicDescriptorIsBoolean(const Descriptor* descriptor) {
  if (descriptor == nullptr || descriptor->isRecord()) return false;
  switch (descriptor->type()) {
    // "bool" carries its value in one byte, while "true" and "fals" carry it in the type code and
    // must have no data.
    case code::kBool:
      return descriptor->dataSize() == 1;
    case code::kTrue:
    case code::kFalse:
      return descriptor->dataSize() == 0;
    default:
      return false;
  }
}

std::optional<bool> KBMusicDescriptorBooleanValue(const Descriptor* descriptor) {
  if (!KBMusicDescriptorIsBoolean(descriptor)) return std::nullopt;
  // The shape test above has ensured one byte here, so at(0) is in range; any non-zero byte is
  // true.
  if (descriptor->type() == code::kBool) return descriptor->data().at(0) != 0;
  return descriptor->type() == code::kTrue;
}

DescriptorShape KBMusicDescriptorDiagnosticShape(const Descriptor* descriptor) {
  DescriptorShape shape;
  if (descriptor == nullptr) return shape;
  shape.descriptorType = descriptor->type();
  if (descriptor->type() != code::kObjectSpecifier) return shape;
  // 0 stands for a tag that is absent or malformed.
  shape.referenceClass = readTag(descriptor, code::kWant, code::kType).value_or(0);
  shape.referenceForm = readTag(descriptor, code::kForm, code::kEnum).value_or(0);
  const Descriptor* from = descriptor->param(code::kFrom);
  if (from != nullptr && from->type() == code::kObjectSpecifier) {
    shape.containerClass = readTag(from, code::kWant, code::kType).value_or(0);
  }
  return shape;
}

QJsonArray KBMusicDescriptorDiagnosticChain(const Descriptor* descriptor) {
  QJsonArray chain;
  if (descriptor == nullptr) {
    chain.append(QJsonObject{{"termination", "missing"}});
    return chain;
  }
  Descriptor current = *descriptor;
  for (int level = 1; level <= kChainDepthLimit; ++level) {
    QJsonObject entry{{"descriptorType", qint64(current.type())}};
    if (current.type() != code::kObjectSpecifier) {
      // A null that carries data or parameters is "unsupported", not a proper end of the chain.
      entry["termination"] = isNullWithoutData(current) ? "null" : "unsupported";
      chain.append(entry);
      break;
    }
    auto want = readTag(&current, code::kWant, code::kType);
    auto form = readTag(&current, code::kForm, code::kEnum);
    entry["classValid"] = want.has_value();
    entry["formValid"] = form.has_value();
    entry["referenceClass"] = qint64(want.value_or(0));
    entry["referenceForm"] = qint64(form.value_or(0));
    if (auto count = current.countItems()) entry["fieldCount"] = *count;
    if (const Descriptor* seld = current.param(code::kSeld)) {
      entry["identifierType"] = qint64(seld->type());
      entry["identifierSize"] = qint64(seld->dataSize());
      if (auto id = identifierValue(*seld)) entry["identifierNonzero"] = *id != 0;
    }
    const Descriptor* from = current.param(code::kFrom);
    if (from == nullptr) {
      entry["termination"] = "missing_container";
      chain.append(entry);
      break;
    }
    // The eighth level still gets its full entry; its container is not followed, which bounds the
    // walk and the size of the array.
    if (level == kChainDepthLimit) {
      entry["termination"] = "depth_limit";
      chain.append(entry);
      break;
    }
    chain.append(entry);
    // `from` points inside `current`, so it is copied out first; assigning it directly would
    // overwrite the object that owns the source.
    Descriptor next = *from;
    current = std::move(next);
  }
  return chain;
}

}  // namespace kb::music::bridge
