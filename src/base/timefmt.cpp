/*
 * Turns clock instants into local or UTC text and parses RFC 3339 text back into an instant.
 * Formatting goes through a broken-down std::tm, while parsing and the zone offset share one
 * calendar calculation that does not consult the system's zone. Parsing gives nothing for text
 * that departs from the format, for impossible dates and for instants outside the clock's range.
 */
#include "base/timefmt.h"

#include <cstdio>
#include <ctime>

namespace velmarin::base {
namespace {

std::tm localTm(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::tm utcTm(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The -3 wraps in unsigned arithmetic and still gives m - 3: 1 March comes out as day 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

long long secondsOf(const std::tm& tm) {
  return daysFromCivil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)) *
             86400 +
         tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
}

std::string format(const std::tm& tm, const char* fmt) {
  char buf[64];
  // strftime returns 0 when the result does not fit the buffer, which yields an empty string.
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string formatLocal(SysTime t, const char* fmt) { return format(localTm(t), fmt); }

std::string rfc3339Local(SysTime t) {
  std::tm local = localTm(t);
  // The offset is the gap between both wall clocks read as if they were UTC: 21:00 local against
  // 00:00 UTC the next day gives -10800, written "-03:00".
  long long offset = secondsOf(local) - secondsOf(utcTm(t));
  char zone[32];
  char sign = offset < 0 ? '-' : '+';
  long long a = offset < 0 ? -offset : offset;
  std::snprintf(zone, sizeof zone, "%c%02lld:%02lld", sign, a / 3600, (a / 60) % 60);
  return format(local, "%Y-%m-%dT%H:%M:%S") + zone;
}

std::string rfc3339UTC(SysTime t) { return format(utcTm(t), "%Y-%m-%dT%H:%M:%SZ"); }

std::string dayLocal(SysTime t) { return formatLocal(t, "%Y-%m-%d"); }

std::string hourLocal(SysTime t) { return formatLocal(t, "%H:%M:%S"); }

std::string logStampLocal(SysTime t) { return formatLocal(t, "%Y-%m-%d %H:%M:%S"); }

std::optional<SysTime> parseRFC3339(std::string_view s) {
  // Reads exactly n digits, refusing signs and blanks, and checks the bounds before touching the
  // text.
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The size test comes before the direct indexing; the shortest valid text, such as
  // "2024-01-02T03:04:05Z", has 20 characters.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
      !digits(17, 2, sec)) {
    return std::nullopt;
  }
  // February is listed with 29 days, and the leap test below refuses that day in common years.
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      sec > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    // The first digit is worth 100000000 ns, so ".25" gives 250000000. After nine digits scale is
    // 0 and further digits are accepted without effect.
    long long scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  long long offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else {
    int oh, om;
    // The exact length is tested first, so the sign and colon can be indexed.
    if (pos + 6 != s.size() || (s[pos] != '+' && s[pos] != '-') || !digits(pos + 1, 2, oh) || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted later: 12:00:00+02:00 becomes 10:00:00 UTC.
    offset = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  }
  if (pos != s.size()) return std::nullopt;
  long long secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600LL +
                   mi * 60LL + sec - offset;
  // The clock counts in a fixed unit: instants it cannot hold are not valid here.
  constexpr long long kLimit = std::chrono::duration_cast<std::chrono::seconds>(SysTime::duration::max()).count() - 1;
  // The second held back in kLimit leaves room for the fraction added below.
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  return SysTime(std::chrono::seconds(secs)) +
         std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(nanos));
}

}  // namespace velmarin::base
