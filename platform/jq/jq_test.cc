/*
 * Drives the worker pool end to end, with real worker processes and real time-outs. Outcomes of
 * the program itself (errors, bad input, syntax errors, time-outs) are expected inside a
 * successful Result, so the tests first assert that the Result holds and then look at the status.
 * Apart from the syntax check, each test builds a Runner of its own, which keeps its worker counts
 * independent of the other tests.
 */
#include "platform/jq/jq.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

namespace vuvedu::jq {
namespace {

using std::chrono::milliseconds;

TEST(JqTest, CompileReportsSyntaxErrors) {
  EXPECT_TRUE(Compile("del(.spec.replicas)"));
  auto bad = Compile("del(.spec[)");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("compile error"), std::string::npos)
      << bad.error().message();
}

TEST(JqTest, RunOutcomes) {
  struct Case {
    std::string program;
    std::string input;
    RunStatus status;
    std::string text;
  };
  // An empty `text` means that only the status is compared, which is how the rows for unparsable
  // input and a program that does not compile avoid depending on jq's wording.
  std::vector<Case> cases = {
      {"del(.spec.replicas)", R"({"spec":{"replicas":2,"x":1}})", RunStatus::kOutput,
       R"({"spec":{"x":1}})"},
      {"empty", "{}", RunStatus::kNoOutput, ""},
      {R"(error("boom"))", "{}", RunStatus::kError, "boom"},
      {".a, .b", R"({"a":1,"b":2})", RunStatus::kMultiple, ""},
      {R"(., error("late"))", "{}", RunStatus::kMultiple, ""},
      {".a.b", R"({"a":5})", RunStatus::kError, "Cannot index number with string \"b\""},
      {".", "{not json", RunStatus::kError, ""},
      {"del(.[", "{}", RunStatus::kError, ""},
  };
  Runner runner(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto got = runner.Run(c.program, c.input, std::chrono::seconds(5));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, c.status) << got->text;
    if (!c.text.empty()) {
      EXPECT_EQ(got->text, c.text);
    }
  }
  // One worker served every run in turn.
  EXPECT_EQ(runner.WorkerCount(), 1u);
}

TEST(JqTest, EndlessProgramIsCutAtTheTimeOutAndTheWorkerReplaced) {
  Runner runner(1);
  auto start = std::chrono::steady_clock::now();
  // `last` can answer only after its stream ends, and this range never ends, so no output can
  // arrive before the time-out.
  auto got = runner.Run("last(range(infinite))", "{}", milliseconds(200));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, RunStatus::kTimedOut);
  EXPECT_GE(took, milliseconds(200));
  EXPECT_LT(took, std::chrono::seconds(5));
  // The killed worker leaves the count at once; its replacement starts only when the next Run
  // needs one.
  EXPECT_EQ(runner.WorkerCount(), 0u);
  auto next = runner.Run(".a", R"({"a":[1]})", std::chrono::seconds(5));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->status, RunStatus::kOutput);
  EXPECT_EQ(next->text, "[1]");
}

TEST(JqTest, BatchRunsTimeEachInputOnItsOwn) {
  Runner runner(1);
  // The views in `inputs` point into these strings, so `texts` has to outlive both batches. The
  // endless input sits second so that the last two can be answered only by a new worker.
  std::vector<std::string> texts = {R"({"n":1})", R"({"n":"loop"})", "{not json", R"({"n":4})"};
  std::vector<std::string_view> inputs(texts.begin(), texts.end());
  auto got = runner.RunBatch(R"(if .n == "loop" then last(range(infinite)) else .n end)", inputs,
                             milliseconds(300));
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].status, RunStatus::kOutput);
  EXPECT_EQ((*got)[0].text, "1");
  EXPECT_EQ((*got)[1].status, RunStatus::kTimedOut);
  EXPECT_EQ((*got)[2].status, RunStatus::kError);
  EXPECT_EQ((*got)[3].text, "4");
  // A program that does not compile still gives one kError for each input, not a failed batch.
  auto bad = runner.RunBatch("del(.[", inputs, milliseconds(300));
  ASSERT_TRUE(bad);
  ASSERT_EQ(bad->size(), 4u);
  EXPECT_EQ((*bad)[3].status, RunStatus::kError);
  std::vector<std::string> many(2000, R"({"a":[1,2]})");
  auto big = runner.RunBatch(".a[1]", {many.begin(), many.end()}, std::chrono::seconds(5));
  ASSERT_TRUE(big);
  ASSERT_EQ(big->size(), 2000u);
  EXPECT_EQ(big->back().text, "2");
}

TEST(JqTest, ConcurrentRunsShareThePool) {
  Runner runner(3);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Numbers are unique across threads (t=2, i=7 sends 2007 and expects 2008), so an answer
        // handed to the wrong caller would not be counted.
        std::string input = R"({"n":)" + std::to_string(t * 1000 + i) + "}";
        auto got = runner.Run(".n + 1", input, std::chrono::seconds(10));
        if (got && got->status == RunStatus::kOutput &&
            got->text == std::to_string(t * 1000 + i + 1)) {
          ++good;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // 6 threads times 50 runs.
  EXPECT_EQ(good.load(), 300);
  EXPECT_LE(runner.WorkerCount(), 3u);
}

// A worker starts with its own connection and nothing else of this process, even what this
// process opened without close-on-exec.
TEST(JqTest, WorkersHoldNoDescriptorOfTheirParent) {
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  // Must be open before the first Run, since the worker can inherit only what exists when it is
  // forked.
  int leaky = ::fcntl(socket, F_DUPFD, 20);  // above the worker's own, and inheritable
  ::close(socket);
  ASSERT_GE(leaky, 20);
  Runner runner(1);
  // The run forces a worker to start; it then stays idle and alive while /proc is read.
  auto got = runner.Run(".", "{}", std::chrono::seconds(30));
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> workers;
  for (const auto& proc : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(proc.path() / "stat");
    std::string pid, comm, state;
    long ppid = 0;
    // Entries of /proc that are not processes have no `stat`, so the read fails and they are
    // skipped.
    if (!(stat >> pid >> comm >> state >> ppid) || ppid != ::getpid()) continue;
    std::ifstream cmdline(proc.path() / "cmdline");
    std::string argv0;
    // Arguments in `cmdline` are separated by NUL bytes, so reading up to the first one gives
    // argv[0].
    std::getline(cmdline, argv0, '\0');
    if (argv0 == "vuvedu-jq-worker") workers.push_back(proc.path());
  }
  ASSERT_EQ(workers.size(), 1u);
  std::set<int> open;
  for (const auto& fd : std::filesystem::directory_iterator(workers[0] + "/fd")) {
    open.insert(std::stoi(fd.path().filename()));
  }
  // 0 to 2 are the standard streams and 3 is the connection; an inherited `leaky` would show up as
  // 20 or more.
  EXPECT_EQ(open, (std::set<int>{0, 1, 2, 3}));
  ::close(leaky);
}

}  // namespace
}  // namespace vuvedu::jq
