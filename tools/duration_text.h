// How every program of this project writes a length of video to a person:
// the way a video player shows it, "1:01" (minutes and seconds) or
// "1:02:03" from an hour on, rounded to the nearest second. The simulator's
// summary, dashcam-export's lines and its report all use this one form, so
// that one recording reads the same everywhere.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

inline std::string duration_text(double seconds) {
  if (!(seconds > 0)) seconds = 0;  // also NaN
  if (seconds > 1e9) seconds = 1e9;
  const long long total = std::llround(seconds);
  char buf[40];
  if (total >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", total / 60, total % 60);
  }
  return buf;
}
