/*
 * Checks the conversion between time points and text in both directions. parseRFC3339 turns a text
 * into an instant, or into nothing when the form or the date is wrong, and the formatters render
 * that instant in local time or in UTC. The expected local texts depend on the process's time
 * zone.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

// The test runner sets TZ=America/Sao_Paulo (UTC-3, no daylight saving since 2019).
namespace velmarin::base {
namespace {

TEST(TimeFmt, FormatsLocalAndUtc) {
  auto t = parseRFC3339("2026-10-15T12:57:51-03:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(rfc3339Local(*t), "2026-10-15T12:57:51-03:00");
  EXPECT_EQ(rfc3339UTC(*t), "2026-10-15T15:57:51Z");
  EXPECT_EQ(dayLocal(*t), "2026-10-15");
  EXPECT_EQ(hourLocal(*t), "12:57:51");
  EXPECT_EQ(logStampLocal(*t), "2026-10-15 12:57:51");
}

TEST(TimeFmt, LocalDayDiffersFromUtcDayNearMidnight) {
  auto t = parseRFC3339("2026-01-01T01:30:00Z");
  ASSERT_TRUE(t);
  // 01:30 UTC less three hours is 22:30 of the day before, which here also changes the year.
  EXPECT_EQ(dayLocal(*t), "2025-12-31");
  EXPECT_EQ(rfc3339Local(*t), "2025-12-31T22:30:00-03:00");
}

TEST(TimeFmt, ParseAcceptsAndRejects) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Lower-case t and z, a fraction and an offset with a colon are accepted. A missing zone, an
  // empty fraction, hour 24 or trailing text is not, and 29 February needs a leap year. The years
  // 0001 and 9999 are refused although well formed.
  const Case cases[] = {
      {"2026-10-15T15:57:51Z", true},
      {"2026-10-15t15:57:51z", true},
      {"2026-10-15T15:57:51.123+05:30", true},
      {"2024-02-29T00:00:00Z", true},
      {"2025-02-29T00:00:00Z", false},
      {"2026-10-15 15:57:51Z", false},
      {"2026-10-15T15:57:51", false},
      {"2026-13-01T00:00:00Z", false},
      {"2026-10-15T24:00:00Z", false},
      {"2026-10-15T15:57:51+0300", false},
      {"", false},
      {"abc", false},
      {"2026-10-15T15:57:51.Z", false},
      {"0001-01-01T00:00:00Z", false},
      {"9999-12-31T23:59:59Z", false},
      {"2026-10-15T15:57:51Zx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRFC3339(c.text).has_value(), c.ok) << c.text;
}

TEST(TimeFmt, OffsetAndFractionGiveTheSameInstant) {
  EXPECT_EQ(parseRFC3339("2026-10-15T12:57:51-03:00"), parseRFC3339("2026-10-15T15:57:51Z"));
  auto frac = parseRFC3339("2026-10-15T15:57:51.5Z");
  auto whole = parseRFC3339("2026-10-15T15:57:51Z");
  EXPECT_EQ(*frac - *whole, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace velmarin::base
