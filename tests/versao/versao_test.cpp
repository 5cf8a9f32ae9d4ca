// The version texts, over this release's values and over odd build settings.

#include "versao/versao.h"

#include <gtest/gtest.h>

namespace velmarin::versao {
namespace {

// The whole text must be an integer, with one optional sign; spaces, a fraction or trailing
// letters give 0. So does a value too large for 64 bits, rather than a clamped number.
TEST(NumeroBuild, OnlyAWholeDecimalIntegerCounts) {
  struct Case {
    const char* build;
    std::int64_t want;
  } const cases[] = {
      {"27", 27}, {"0", 0},   {"+27", 27}, {"-3", -3}, {"007", 7}, {"abc", 0}, {"", 0},     {"27a", 0},
      {" 27", 0}, {"27 ", 0}, {"2.7", 0},  {"+", 0},   {"-", 0},   {"+-3", 0}, {"0x1b", 0}, {"99999999999999999999", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(NumeroBuild(c.build), c.want) << "[" << c.build << "]";
}

// The build number becomes the third part after "1.0."; "abc" counts as 0 and so gives 1.0.0.
TEST(Completa, UsesTheBuildNumberNotTheReleaseNumber) {
  EXPECT_EQ(Completa("27"), "1.0.27");
  EXPECT_EQ(Completa("abc"), "1.0.0");
}

TEST(DataBuild, MalformedDatesGiveTheZeroTime) {
  // The same instant written in two zones: 12:57:51 at three hours behind UTC is 15:57:51Z.
  EXPECT_EQ(DataBuild("2026-10-15T15:57:51Z"), DataBuild("2026-10-15T12:57:51-03:00"));
  // Without this, the equality above would also hold if both dates failed to parse.
  EXPECT_NE(DataBuild("2026-10-15T12:57:51-03:00"), base::SysTime{});
  for (const char* bad : {"", "15/10/2026", "2026-10-15", "2026-10-15 12:57:51-03:00", "2026-13-01T00:00:00Z"}) {
    EXPECT_EQ(DataBuild(bad), base::SysTime{}) << bad;
  }
}

// The tests run with TZ=America/Sao_Paulo (UTC−3 in October 2026).
TEST(Texto, ShowsTheDateInLocalTimeOnlyWhenItParses) {
  struct Case {
    const char* versao;
    const char* build;
    const char* data;
    const char* want;
  } const cases[] = {
      {"1.0.0", "27", "2026-10-15T12:57:51-03:00", "Versão 1.0.0 · build 27 · 15/10/2026 12:57"},
      {"1.0.0", "27", "2026-10-15T15:57:51Z", "Versão 1.0.0 · build 27 · 15/10/2026 12:57"},
      {"1.0.0", "abc", "2026-10-15T12:57:51-03:00", "Versão 1.0.0 · build 0 · 15/10/2026 12:57"},
      {"1.0.0", "27", "", "Versão 1.0.0 · build 27"},
      {"1.0.0", "27", "ontem", "Versão 1.0.0 · build 27"},
      {"1.0.0", "27", "1970-01-01T00:00:00Z", "Versão 1.0.0 · build 27"},
      {"2.1.0-beta", "27", "2026-02-01T02:30:00Z", "Versão 2.1.0-beta · build 27 · 31/01/2026 23:30"},
  };
  // 02:30Z on 1 February is 23:30 on 31 January locally, so the day and month change too. The 1970
  // epoch shows no date, just like a text that does not parse.
  for (const auto& c : cases) EXPECT_EQ(Texto(c.versao, c.build, c.data), c.want) << c.build << " " << c.data;
}

}  // namespace
}  // namespace velmarin::versao
