/*
 * Builds, changes and reads typed values in memory. The scalar factories pack a value into raw
 * bytes with rawBytes, and the dataAs readers reverse that with fromRaw, which checks the size but
 * not the type code, so callers test type() first. Records collect keyword parameters instead, and
 * makeObjectSpecifier uses them to nest one reference inside another.
 */
#include "music/bridge/descriptor.h"

#include <cstring>

namespace kb::music::bridge {

QString fourCCText(FourCharCode code) {
  char text[4] = {char(code >> 24), char(code >> 16), char(code >> 8), char(code)};
  return QString::fromLatin1(text, 4);
}

namespace {
template <class T>
QByteArray rawBytes(T value) {
  // The bytes are in the machine's own order, as fromRaw expects, so they are not the readable
  // character order that fourCCText gives.
  return QByteArray(reinterpret_cast<const char*>(&value), sizeof value);
}
template <class T>
std::optional<T> fromRaw(const QByteArray& data) {
  if (data.size() != qsizetype(sizeof(T))) return std::nullopt;
  T value;
  // Copied rather than cast, because the byte array does not promise the alignment T needs.
  std::memcpy(&value, data.constData(), sizeof value);
  return value;
}
}  // namespace

Descriptor Descriptor::withData(FourCharCode type, QByteArray data) {
  Descriptor d;
  d.type_ = type;
  d.data_ = std::move(data);
  return d;
}

Descriptor Descriptor::typeCode(FourCharCode value) { return withData(code::kType, rawBytes(value)); }
Descriptor Descriptor::enumerated(FourCharCode value) { return withData(code::kEnum, rawBytes(value)); }
Descriptor Descriptor::int32(std::int32_t value) { return withData(code::kLong, rawBytes(value)); }
Descriptor Descriptor::int64(std::int64_t value) { return withData(code::kComp, rawBytes(value)); }
Descriptor Descriptor::boolean(bool value) { return withData(code::kBool, QByteArray(1, value ? '\1' : '\0')); }
Descriptor Descriptor::text(const QString& value) { return withData(code::kUtf8Text, value.toUtf8()); }

Descriptor Descriptor::record(FourCharCode type) {
  Descriptor d;
  d.type_ = type;
  d.record_ = true;
  return d;
}

std::optional<int> Descriptor::countItems() const {
  if (!record_) return std::nullopt;
  return int(params_.size());
}

const Descriptor* Descriptor::param(FourCharCode keyword) const {
  for (const Param& p : params_) {
    if (p.keyword == keyword) return &p.value;
  }
  // A found pointer leads into params_, so it must not be used after the record is changed or
  // destroyed.
  return nullptr;
}

void Descriptor::putParam(FourCharCode keyword, Descriptor value) {
  // Set even if the value held plain data; type_ and data_ stay as they were.
  record_ = true;
  for (Param& p : params_) {
    if (p.keyword == keyword) {
      p.value = std::move(value);
      return;
    }
  }
  params_.push_back(Param{keyword, std::move(value)});
}

bool Descriptor::operator==(const Descriptor& other) const {
  // Parameters compare in the order they were added, so two records with equal parameters in
  // another order are unequal.
  return type_ == other.type_ && data_ == other.data_ && record_ == other.record_ && params_ == other.params_;
}

std::optional<std::uint32_t> Descriptor::dataAsUInt32() const { return fromRaw<std::uint32_t>(data_); }
std::optional<std::int32_t> Descriptor::dataAsInt32() const { return fromRaw<std::int32_t>(data_); }
std::optional<std::int64_t> Descriptor::dataAsInt64() const { return fromRaw<std::int64_t>(data_); }

Descriptor makeObjectSpecifier(FourCharCode wantClass, const Descriptor& container, FourCharCode form,
                               const Descriptor& key) {
  Descriptor spec = Descriptor::record(code::kObjectSpecifier);
  spec.putParam(code::kWant, Descriptor::typeCode(wantClass));
  spec.putParam(code::kForm, Descriptor::enumerated(form));
  spec.putParam(code::kSeld, key);
  spec.putParam(code::kFrom, container);
  return spec;
}

}  // namespace kb::music::bridge
