/*
 * Runs a Node script as a child process that plays AWS over HTTP, and lets a test read back what
 * it received. Start writes the data to a JSON file, spawns the script with that path and waits on
 * a pipe for the line that carries its port; Requests then asks the child for its log over that
 * port. The destructor ends the child, so the object must outlive the use of its URL.
 */
#include "test/fakescm/aws.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "cmake/test_paths.h"
#include "test/env/child_process.h"
#include "util/http/http.h"

namespace vuvedu::fakescm {
namespace {

std::filesystem::path NodeDir() {
  return std::filesystem::path(VUVEDU_SOURCE_DIR) / "test" / "node";
}

}  // namespace

bool HaveAWSPeer() {
  return std::filesystem::exists(NodeDir() / "node_modules" / "aws4") &&
         ::access("/usr/bin/node", X_OK) == 0;
}

AWSFake::~AWSFake() {
  // pid_ is -1 until a spawn succeeds, and kill(-1) would signal every process the user may
  // signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

errors::Status AWSFake::Start(const nlohmann::json& data, const std::string& dir) {
  const std::string path = dir + "/aws-fake.json";
  std::ofstream(path) << data.dump();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::Fail("pipe: {}", std::strerror(errno));
  auto pid = testenv::SpawnChild(
      {.argv = {"node", (NodeDir() / "aws_peer.js").string(), path}, .out = fds[1]});
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(pid.error());
  }
  // Stored before the wait below, so the destructor also stops a child that reports no port.
  pid_ = *pid;
  std::string line;
  // One deadline covers all reads; each poll gets only the time left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = fds[0], .events = POLLIN};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[64];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, n);
  }
  ::close(fds[0]);
  if (!line.starts_with("port ")) return errors::Fail("the AWS fake did not start: {:?}", line);
  // "port 8123\n" gives 8123, as stoi stops at the newline.
  port_ = std::stoi(line.substr(5));
  return {};
}

nlohmann::json AWSFake::Requests() const {
  http::CurlTransport transport;
  http::Request request{.method = "GET", .url = url() + "/requests"};
  auto got = transport.RoundTrip(request);
  if (!got) return nlohmann::json::array();
  return nlohmann::json::parse(got->body, nullptr, false);
}

}  // namespace vuvedu::fakescm
