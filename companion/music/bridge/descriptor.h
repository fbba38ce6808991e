// Descriptor: the typed values of the event layer that the bridge reads and writes.
#pragma once

#include <QByteArray>
#include <cstdint>
#include <optional>
#include <vector>

#include "music/bridge/four_char_code.h"

namespace kb::music::bridge {

// A typed value as the event layer passes it around: a type code and raw data, or (for records such as object
// specifiers and reply events) a list of keyword parameters. Copies are deep and independent.
class Descriptor {
 public:
  // The null descriptor with no data: it stands for the application in an object specifier.
  Descriptor() = default;

  static Descriptor withData(FourCharCode type, QByteArray data);
  static Descriptor typeCode(FourCharCode value);
  static Descriptor enumerated(FourCharCode value);
  static Descriptor int32(std::int32_t value);
  static Descriptor int64(std::int64_t value);
  static Descriptor boolean(bool value);  // "bool" with one byte
  static Descriptor text(const QString& value);
  static Descriptor record(FourCharCode type);

  FourCharCode type() const { return type_; }
  qsizetype dataSize() const { return data_.size(); }
  const QByteArray& data() const { return data_; }

  // Keyword parameters exist only on records.
  bool isRecord() const { return record_; }
  std::optional<int> countItems() const;
  const Descriptor* param(FourCharCode keyword) const;
  void putParam(FourCharCode keyword, Descriptor value);  // replaces an existing one; makes this a record

  bool operator==(const Descriptor& other) const;

  // Raw readers for fixed-size data; none unless the size is exactly right.
  std::optional<std::uint32_t> dataAsUInt32() const;
  std::optional<std::int32_t> dataAsInt32() const;
  std::optional<std::int64_t> dataAsInt64() const;

 private:
  struct Param;
  FourCharCode type_ = code::kNull;
  QByteArray data_;
  bool record_ = false;
  std::vector<Param> params_;
};

struct Descriptor::Param {
  FourCharCode keyword;
  Descriptor value;
  bool operator==(const Param&) const = default;
};

// An object specifier record { want, form, seld, from }.
Descriptor makeObjectSpecifier(FourCharCode wantClass, const Descriptor& container, FourCharCode form,
                               const Descriptor& key);

}  // namespace kb::music::bridge
