// consultarAPI through the real HTTP client against a loopback server standing
// in for the running service's status API.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "testkit/status_stand_in.h"
#include "testkit/testkit.h"
#include "winsvc/manage.h"

namespace velmarin::winsvc {
namespace {

using namespace std::chrono_literals;

TEST(StatusHTTP, ReadsTheAnswerWhateverItsStatus) {
  testkit::StatusStandIn server([](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(R"({"status":"erro","backup":"running","error":"database is locked","build":26})"
                    "\n",
                    "application/json; charset=utf-8");
  });
  testkit::ScopedEnv addr("VELMARIN_STATUS_ADDR", server.addr());
  const auto info = consultarAPI(Deps::System());
  EXPECT_EQ(info.build, 26);
  EXPECT_TRUE(info.emBackup);
}

TEST(StatusHTTP, ASilentServiceCountsAsBuildZeroAfterThreeSeconds) {
  // Declared before the server, whose handler captures it by reference, so it is destroyed after
  // the server.
  std::atomic<bool> release = false;
  testkit::StatusStandIn server([&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 1000 && !release; ++i) std::this_thread::sleep_for(10ms);
    res.set_content(R"({"backup":"idle","build":27})", "application/json");
  });
  testkit::ScopedEnv addr("VELMARIN_STATUS_ADDR", server.addr());
  const auto started = std::chrono::steady_clock::now();
  const auto info = consultarAPI(Deps::System());
  const auto took = std::chrono::steady_clock::now() - started;
  // Ends the handler's loop at its next 10 ms check, instead of after the rest of its 1000 rounds.
  release = true;
  EXPECT_EQ(info.build, 0);
  EXPECT_FALSE(info.emBackup);
  // The lower bound leaves 100 ms of slack under the three-second timeout. Build 0 instead of 27
  // shows that the late answer was not used.
  EXPECT_GE(took, 2900ms);
  // The server would answer after 10 s.
  EXPECT_LT(took, 9s);
}

TEST(StatusHTTP, NothingListeningGivesNothing) {
  // A port that was free a moment ago: bound, read back and closed again.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Zeroed, so sin_port is 0 and bind lets the kernel pick a free port; getsockname then writes
  // the chosen one back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);

  // The kernel fills in sin_port in network byte order, hence ntohs before it is printed.
  testkit::ScopedEnv status("VELMARIN_STATUS_ADDR", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  const auto started = std::chrono::steady_clock::now();
  const auto info = consultarAPI(Deps::System());
  EXPECT_EQ(info.build, 0);
  EXPECT_FALSE(info.emBackup);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "a refused connection needs no waiting";
}

}  // namespace
}  // namespace velmarin::winsvc
