#include "util/io/cleanup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vuvedu::io {
namespace {

namespace fs = std::filesystem;

// A folder with one file, as the socket folders are, made in a private scratch folder.
std::string MakeFolder(const std::string& scratch) {
  std::string dir = scratch + "/held";
  fs::create_directories(dir);
  std::ofstream(dir + "/s") << "x";
  return dir;
}

// Runs `body` in a child process and returns its wait status.
template <typename Body>
int InChild(Body body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(RemoveOnExitTest, FolderGoesOnEveryWayOut) {
  std::string tmpl = (fs::temp_directory_path() / "cleanup-test-XXXXXX").string();
  std::string scratch = ::mkdtemp(tmpl.data());
  struct Case {
    const char* name;
    void (*end)();
    bool removed;
  };
  const Case cases[] = {
      {"exit", [] { std::exit(20); }, true},
      {"terminate signal", [] { ::raise(SIGTERM); }, true},
      {"interrupt", [] { ::raise(SIGINT); }, true},
      {"owner removed it first", [] { std::exit(0); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = MakeFolder(scratch);
    int status = InChild([&] {
      auto guard = RemoveOnExit(dir, {dir + "/s"});
      if (!c.removed) guard.Done();
      c.end();
    });
    EXPECT_EQ(fs::exists(dir), !c.removed);
    if (std::string(c.name) == "terminate signal") {
      // The program still ends as the signal says.
      EXPECT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGTERM);
    }
    fs::remove_all(dir);
  }
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace vuvedu::io
