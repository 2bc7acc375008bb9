/*
 * Checks that children started by SpawnChild end with the process that started them, and that a
 * program which cannot be started gives a readable reason. For the first, the test runs its own
 * binary again as a helper process, where an environment variable turns on a helper test that is
 * otherwise skipped. The helper starts the fixture servers, prints "ready" and pauses; the outer
 * test reads that line through a pipe, lists the helper's children from /proc and kills the
 * helper. The list has to be taken before the kill, because orphaned processes get another parent.
 */
#include "test/env/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "test/env/eventually.h"
#include "test/env/temp_dir.h"
#include "test/gitserver/gitserver.h"
#include "test/helmfixture/helmfixture.h"
#include "test/redisserver/server.h"

extern char** environ;

namespace vuvedu::testenv {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Only its presence counts, not its value; the outer test sets it in the helper's environment and
// not in its own.
constexpr char kHelperEnv[] = "VUVEDU_CHILD_PROCESS_HELPER";
constexpr char kHelperTest[] = "ChildProcessHelper.StartServersAndWait";

// The processes whose parent is `parent`, by pid, with their command names.
std::map<pid_t, std::string> ChildrenOf(pid_t parent) {
  std::map<pid_t, std::string> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Process folders have names of digits alone; this skips entries such as "self" and "net".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
    const size_t open = stat.find('('), close = stat.rfind(')');
    // A process may end between the listing and the read; its text is then empty and it is left
    // out.
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // For "42 (a) b) S 7", open is 3 and close is 8, so the name is the 4 characters "a) b" and
    // the parent is 7. Searching for the last parenthesis keeps one inside the name from ending it
    // early.
    if (ppid == parent) children[std::stoi(name)] = stat.substr(open + 1, close - open - 1);
  }
  return children;
}

// Whether the process ends within `timeout` (it may stay a zombie of whoever adopted it).
bool Ends(pid_t pid, std::chrono::milliseconds timeout) {
  // The caller is not the parent of these processes and cannot use waitpid. A pidfd becomes
  // readable when its process terminates, even if nobody has reaped it.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means that the process is already gone; any other error counts as not ended.
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  ::close(fd);
  return ready > 0;
}

// A connection to a per-connection server (git daemon, sshd), so that it has a child serving it.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EXPECT rather than ASSERT, which works only in functions that return void.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// The port of a URL naming 127.0.0.1.
int PortOf(const std::string& url) {
  const std::string host = "127.0.0.1:";
  return std::stoi(url.substr(url.find(host) + host.size()));
}

// Run by the test below as a process of its own (and skipped otherwise): starts the fixtures'
// servers, each per-connection server with a connection open, says "ready" and waits to be
// killed.
TEST(ChildProcessHelper, StartServersAndWait) {
  if (std::getenv(kHelperEnv) == nullptr) GTEST_SKIP() << "run by ChildProcessTest";
  auto redis = testredis::Server::Start({});
  ASSERT_TRUE(redis) << redis.error().message();
  auto sentinel = testredis::Sentinel::Start(**redis, "master");
  ASSERT_TRUE(sentinel) << sentinel.error().message();
  auto dir = testgit::ScratchDir::Make();
  ASSERT_TRUE(dir);
  ASSERT_TRUE(testgit::MakeBareRepo((*dir)->path()));
  auto daemon = testgit::Daemon::Start((*dir)->path());
  ASSERT_TRUE(daemon);
  // The fewest children to wait for: the Redis server, the sentinel and the git daemon. sshd and
  // the registry add one each if they start.
  size_t expected = 3;
  std::vector<int> connections{Connect(PortOf((*daemon)->URL("x")))};
  // Declared outside the block below so that the SSH server outlives it.
  std::unique_ptr<testgit::SSHServer> ssh;
  if (testgit::HaveSSHD()) {
    auto started = testgit::SSHServer::Start((*dir)->path());
    ASSERT_TRUE(started) << started.error().message();
    ssh = std::move(*started);
    connections.push_back(Connect(PortOf(ssh->URL("/x"))));
    ++expected;
  }
  helmfixture::Registry registry("user", "secret");
  if (!registry.Start()) ++expected;
  ASSERT_TRUE(Eventually([&] { return ChildrenOf(::getpid()).size() >= expected; }));
  // endl flushes. Output to a pipe is buffered, and without the flush the reader would wait for a
  // line while this process pauses.
  std::cout << "ready" << std::endl;
  while (true) ::pause();
}

TEST(ChildProcessTest, FixtureServersEndWithAKilledTestProcess) {
  // The folders that the killed process cannot remove go with this one.
  TempDir scratch;
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // Leaves out the inherited TMPDIR, so that the entry added below is the only one.
    if (!std::string_view(*e).starts_with("TMPDIR=")) env.emplace_back(*e);
  }
  env.push_back(std::string(kHelperEnv) + "=1");
  env.push_back("TMPDIR=" + scratch.root());
  auto helper = SpawnChild({.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                     std::string("--gtest_filter=") + kHelperTest},
                            .env = env,
                            .out = out[1],
                            .err = out[1]});
  ::close(out[1]);
  ASSERT_TRUE(helper) << helper.error().message();

  // Its output up to "ready"; all of it when it fails before.
  std::string output;
  FILE* lines = ::fdopen(out[0], "r");
  char buf[4096];
  bool ready = false;
  // Ends at the "ready" line, or at end of file when the helper stops earlier. End of file can
  // only come because this process closed its own write end above.
  while (!ready && std::fgets(buf, sizeof buf, lines) != nullptr) {
    output += buf;
    ready = std::string(buf) == "ready\n";
  }
  std::map<pid_t, std::string> children = ChildrenOf(*helper);
  ::kill(*helper, SIGKILL);
  ::waitpid(*helper, nullptr, 0);
  std::fclose(lines);
  // Checked only after the kill and the waitpid, so that a helper that failed to get ready is not
  // left running.
  ASSERT_TRUE(ready) << output;

  std::vector<std::string> names;
  for (const auto& [pid, name] : children) names.push_back(name);
  // Without these two checks the loop below would pass on an empty list.
  EXPECT_THAT(names, Contains(HasSubstr("redis-server")));
  EXPECT_THAT(names, Contains("git"));
  for (const auto& [pid, name] : children) {
    EXPECT_TRUE(Ends(pid, std::chrono::seconds(20))) << name << " (" << pid << ") outlived "
                                                     << "the killed test process";
  }
}

TEST(ChildProcessTest, RunsTheProgramWithTheGivenDescriptorsOrSaysWhyNot) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // The shell prints "/" from pwd and "hello" from the variable; cat then meets end of file at
  // once, and "oops" is discarded.
  auto pid = SpawnChild({.argv = {"sh", "-c", "pwd; echo \"$GREETING\"; cat; echo oops >&2"},
                         .env = std::vector<std::string>{"GREETING=hello", "PATH=/usr/bin:/bin"},
                         .dir = "/",
                         .out = out[1]});
  ::close(out[1]);
  ASSERT_TRUE(pid) << pid.error().message();
  std::string text;
  char buf[256];
  // Reads until the child's end of the pipe is closed, and only then reaps it, so the child cannot
  // block on a full pipe.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text, "/\nhello\n");  // standard input and error: the null device

  struct Case {
    ChildOptions options;
    std::string error;
  };
  // The cases fail at different steps: the PATH search before any fork, chdir in the child, and
  // execve in the child. The last two send their errno back through SpawnChild's pipe, and the
  // message names the program even when the folder is what is missing.
  const Case cases[] = {
      {{.argv = {"no-such-program-here"}},
       "cannot run no-such-program-here: No such file or directory"},
      {{.argv = {"/bin/true"}, .dir = "/no/such/folder"},
       "cannot run /bin/true: No such file or directory"},
      {{.argv = {"/dev/null"}}, "cannot run /dev/null: Permission denied"},
  };
  for (const auto& c : cases) {
    auto failed = SpawnChild(c.options);
    // Nothing to reap here: SpawnChild itself waits for a child that reported an error.
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vuvedu::testenv
