// Seams for time and randomness so that logic can run without real time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>

#include "base/error.h"

namespace kb {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime now() const = 0;        // wall clock, for Unix times and dates
  virtual MonoTime monotonic() const = 0;  // for intervals
};

// The real clocks.
Clock& SystemClock();

// A clock that moves only when told; for tests.
class ManualClock : public Clock {
 public:
  ManualClock();
  WallTime now() const override;
  MonoTime monotonic() const override;
  void advance(std::chrono::nanoseconds d);
  void setWall(WallTime t);

 private:
  mutable std::mutex mu_;
  WallTime wall_;
  MonoTime mono_;
};

// Fills the buffer with random bytes or fails.
using RandomSource = std::function<Status(std::span<std::uint8_t>)>;

// The operating system's CSPRNG (OpenSSL RAND_bytes).
Status SecureRandom(std::span<std::uint8_t> out);

// A uniformly distributed double in [0, 1) from the source.
Result<double> RandomFloat(const RandomSource& random);

}  // namespace kb
