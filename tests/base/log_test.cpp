// The repeat filter in front of a log file: a failure met on every pass of a loop is
// written once per window, a new failure at once.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"

namespace velmarin::base {
namespace {

using namespace std::chrono_literals;

TEST(DropRepeats, ALineComesAgainOnlyAfterTheWindow) {
  std::vector<std::string> written;
  std::chrono::steady_clock::time_point t{};
  const LogSink log = dropRepeats([&](std::string_view l) { written.emplace_back(l); }, 1h, [&] { return t; });

  log("agenda: ler token: danificado");
  log("heartbeat: painel fora do ar");
  t += 59min;
  log("agenda: ler token: danificado");  // within the hour: dropped
  log("agenda: listar rotinas: database is locked");
  t += 1min;
  log("agenda: ler token: danificado");  // an hour after it was written
  log("heartbeat: painel fora do ar");

  EXPECT_EQ(written, (std::vector<std::string>{"agenda: ler token: danificado", "heartbeat: painel fora do ar",
                                               "agenda: listar rotinas: database is locked",
                                               "agenda: ler token: danificado", "heartbeat: painel fora do ar"}));
}

}  // namespace
}  // namespace velmarin::base
