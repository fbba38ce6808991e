// Retry-After: delay seconds or one of the three HTTP date forms.
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "cloud/client.h"

namespace kb::cloud {

namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

// A cursor that consumes a date text piece by piece; any mismatch makes it fail.
struct Scanner {
  std::string_view s;
  bool ok = true;

  void lit(std::string_view t) {
    if (ok && s.substr(0, t.size()) == t) {
      s.remove_prefix(t.size());
    } else {
      ok = false;
    }
  }
  int digits(std::size_t n) {
    int v = 0;
    if (!ok || s.size() < n) return ok = false, 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return ok = false, 0;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  // A day of month written as two digits or as a space and one digit.
  int paddedDay() {
    if (ok && !s.empty() && s[0] == ' ') {
      s.remove_prefix(1);
      return digits(1);
    }
    return digits(2);
  }
  template <std::size_t N>
  int oneOf(const std::array<std::string_view, N>& words) {
    for (std::size_t i = 0; ok && i < N; ++i) {
      if (s.substr(0, words[i].size()) == words[i]) {
        s.remove_prefix(words[i].size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
  // A zone abbreviation such as GMT; the date is read as UTC.
  void zone() {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= 'A' && s[n] <= 'Z') ++n;
    if (n < 3 || n > 5) ok = false;
    s.remove_prefix(std::min(n, s.size()));
  }
  bool end() const { return ok && s.empty(); }
};

struct Civil {
  int year, month, day, hour, minute, second;  // month 0..11
};

// Whole seconds: a date up to year 9999 fits, where nanoseconds end in 2262.
using Seconds = std::chrono::sys_seconds;

std::optional<Seconds> toTime(const Civil& c) {
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
  int maxDay = kDaysIn[c.month] + (c.month == 1 && leap ? 1 : 0);
  if (c.day < 1 || c.day > maxDay || c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  auto ymd = std::chrono::year(c.year) / std::chrono::month(c.month + 1) / std::chrono::day(c.day);
  auto days = std::chrono::sys_days(ymd);
  return Seconds(days.time_since_epoch() + std::chrono::hours(c.hour) + std::chrono::minutes(c.minute) +
                 std::chrono::seconds(c.second));
}

// "08:49:37"
void timeOfDay(Scanner& p, Civil& c) {
  c.hour = p.digits(2);
  p.lit(":");
  c.minute = p.digits(2);
  p.lit(":");
  c.second = p.digits(2);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Seconds> imfFixdate(std::string_view v) {
  Scanner p{v};
  Civil c{};
  p.oneOf(kDays);
  p.lit(", ");
  c.day = p.digits(2);
  p.lit(" ");
  c.month = p.oneOf(kMonths);
  p.lit(" ");
  c.year = p.digits(4);
  p.lit(" ");
  timeOfDay(p, c);
  p.lit(" GMT");
  return p.end() ? toTime(c) : std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Seconds> rfc850(std::string_view v) {
  Scanner p{v};
  Civil c{};
  p.oneOf(kLongDays);
  p.lit(", ");
  c.day = p.digits(2);
  p.lit("-");
  c.month = p.oneOf(kMonths);
  p.lit("-");
  int yy = p.digits(2);
  c.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  p.lit(" ");
  timeOfDay(p, c);
  p.lit(" ");
  p.zone();
  return p.end() ? toTime(c) : std::nullopt;
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Seconds> asctime(std::string_view v) {
  Scanner p{v};
  Civil c{};
  p.oneOf(kDays);
  p.lit(" ");
  c.month = p.oneOf(kMonths);
  p.lit(" ");
  c.day = p.paddedDay();
  p.lit(" ");
  timeOfDay(p, c);
  p.lit(" ");
  c.year = p.digits(4);
  return p.end() ? toTime(c) : std::nullopt;
}

// A decimal integer with an optional sign; nothing when it does not parse or overflows.
std::optional<std::int64_t> integer(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || v[0] < '0' || v[0] > '9') return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return negative ? -n : n;
}

}  // namespace

std::chrono::nanoseconds RetryAfter(std::string_view value, WallTime now) {
  if (auto n = integer(value)) {
    if (*n > 0) return std::chrono::seconds(std::min<std::int64_t>(*n, 86400));
  }
  std::optional<Seconds> date = imfFixdate(value);
  if (!date) date = rfc850(value);
  if (!date) date = asctime(value);
  if (!date) return 0ns;
  // Compared in seconds first, so only a difference of at most a day reaches nanoseconds.
  const auto nowSeconds = std::chrono::floor<std::chrono::seconds>(now);
  if (*date < nowSeconds) return 0ns;
  if (*date - nowSeconds > 24h) return 24h;
  const auto delay = WallTime(date->time_since_epoch()) - now;
  return delay > 0ns ? std::chrono::nanoseconds(delay) : 0ns;
}

}  // namespace kb::cloud
