/*
 * Drives the logger through its public interface and compares what it writes, mostly as whole
 * lines, so that spacing, quoting and key order are pinned byte for byte. Most tests share a
 * fixture that clears the logging variables, points its own logger at a string stream and freezes
 * the clock; a check then takes the text written so far and empties the stream for the next one.
 * The tests of the export functions and of the fatal exit work on the process-wide logger instead,
 * whose settings outlive a test.
 */
#include "util/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <sstream>
#include <thread>

namespace vuvedu::log {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;

// The 250 ms are there for the layout with milliseconds, which prints 12:30:05.250; the RFC 3339
// lines show whole seconds, 12:30:05Z.
const Time kNow = Time(sys_days(2024y / May / 1) + 12h + 30min + 5s + 250ms);

// A logger writing to a string with a fixed clock, in UTC.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Timestamps are printed in local time, so the zone has to be fixed for the expected "Z";
    // tzset makes the C library take up the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    // Tests set some of these variables and do not restore them, so each test clears them at its
    // start rather than relying on the one before.
    for (const char* name :
         {"FORCE_LOG_COLORS", "VUVEDU_LOG_FORMAT_ENABLE_FULL_TIMESTAMP",
          "VUVEDU_LOG_FORMAT_TIMESTAMP", "VUVEDU_LOG_FORMAT", "VUVEDU_LOG_LEVEL"}) {
      unsetenv(name);
    }
    logger_.SetOutput(&out_);
    logger_.SetClock([] { return kNow; });
    // Three seconds before the fixed clock, which gives the elapsed time [0003] in the coloured
    // lines.
    logger_.SetBaseTime(kNow - 3s);
  }
  // Returns what was written since the last call and empties the stream, so that an expectation
  // sees its own lines and not earlier ones.
  std::string Take() {
    std::string text = out_.str();
    out_.str("");
    return text;
  }

  Logger logger_;
  std::ostringstream out_;
};

TEST_F(LoggerTest, GoldenLines) {
  struct Case {
    std::string name;
    Formatter formatter;
    std::string want;
  };
  // The same message and fields go through every formatter. In the coloured lines "sync <failed>"
  // has 13 characters, so 31 blanks pad it to 44 and one more follows, giving the 32 here; the
  // blank before each key comes on top of that. Label and keys share the colour of the level.
  const Case cases[] = {
      {"text", Formatter{},
       "time=\"2024-05-01T12:30:05Z\" level=warning msg=\"sync <failed>\" app=guestbook "
       "count=3 error=\"boom: x\" ok=true path=/a/b-c_d.e ratio=0.5\n"},
      {"json", Formatter{Format::kJSON},
       R"({"app":"guestbook","count":3,"error":"boom: x","level":"warning",)"
       R"("msg":"sync \u003cfailed\u003e","ok":true,"path":"/a/b-c_d.e","ratio":0.5,)"
       R"("time":"2024-05-01T12:30:05Z"})"
       "\n"},
      {"coloured", Formatter{Format::kText, true},
       "\x1b[33mWARN\x1b[0m[0003] sync <failed>" + std::string(32, ' ') +
           " \x1b[33mapp\x1b[0m=guestbook \x1b[33mcount\x1b[0m=3 \x1b[33merror\x1b[0m=\"boom: x\""
           " \x1b[33mok\x1b[0m=true \x1b[33mpath\x1b[0m=/a/b-c_d.e \x1b[33mratio\x1b[0m=0.5\n"},
      {"coloured full timestamp", Formatter{Format::kText, true, true, "15:04:05.000"},
       "\x1b[33mWARN\x1b[0m[12:30:05.250] sync <failed>" + std::string(32, ' ') +
           " \x1b[33mapp\x1b[0m=guestbook \x1b[33mcount\x1b[0m=3 \x1b[33merror\x1b[0m=\"boom: x\""
           " \x1b[33mok\x1b[0m=true \x1b[33mpath\x1b[0m=/a/b-c_d.e \x1b[33mratio\x1b[0m=0.5\n"},
      {"json layout", Formatter{Format::kJSON, false, false, "2006-01-02"},
       R"({"app":"guestbook","count":3,"error":"boom: x","level":"warning",)"
       R"("msg":"sync \u003cfailed\u003e","ok":true,"path":"/a/b-c_d.e","ratio":0.5,)"
       R"("time":"2024-05-01"})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger_.SetFormatter(c.formatter);
    // The fields are added out of key order on purpose: the sorted output comes from the map that
    // holds them, not from the order of the calls.
    logger_.WithField("app", "guestbook")
        .WithFields({{"count", 3}, {"ok", true}, {"ratio", 0.5}, {"path", "/a/b-c_d.e"}})
        .WithError(errors::Error("boom: x"))
        .Warn("sync <failed>");
    EXPECT_EQ(Take(), c.want);
  }
}

TEST_F(LoggerTest, TextDetails) {
  logger_.Info("started");
  EXPECT_EQ(Take(), "time=\"2024-05-01T12:30:05Z\" level=info msg=started\n");
  logger_.WithField("k", "").Info("");  // no msg key for an empty message; empty value bare
  EXPECT_EQ(Take(), "time=\"2024-05-01T12:30:05Z\" level=info k=\n");
  // Fields that clash with the logger's own keys are renamed rather than lost, and they sort under
  // the new name, so fields.level comes before fields.msg.
  logger_.WithFields({{"msg", "x"}, {"level", 1}}).Error("tab\there");
  EXPECT_EQ(Take(),
            "time=\"2024-05-01T12:30:05Z\" level=error msg=\"tab\\there\" fields.level=1 "
            "fields.msg=x\n");
  // Covers values that are neither numbers nor strings: 90 seconds becomes 1m30s and stays bare,
  // while the list text [a b] is quoted for its brackets and blank. The quotes that %q puts round
  // app are escaped again when the whole message is quoted.
  logger_.WithField("d", std::chrono::seconds(90))
      .WithField("list", std::vector<std::string>{"a", "b"})
      .Infof("deleted %d of %q", 2, "app");
  EXPECT_EQ(Take(),
            "time=\"2024-05-01T12:30:05Z\" level=info msg=\"deleted 2 of \\\"app\\\"\" d=1m30s "
            "list=\"[a b]\"\n");
}

TEST_F(LoggerTest, LevelThreshold) {
  logger_.Debug("hidden");
  logger_.Trace("hidden");
  EXPECT_EQ(Take(), "");
  logger_.SetLevel(Level::kError);
  logger_.Warn("hidden");
  // Fatal is more severe than the error threshold, so the line is written; Log itself returns, and
  // only the Fatal methods end the process.
  logger_.Log(Level::kFatal, "shown, without exiting");
  EXPECT_THAT(Take(), HasSubstr("level=fatal msg=\"shown, without exiting\""));
  logger_.SetLevel(Level::kTrace);
  logger_.Trace("shown");
  EXPECT_THAT(Take(), HasSubstr("level=trace msg=shown"));
}

// Warnings about what the user gave follow the level, unless the process shows them whatever
// its level: then they come out as warnings while other warnings stay hidden.
TEST_F(LoggerTest, InputWarningsShownWhateverTheLevel) {
  logger_.SetLevel(Level::kError);
  logger_.InputWarn("zone unknown");
  EXPECT_EQ(Take(), "");
  logger_.SetShowInputWarnings(true);
  logger_.Warn("hidden");
  logger_.InputWarn("zone unknown");
  EXPECT_EQ(Take(), "time=\"2024-05-01T12:30:05Z\" level=warning msg=\"zone unknown\"\n");
  // With the switch off again, the warning appears because the level now admits it.
  logger_.SetShowInputWarnings(false);
  logger_.SetLevel(Level::kWarn);
  logger_.InputWarn("zone unknown");
  EXPECT_THAT(Take(), HasSubstr("level=warning msg=\"zone unknown\""));
}

TEST(Levels, ParseAndName) {
  struct Case {
    std::string in;
    Level want;
    std::string name;
  };
  // Both spellings of the warning level parse to the same value, whose name is the long one, so
  // "warn" does not come back as it went in.
  const Case cases[] = {
      {"panic", Level::kPanic, "panic"},    {"FATAL", Level::kFatal, "fatal"},
      {"Error", Level::kError, "error"},    {"warn", Level::kWarn, "warning"},
      {"warning", Level::kWarn, "warning"}, {"info", Level::kInfo, "info"},
      {"debug", Level::kDebug, "debug"},    {"trace", Level::kTrace, "trace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseLevel(c.in).value(), c.want);
    EXPECT_EQ(LevelName(c.want), c.name);
  }
  EXPECT_EQ(ParseLevel("loud").error().message(), "not a valid log level: \"loud\"");
}

TEST_F(LoggerTest, EnvironmentSettings) {
  EXPECT_EQ(CreateFormatter("TEXT").format, Format::kText);
  EXPECT_EQ(CreateFormatter("xml").format, Format::kJSON);
  EXPECT_EQ(CreateFormatter("").format, Format::kJSON);
  setenv("FORCE_LOG_COLORS", "1", 1);
  // Set, but not to "1", which must leave the option off.
  setenv("VUVEDU_LOG_FORMAT_ENABLE_FULL_TIMESTAMP", "0", 1);
  setenv("VUVEDU_LOG_FORMAT_TIMESTAMP", "15:04", 1);
  Formatter f = CreateFormatter("text");
  EXPECT_TRUE(f.force_colors);
  EXPECT_FALSE(f.full_timestamp);
  EXPECT_EQ(f.timestamp_layout, "15:04");

  unsetenv("FORCE_LOG_COLORS");
  setenv("VUVEDU_LOG_LEVEL", "bogus", 1);
  // The format variable is still unset here, which gives JSON, and the unknown level name falls
  // back to info instead of failing.
  auto fresh = NewWithCurrentConfig();
  EXPECT_EQ(fresh->GetLevel(), Level::kInfo);
  EXPECT_EQ(fresh->GetFormatter().format, Format::kJSON);
  setenv("VUVEDU_LOG_LEVEL", "debug", 1);
  setenv("VUVEDU_LOG_FORMAT", "text", 1);
  fresh = NewWithCurrentConfig();
  EXPECT_EQ(fresh->GetLevel(), Level::kDebug);
  EXPECT_EQ(fresh->GetFormatter().format, Format::kText);
}

TEST_F(LoggerTest, SetLogFormatAndLevelExport) {
  ASSERT_TRUE(SetLogFormat("").has_value());
  EXPECT_STREQ(getenv("VUVEDU_LOG_FORMAT"), "text");
  EXPECT_EQ(Default().GetFormatter().format, Format::kText);
  ASSERT_TRUE(SetLogFormat("JSON").has_value());
  EXPECT_STREQ(getenv("VUVEDU_LOG_FORMAT"), "json");
  EXPECT_EQ(Default().GetFormatter().format, Format::kJSON);
  // A rejected format must leave the exported variable as the last good call set it.
  auto bad = SetLogFormat("Yaml");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Unknown log format 'Yaml'");
  EXPECT_STREQ(getenv("VUVEDU_LOG_FORMAT"), "json");

  ASSERT_TRUE(SetLogLevel("warn").has_value());
  EXPECT_STREQ(getenv("VUVEDU_LOG_LEVEL"), "warning");
  EXPECT_EQ(GetLevel(), Level::kWarn);
  ASSERT_TRUE(SetLogLevel("").has_value());
  EXPECT_STREQ(getenv("VUVEDU_LOG_LEVEL"), "info");
  EXPECT_FALSE(SetLogLevel("loud").has_value());
  EXPECT_EQ(GetLevel(), Level::kInfo);
}

TEST_F(LoggerTest, FatalExitsWithOne) {
  // The statement runs in a child process, so its changes to the default logger do not reach the
  // other tests. Null output sends the line to standard error, where EXPECT_EXIT looks for the
  // pattern, and the formatter is reset because the export test leaves the default logger on JSON.
  EXPECT_EXIT(
      {
        SetOutput(nullptr);
        SetFormatter(Formatter{});
        Fatalf("cannot continue: %s", "reason");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"cannot continue: reason\"");
}

TEST_F(LoggerTest, StructuredAdapter) {
  StructuredLogger adapter = NewServiceLoggerAdapter(logger_).WithName("sync").WithName("apply");
  adapter.V(1).Info("hidden at info");
  EXPECT_EQ(Take(), "");
  adapter.WithValues("kind", "Pod").Info("applying", "name", "web", "n", 2);
  EXPECT_EQ(Take(),
            "time=\"2024-05-01T12:30:05Z\" level=info msg=applying kind=Pod logger=sync/apply "
            "n=2 name=web\n");
  // Verbosity 3 would put an Info message at trace, hidden here, but Error ignores it. The field
  // kind is absent because WithValues changed a copy, not the adapter.
  adapter.V(3).Error(errors::Error("denied"), "apply failed");
  EXPECT_EQ(Take(),
            "time=\"2024-05-01T12:30:05Z\" level=error msg=\"apply failed\" error=denied "
            "logger=sync/apply\n");
}

TEST_F(LoggerTest, WholeLinesFromManyThreads) {
  logger_.SetFormatter(Formatter{Format::kJSON});
  {
    // The block ends before the output is read: destroying the jthreads joins them, so nobody is
    // still writing when Take touches the stream, which it does without the logger's lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([this, t] {
        for (int i = 0; i < 100; ++i) logger_.WithField("t", t).Info("line");
      });
    }
  }
  std::istringstream lines(Take());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // With sorted keys, time comes last, so each line can be checked from its opening brace up to
    // the thread number. Interleaved writes would break this prefix or the total of 4 × 100 lines.
    ASSERT_TRUE(line.starts_with("{\"level\":\"info\",\"msg\":\"line\",\"t\":")) << line;
  }
  EXPECT_EQ(count, 400);
}

}  // namespace
}  // namespace vuvedu::log
