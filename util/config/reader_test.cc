/*
 * Exercises remote reading against real loopback sockets and file writing in a temporary
 * directory. OneShotServer plays a canned reply from its own thread, while the idle test keeps a
 * bare listening socket that answers nothing. The kernel picks the ports, so the URLs are built
 * from the port read back.
 */
#include "util/config/reader.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace vuvedu::config {
namespace {

// Answers one HTTP request on a loopback port with a fixed response.
class OneShotServer {
 public:
  // Port 0 lets the kernel choose, and getsockname reads the choice back. listen comes before the
  // thread starts, so a client may connect before accept is reached.
  explicit OneShotServer(std::string response) : response_(std::move(response)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 1);
    thread_ = std::thread([this] {
      int conn = accept(fd_, nullptr, nullptr);
      char buf[4096];
      read(conn, buf, sizeof buf);
      write(conn, response_.data(), response_.size());
      close(conn);
    });
  }
  // The join waits for the one connection to be served: a test that never connects would hang
  // here, as accept keeps blocking.
  ~OneShotServer() {
    thread_.join();
    close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/values.yaml"; }

 private:
  std::string response_;
  int fd_;
  int port_;
  std::thread thread_;
};

TEST(ReadRemoteFile, ReturnsTheBodyOfASuccess) {
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nkey: v\n");
  auto doc = UnmarshalRemoteFile(server.url());
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ((*doc)["key"], "v");
}

TEST(ReadRemoteFile, AnErrorStatusIsNotContent) {
  OneShotServer server(
      "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
  auto body = ReadRemoteFile(server.url());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "failed to fetch " + server.url() + ": 404 Not Found");
}

TEST(ReadRemoteFile, ASilentServerFailsAfterTheIdleBound) {
  // Accepts, reads the request and answers nothing until the test is done.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The kernel completes the handshake for a queued connection without accept, so the request runs
  // into the idle limit and not the connect limit.
  listen(fd, 1);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  auto start = std::chrono::steady_clock::now();
  auto body = ReadRemoteFile(url, std::chrono::seconds(1));
  auto took = std::chrono::steady_clock::now() - start;
  close(fd);  // the connection waits in the backlog: nothing ever reads it
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "Get \"" + url + "\": the server sent nothing for 1 s");
  // The lower bound shows that the call did wait for the idle limit; the upper one leaves room for
  // a slow machine.
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST(MarshalLocalYAMLFile, WritesOwnerOnlySortedYAML) {
  auto dir = std::filesystem::temp_directory_path() / ("config-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "out.yaml").string();
  std::ofstream(path) << "old";
  // Starting from full permissions shows that the final 0600 comes from the new file and not from
  // the one replaced.
  std::filesystem::permissions(path, std::filesystem::perms::all);
  ASSERT_TRUE(MarshalLocalYAMLFile(path, nlohmann::json{{"b", 1}, {"a", "x"}}));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "a: x\nb: 1\n");
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);  // no temp left
  // The parent directory does not exist, so no temporary file can be made and the write fails.
  EXPECT_FALSE(MarshalLocalYAMLFile((dir / "missing" / "x").string(), nlohmann::json::object()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vuvedu::config
