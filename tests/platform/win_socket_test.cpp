// Loopback sockets over Winsock: the listener's address and exclusive port, a connection's
// receive and send, the wait with a limit, and a shutdown waking a blocked receive.

#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <thread>

#include "platform/socket.h"

namespace velmarin::platform {
namespace {

using namespace std::chrono_literals;

// A listener with one client connected to it; closes all three sockets at the end.
struct Connection {
  SocketHandle listener = kNoSocket;
  SOCKET client = INVALID_SOCKET;
  SocketHandle server = kNoSocket;

  Connection() {
    // Port 0 leaves the choice of a free port to the system, so the client below has to ask
    // LocalPort for the number before it can connect.
    auto l = ListenLoopback(0);
    if (!l) throw std::runtime_error(l.error().text());
    listener = *l;
    client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(LocalPort(listener)));
    // One thread can do both ends: the system completes the handshake for a listening socket, so
    // connect returns before accept is called.
    if (connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    server = static_cast<SocketHandle>(accept(static_cast<SOCKET>(listener), nullptr, nullptr));
  }
  ~Connection() {
    closesocket(client);
    CloseSocket(server);
    CloseSocket(listener);
  }
};

TEST(WinSocket, ListenerIsOnLoopbackOnlyAndHoldsItsPortAlone) {
  auto listener = ListenLoopback(0);
  ASSERT_TRUE(listener) << listener.error().text();
  SocketAddress local = LocalAddress(*listener);
  EXPECT_EQ(local.ip, "127.0.0.1");
  EXPECT_GT(local.port, 0);
  EXPECT_EQ(LocalPort(*listener), local.port);

  // The first listener is still open here, so asking for its port must fail, and the prefix pins
  // the failure to the bind step.
  auto second = ListenLoopback(local.port);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().text().starts_with("bind: ")) << second.error().text();
  CloseSocket(*listener);
}

TEST(WinSocket, ReceiveAndSendOverAConnection) {
  Connection c;
  EXPECT_EQ(PeerAddress(c.server).ip, "127.0.0.1");
  EXPECT_EQ(LocalAddress(c.server).port, LocalPort(c.listener));

  // Nothing has been sent yet, so this wait must run its full 50 ms; the 2000 ms below is only an
  // upper bound.
  EXPECT_FALSE(WaitReadable(c.server, 50ms));
  ASSERT_EQ(send(c.client, "GET /", 5, 0), 5);
  EXPECT_TRUE(WaitReadable(c.server, 2000ms));
  char buf[16] = {};
  EXPECT_EQ(Receive(c.server, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "GET /");

  EXPECT_EQ(Send(c.server, "200", 3), 3);
  char back[4] = {};
  EXPECT_EQ(recv(c.client, back, 3, 0), 3);
  EXPECT_EQ(std::string(back, 3), "200");

  // Closing only the client's sending side ends the input. The five bytes were already consumed,
  // so the next Receive reports 0.
  shutdown(c.client, SD_SEND);
  EXPECT_TRUE(WaitReadable(c.server, std::nullopt)) << "the end of input counts as readable";
  EXPECT_EQ(Receive(c.server, buf, sizeof buf), 0);
}

TEST(WinSocket, ShutdownWakesABlockedReceive) {
  Connection c;
  // Receive cannot return 99 with an 8-byte buffer, so the final check fails if the thread never
  // stores a result.
  std::ptrdiff_t got = 99;
  std::thread reader([&] {
    char buf[8];
    got = Receive(c.server, buf, sizeof buf);
  });
  // Gives the reader time to enter Receive, so that the shutdown meets a call already blocked.
  std::this_thread::sleep_for(100ms);
  ShutdownSocket(c.server);
  // The join must precede the read of got, which the thread writes without a lock.
  reader.join();
  EXPECT_LE(got, 0);
}

}  // namespace
}  // namespace velmarin::platform
