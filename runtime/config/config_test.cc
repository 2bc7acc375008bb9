/*
 * Exercises configuration reading and the file lock against real files. The fixture gives a test
 * its own directory, and its Write helper stores a file there and points QMV_CONFIG at it, so the
 * user's own configuration is not read. The first tests go through the public readers, which take
 * the process-wide lock themselves; the later ones call the lock helpers directly on a path of
 * their own, to control who holds the lock and for how long.
 */
#include "runtime/config/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "runtime/config/lock.h"

namespace vuvedu::runtime::config {
namespace {

namespace fs = std::filesystem;

class HostConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart, and clearing the directory first
    // removes what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("qmvcfg-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ::unsetenv("QMV_CONFIG");
    fs::remove_all(dir_);
  }
  std::string Write(const std::string& text) {
    std::string path = (dir_ / "config.yaml").string();
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before a reader opens it.
    std::ofstream(path) << text;
    ::setenv("QMV_CONFIG", path.c_str(), 1);
    return path;
  }
  fs::path dir_;
};

// Two contexts share a name to show that the first one wins, and the current kubernetes context
// names one that does not exist. The flag values are quoted so that they stay text; "yes" is not
// among the accepted boolean spellings.
constexpr const char* kConfig = R"(contexts:
  - name: ns-ctx
    contextType: quorvane
    clusterOpts:
      endpoint: https://qmv.example
      path: /home/u/.kube/config
      context: ns-ctx
    additionalMetadata:
      namespaceName: team-a
      projectName: proj
      parentContextName: tenant
  - name: ns-ctx
    contextType: kubernetes
  - name: dangling-target
    contextType: quorvane
currentContext:
  quorvane: ns-ctx
  kubernetes: missing
clientOptions:
  features:
    vuvedu:
      good: "true"
      bad: "yes"
)";

TEST_F(HostConfigTest, ReadsContextsFromTheFile) {
  Write(kConfig);
  auto active = GetActiveContext("quorvane");
  ASSERT_TRUE(active) << active.error().message();
  EXPECT_EQ(active->name, "ns-ctx");
  EXPECT_EQ(active->context_type, "quorvane");  // the first of two same-named contexts
  ASSERT_TRUE(active->cluster_opts);
  EXPECT_EQ(active->cluster_opts->path, "/home/u/.kube/config");
  EXPECT_EQ(active->additional_metadata["namespaceName"], "team-a");

  // An entry for this type exists, so the lookup gets past the "no current context" check and
  // fails on the name instead.
  auto missing = GetActiveContext("kubernetes");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "unable to get current context: could not find context \"missing\"");

  EXPECT_EQ(GetContext("nope").error().message(), "context nope not found");
  EXPECT_EQ(GetContext("").error().message(), "context name cannot be empty");

  auto config = GetClientConfig();
  ASSERT_TRUE(config);
  EXPECT_TRUE(*config->IsConfigFeatureActivated("features.vuvedu.good"));
  // A flag that is not in the file reads as false, without an error.
  EXPECT_FALSE(*config->IsConfigFeatureActivated("features.vuvedu.unset"));
  EXPECT_EQ(config->IsConfigFeatureActivated("features.vuvedu.bad").error().message(),
            "error converting features.vuvedu.bad entry 'yes' to boolean value: "
            "strconv.ParseBool: parsing \"yes\": invalid syntax");
  EXPECT_EQ(config->IsConfigFeatureActivated("features.vuvedu").error().message(),
            "unable to parse feature name config parameter into three parts [features.vuvedu]  "
            "(was expecting features.<plugin>.<feature>)");
  EXPECT_EQ(config->IsConfigFeatureActivated("x.vuvedu.good").error().message(),
            "unsupported feature config path parameter [x] (was expecting "
            "'features.<plugin>.<feature>')");
}

TEST_F(HostConfigTest, EmptyAndBrokenFiles) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // null: reads as the empty configuration
  };
  // The empty file is not parsed at all, and the comment-only one parses to null. The list is
  // refused by GetClientConfig's own shape check, while the scalar `contexts` gets as far as the
  // decoder.
  const Case cases[] = {
      {"empty", "", nullptr},
      {"comment only", "# nothing here\n", nullptr},
      {"not yaml", "contexts: [\n", "failed to construct struct from config data"},
      {"a list", "- a\n- b\n", "failed to convert node to ClientConfig"},
      {"contexts not a list", "contexts: 3\n", "failed to convert node to ClientConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    auto ctx = GetActiveContext("quorvane");
    // Even an empty configuration fails here, as it has no current context, so it is the message
    // that tells the cases apart.
    ASSERT_FALSE(ctx);
    if (c.error == nullptr) {
      EXPECT_EQ(ctx.error().message(), "no current context set for type \"quorvane\"");
    } else {
      // Searching from position 0 makes this a prefix check, leaving the wording that follows the
      // prefix open.
      EXPECT_EQ(ctx.error().message().rfind(c.error, 0), 0u) << ctx.error().message();
    }
  }
}

TEST_F(HostConfigTest, MissingDirectoryIsCreatedForTheLock) {
  fs::path path = dir_ / "deep" / "er" / "config.yaml";
  ::setenv("QMV_CONFIG", path.c_str(), 1);
  auto ctx = GetActiveContext("quorvane");
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().message(), "no current context set for type \"quorvane\"");
  // The lock path is fixed at the first acquisition in the process, so only check that the
  // lock helper makes missing directories with owner-only access.
  fs::path lock = dir_ / "a" / "b" / ".qmv.lock";
  auto held = WaitForFileLock(lock.string(), std::chrono::seconds(1));
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(fs::exists(lock));
  // Checks the upper of the two new directories, since parents made on the way must get the same
  // mode as the last one.
  EXPECT_EQ(fs::status(dir_ / "a").permissions() & fs::perms::all, fs::perms::owner_all);
  ASSERT_TRUE(UnlockFile(*held));
}

TEST_F(HostConfigTest, LockTimesOutWhileAnotherHolderKeepsIt) {
  std::string lock = (dir_ / ".qmv.lock").string();
  auto first = WaitForFileLock(lock, std::chrono::seconds(1));
  ASSERT_TRUE(first);

  // Another process cannot have it while we hold it...
  pid_t child = ::fork();
  if (child == 0) {
    // Opening the path again gives the child its own open file description, so it conflicts with
    // the lock even though the child inherited the first descriptor. Its exit closes only a copy
    // of that descriptor, which leaves the parent's lock in place.
    auto second = WaitForFileLock(lock, std::chrono::milliseconds(300));
    ::_exit(!second && second.error().message() == "timeout waiting for lock" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // ...nor another descriptor of this process; once released, the next waiter gets it.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForFileLock(lock, std::chrono::milliseconds(200)).error().message(),
            "timeout waiting for lock");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  ASSERT_TRUE(UnlockFile(*first));
  // The waiter that timed out above may be granted the lock first; it then closes its descriptor,
  // and this wait leaves time for that.
  auto again = WaitForFileLock(lock, std::chrono::seconds(1));
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(UnlockFile(*again));
}

TEST_F(HostConfigTest, EndingTheContextEndsTheLockWait) {
  std::string lock = (dir_ / ".qmv.lock").string();
  auto first = WaitForFileLock(lock, std::chrono::seconds(1));
  ASSERT_TRUE(first);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // The time-out is far longer than the 100 ms before the cancellation, so returning within 5
  // seconds shows that the context ended the wait.
  auto second = WaitForFileLock(lock, std::chrono::seconds(30), ctx);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable would terminate the program.
  canceller.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The abandoned waiter frees the lock once it gets it, so the next one can have it.
  ASSERT_TRUE(UnlockFile(*first));
  auto again = WaitForFileLock(lock, std::chrono::seconds(5));
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(UnlockFile(*again));
}

}  // namespace
}  // namespace vuvedu::runtime::config
