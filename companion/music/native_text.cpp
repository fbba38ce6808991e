#include "music/native_text.h"

#include <QList>
#include <QStringView>
#include <algorithm>
#include <cmath>

namespace kb::music {

namespace {

// The connector's own sets: C0 and C1 controls, and the white space it collapses.
bool invisible(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xFEFF) return true;
  switch (c) {
    case ' ': case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

bool publishableAlbum(const QString& text) { return text.toUtf8().size() <= kNativeTextBytes; }

bool publishableName(const QString& text) {
  if (!publishableAlbum(text)) return false;
  // An unpaired surrogate goes out as U+FFFD, which is visible.
  for (char32_t c : QStringView(text).toUcs4()) {
    if (!invisible(c)) return true;
  }
  return false;
}

double publishableMs(double ms) {
  if (std::isnan(ms)) return 0;
  return std::clamp(ms, 0.0, kNativeLongestMs);
}

}  // namespace kb::music
