// The descriptor shape tests and reference chains the bridge and its diagnostics use.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "music/bridge/descriptor.h"

// Tests of the reference shapes the bridge may keep, and the reference descriptions for the diagnostics. They see
// only type codes, sizes and flags; a null pointer stands for a missing descriptor.
namespace kb::music::bridge {

// The 4-byte value of `keyword` when that parameter exists with exactly `type` and 4 bytes of data.
std::optional<FourCharCode> readTag(const Descriptor* descriptor, FourCharCode keyword, FourCharCode type);

// Exactly as many unique-id levels as `classes` names (innermost first), ending at the application.
bool scopedTrack(const Descriptor* descriptor, std::initializer_list<FourCharCode> classes);

bool KBMusicDescriptorIsLibraryFile(const Descriptor* descriptor);
bool KBMusicDescriptorIsStream(const Descriptor* descriptor);
bool KBMusicDescriptorIsSubscriptionTrack(const Descriptor* descriptor);
bool KBMusicDescriptorIsUserPlaylistTrack(const Descriptor* descriptor);
bool KBMusicDescriptorIsReadableTrack(const Descriptor* descriptor);

bool KBMusicDescriptorIsBoolean(const Descriptor* descriptor);
std::optional<bool> KBMusicDescriptorBooleanValue(const Descriptor* descriptor);

struct DescriptorShape {
  std::uint32_t descriptorType = 0;
  std::uint32_t referenceClass = 0;
  std::uint32_t referenceForm = 0;
  std::uint32_t containerClass = 0;
  bool operator==(const DescriptorShape&) const = default;
};

DescriptorShape KBMusicDescriptorDiagnosticShape(const Descriptor* descriptor);
QJsonArray KBMusicDescriptorDiagnosticChain(const Descriptor* descriptor);

}  // namespace kb::music::bridge
