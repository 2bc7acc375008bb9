// The program against a server that takes connections and never answers: whatever the
// transport, the command gives up within the 30 s a silent server is given in all (not once for
// each probe and connection), and the message names the server.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "test/e2e/program.h"

namespace vuvedu::e2e {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A port whose connections the kernel completes (its backlog) and nobody ever reads.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd_, 128) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    }
  }
  ~SilentPort() { ::close(fd_); }
  const std::string& address() const { return address_; }

 private:
  int fd_ = -1;
  std::string address_;
};

TEST(SilentServerE2E, EveryTransportGivesUpWithinTheBoundNamingTheServer) {
  SilentPort silent;
  ASSERT_FALSE(silent.address().empty());
  const std::string& addr = silent.address();
  Program vuvedu;
  // The fatal end leaves the transfer threads of the forwarder behind: no leak report then.
  vuvedu.Setenv("ASAN_OPTIONS", "detect_leaks=0");
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    int status;
    std::string says;
  };
  const Case cases[] = {
      // The probe over gRPC, the one over gRPC-web, then the command's own connection.
      {"gRPC", {"--plaintext"}, 1, "Failed to establish connection to " + addr},
      {"gRPC over TLS", {}, 1, "Failed to establish connection to " + addr},
      {"gRPC-web", {"--grpc-web", "--plaintext"}, 20, "POST \\\"http://" + addr + "/"},
      {"gRPC-web over TLS", {"--grpc-web"}, 20, "POST \\\"https://" + addr + "/"},
  };
  // All at once: each takes the whole bound.
  std::vector<std::future<std::pair<Result, Clock::duration>>> runs;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"app", "list", "--server", addr};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    runs.push_back(std::async(std::launch::async, [&vuvedu, args] {
      const auto start = Clock::now();
      Result r = vuvedu.Run(args);
      return std::pair{r, Clock::now() - start};
    }));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto [r, took] = runs[i].get();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.says));
    // 30 s, and the start of the program on a busy machine; each probe on its own took 20 s
    // or 30 s more.
    EXPECT_LT(took, std::chrono::seconds(45));
  }
}

}  // namespace
}  // namespace vuvedu::e2e
