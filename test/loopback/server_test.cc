/*
 * Checks the loopback server over raw sockets: a plain request gets its answer, and Stop returns
 * while clients keep connecting and leaving. Get works without an HTTP library and reports a
 * failed connection as an empty string, so the client threads can go on calling it after the
 * server has stopped.
 */
#include "test/loopback/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vuvedu::loopback {
namespace {

// One request on a new connection; the response text ("" when the connection failed).
std::string Get(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET /x HTTP/1.1\r\nHost: l\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[512];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

TEST(LoopbackServerTest, ServesAndStopsWhileConnectionsEnd) {
  // Several rounds give the race between Stop and ending connections more chances to show.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Server server([](const Request& req, Conn& conn) {
      conn.Write(Response(200, "text/plain", req.target));
    });
    ASSERT_TRUE(server.Start());
    // The blank line ends the headers, so a match means the body starts with the target.
    EXPECT_NE(Get(server.port()).find("\r\n\r\n/x"), std::string::npos);
    // Connections keep ending on the serving threads while Stop shuts the open ones down.
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&] {
        while (!done) Get(server.port());
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The clients are still running here; done is set only afterwards, so Stop must cope with live
    // connections.
    server.Stop();
    done = true;
    for (auto& c : clients) c.join();
  }
}

}  // namespace
}  // namespace vuvedu::loopback
