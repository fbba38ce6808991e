// What the connector takes in a snapshot's track and times, so that what a music source publishes is never refused.
#pragma once

#include <QString>

namespace kb::music {

// Longest name, artist or album, in bytes of UTF-8.
inline constexpr qsizetype kNativeTextBytes = 1000;
// Longest position or length: seven days.
inline constexpr double kNativeLongestMs = 604800000;

// A name or artist the connector keeps: at most 1,000 bytes, with something left once control characters,
// U+FEFF and white space are taken out.
bool publishableName(const QString& text);
// An album the connector keeps (it may be empty).
bool publishableAlbum(const QString& text);
// Milliseconds within zero and seven days; a value that is not a number is zero.
double publishableMs(double ms);

}  // namespace kb::music
