// The program against a server that takes connections and never answers: whatever the
// transport, the command gives up within the 30 s a silent server is given in all (not once for
// each probe and connection), and the message names the server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "test/e2e/program.h"
#include "test/env/ports.h"

namespace vuvedu::e2e {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

TEST(SilentServerE2E, EveryTransportGivesUpWithinTheBoundNamingTheServer) {
  testenv::SilentPort silent;
  ASSERT_NE(silent.port(), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(silent.port());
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
