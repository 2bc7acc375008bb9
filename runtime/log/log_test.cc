/*
 * Drives the logger and its writer end to end and compares the exact text they produce. The
 * fixture swaps in a writer bound to two string streams, so a logger made inside a test writes to
 * memory, and TearDown takes that writer out again. Table tests cover line layout, rejected values
 * and the threshold read from the environment, while others cover verbosity, timestamps, quiet
 * mode and files. The death tests run without the fixture because they check a child process's
 * exit status and its real standard error.
 */
#include "runtime/log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace vuvedu::runtime::log {
namespace {

// Routes every logger to string streams for one test.
class PluginLogTest : public testing::Test {
 protected:
  void SetUp() override {
    writer_.SetStderr(&err_);
    writer_.SetStdout(&out_);
    LoggerImpl::SetWriterForTesting(&writer_);
  }
  void TearDown() override { LoggerImpl::SetWriterForTesting(nullptr); }

  // Each call allocates its own threshold, so changing one logger's level does not reach a logger
  // made by a later call. Loggers derived from the same one do share it.
  LoggerImpl Logger(int32_t threshold = 3) {
    return LoggerImpl(std::make_shared<int32_t>(threshold));
  }

  // The writer is given the addresses of these streams, so nothing may be logged through it once
  // the test object is being destroyed. TearDown unhooks it before that point.
  Writer writer_;
  std::ostringstream err_, out_;
};

TEST_F(PluginLogTest, GoldenLines) {
  // Two of the cases capture this error by reference, so it has to outlive the loop that runs
  // them.
  errors::Error boom("boom");
  struct Case {
    std::string name;
    std::function<void(const LoggerImpl&)> log;
    std::string want_err, want_out;
  } cases[] = {
      {"info with values", [](auto& l) { l.Info("m", "a", 1, "b", "x"); },
       "[i] m a=1 b=\"x\"\n", ""},
      {"warning", [](auto& l) { l.Warningf("%d left", 2); }, "[!] 2 left\n", ""},
      {"success", [](auto& l) { l.Success("done"); }, "[ok] done\n", ""},
      {"error with cause", [&](auto& l) { l.Error(&boom, "sync failed"); },
       "[x] sync failed: boom\n", ""},
      {"error without message", [&](auto& l) { l.Error(&boom, ""); }, "[x] : boom\n", ""},
      {"message ending in newline", [](auto& l) { l.Info("m\n"); }, "[i] m\n", ""},
      {"names nest", [](auto& l) { l.WithName("a").WithName("b").Info("m"); }, "[a/b] [i] m\n",
       ""},
      {"values come first, last value wins in first place",
       [](auto& l) { l.WithValues("k", 1, "j", true).Info("m", "k", 2); },
       "[i] m k=2 j=true\n", ""},
      {"output goes to stdout", [](auto& l) { l.Outputf("plain %s", "text"); }, "",
       "plain text\n"},
      {"odd key/value count", [](auto& l) { l.Info("m", "a"); },
       "log entry cannot have odd number off keyAndValues", ""},
      {"key not a text", [](auto& l) { l.Info("m", 1, 2); }, "WARNING: key is not a string: 1",
       ""},
      {"msg not a text", [](auto& l) { l.Info("m", "msg", 3); },
       "WARNING: the msg value is not of type string: 3", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The streams belong to the fixture and serve all the cases in turn. Without this reset a case
    // would also see the lines of the ones before it.
    err_.str("");
    out_.str("");
    c.log(Logger());
    EXPECT_EQ(err_.str(), c.want_err);
    EXPECT_EQ(out_.str(), c.want_out);
  }
}

TEST_F(PluginLogTest, FlattenRejectsWrongTypes) {
  struct Case {
    KeyValues entries;
    std::string want;
  } cases[] = {
      {{"msg", 3}, "WARNING: the msg value is not of type string: 3"},
      {{"error", "x"}, "WARNING: the error value is not of type error: x"},
      {{"n", std::nan("")}, "Failed to marshal NaN: json: unsupported value: NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = Flatten("", c.entries);
    // An ASSERT rather than an EXPECT, since the next line reads the error, which exists only when
    // flattening failed.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// A line is shown when its level is at most the threshold: with 3, level 4 is dropped and level 3
// is written.
TEST_F(PluginLogTest, ThresholdHidesVerboseLines) {
  auto logger = Logger(3);
  logger.V(4).Infof("hidden");
  logger.V(3).Infof("shown");
  EXPECT_EQ(err_.str(), "[i] shown\n");
  EXPECT_FALSE(logger.V(4).Enabled());
  *logger.threshold() = 4;  // shared by reference with every derived logger
  // The same logger now writes level 4, because the limit is looked up when a line is logged and
  // not fixed when the logger is made.
  logger.V(4).Infof("now shown");
  EXPECT_EQ(err_.str(), "[i] shown\n[i] now shown\n");
  // A null threshold means no limit at all, so even level 100 counts as enabled.
  logger.SetThreshold(nullptr);
  EXPECT_TRUE(logger.V(100).Enabled());
}

// Unset and empty both give 3 without a message, and rejected text gives 3 with one. The two large
// values sit on the edge of 32 unsigned bits: 4294967296 is refused, while 4294967295 is accepted
// and lowered to 2147483647, the largest int32_t.
TEST_F(PluginLogTest, ThresholdFromEnvironment) {
  struct Case {
    const char* value;
    int32_t want;
    std::string message;
  } cases[] = {
      {nullptr, 3, ""},
      {"", 3, ""},
      {"4", 4, ""},
      {"0", 0, ""},
      {"verbose", 3, "invalid value \"verbose\" for QMV_CLI_LOG_LEVEL\n"},
      {"-1", 3, "invalid value \"-1\" for QMV_CLI_LOG_LEVEL\n"},
      {"4294967296", 3, "invalid value \"4294967296\" for QMV_CLI_LOG_LEVEL\n"},
      {"4294967295", 2147483647, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    if (c.value) {
      // The last argument makes setenv replace the value left by the previous case.
      setenv("QMV_CLI_LOG_LEVEL", c.value, 1);
    } else {
      unsetenv("QMV_CLI_LOG_LEVEL");
    }
    std::ostringstream err;
    EXPECT_EQ(ReadThreshold(&err), c.want);
    EXPECT_EQ(err.str(), c.message);
  }
  setenv("QMV_CLI_LOG_LEVEL", "4", 1);
  NewLogger().V(4).Infof("verbose line");
  EXPECT_EQ(err_.str(), "[i] verbose line\n");
  // The environment belongs to the whole process, so a value left here would change the level for
  // later tests that read it.
  unsetenv("QMV_CLI_LOG_LEVEL");
}

TEST_F(PluginLogTest, TimestampsAndQuietMode) {
  writer_.ShowTimestamp(true);
  Logger().Info("m");
  Logger().Outputf("o");
  // "2026-01-02T03:04:05Z [i] m" or with a zone offset.
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      err_.str(), testing::internal::RE("....-..-..T..:..:..(Z|[-+]..:..) \\[i\\] m\n")))
      << err_.str();
  // Only log lines carry the time; plain output stays bare so that it can be piped on unchanged.
  EXPECT_EQ(out_.str(), "o\n");
  writer_.QuietMode(true);
  err_.str("");
  Logger().Info("m");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(PluginLogTest, FileSinks) {
  // The process id keeps test runs going on at the same time apart, and the removal below clears
  // what an earlier run with the same id may have left.
  auto dir = std::filesystem::path(testing::TempDir()) / ("plugin-log-test-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  writer_.SetFile((dir / "logs" / "cli.log").string());
  writer_.SetAuditLog((dir / "audit.log").string());
  Logger().Info("kept");
  // The logger's threshold is 3, yet this line must reach the audit log. The level 9 line below
  // must not, so the audit log has a limit of its own.
  Logger().V(5).Info("too verbose for the log file, but audited");
  Logger().V(9).Info("not audited");

  struct stat st;
  ASSERT_EQ(stat((dir / "logs").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. Directory and log file must be
  // open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir / "logs" / "cli.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto read = [](const std::filesystem::path& p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  std::string log = read(dir / "logs" / "cli.log");
  std::string audit = read(dir / "audit.log");
  // The blank before the tag requires something to precede it on the line, though this test never
  // asks for timestamps.
  EXPECT_NE(log.find(" [i] kept\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("too verbose"), std::string::npos) << log;
  EXPECT_NE(audit.find("[i] too verbose for the log file, but audited"), std::string::npos);
  EXPECT_EQ(audit.find("not audited"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(PluginLogDeathTest, FatalExitsWithStatusOne) {
  // This style starts the test binary afresh for the child instead of only forking, which avoids
  // trouble with threads that are already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  errors::Error boom("boom");
  EXPECT_EXIT(Fatal(&boom, ""), testing::ExitedWithCode(1), "\\[x\\] : boom");
  // Even a hidden line ends the process.
  EXPECT_EXIT(LoggerImpl(std::make_shared<int32_t>(0)).V(5).Fatal(nullptr, "hidden"),
              testing::ExitedWithCode(1), "");
}

TEST(PluginLogDeathTest, UnusableLogFileExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Writer w;
        w.SetFile("/proc/version/cannot/log.txt");
        w.Write("", "x\n", true, 0, LogType::kInfo);
      },
      testing::ExitedWithCode(1), "Unable to create log directory: /proc/version/cannot");
}

}  // namespace
}  // namespace vuvedu::runtime::log
