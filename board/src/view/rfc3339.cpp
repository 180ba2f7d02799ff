/*
 * Formats a millisecond time as UTC text through the chrono calendar types.
 */
#include <chrono>
#include <cstdio>

#include "view/text.h"

namespace venkoip::board {

std::string Rfc3339(TimeMs time) {
  using namespace std::chrono;
  // Whole seconds, rounded down, also before 1970.
  const sys_seconds seconds = floor<std::chrono::seconds>(sys_time<milliseconds>(milliseconds(time)));
  // The day is floored too, so the remainder stays within 0 to 86399 seconds: -1 s gives
  // 1969-12-31 and 23:59:59, where truncation would give 1970-01-01 and a negative clock.
  const sys_days day = floor<days>(seconds);
  const year_month_day date(day);
  const hh_mm_ss<std::chrono::seconds> clock(seconds - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

}  // namespace venkoip::board
