/*
 * Runs real programs, for the larger part small sh scripts built by Shell, and compares the
 * returned text or error message with the expected string. Tests that check logging create a Logs
 * object before the run and read its text afterwards; it changes the logger for the whole process,
 * so only one may be alive at a time. Time-outs and cancellation use real sleeps, which makes
 * those tests depend on the wall clock. The closing ExecTest cases start no program and check the
 * helpers for quoting, redaction and durations.
 */
#include "util/exec/exec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "test/env/scoped_env.h"
#include "util/log/log.h"

namespace vuvedu::exec {
namespace {

using namespace std::chrono_literals;

// Captures the service logger at debug level for the life of the object.
class Logs {
 public:
  // The old level is read in the initializer list, before the body switches to debug, so the
  // destructor can put it back.
  Logs() : level_(log::GetLevel()) {
    log::SetOutput(&out_);
    log::SetLevel(log::Level::kDebug);
  }
  // The logger holds a raw pointer to out_, so it must let go of it here, before the member is
  // destroyed.
  ~Logs() {
    log::SetOutput(nullptr);
    log::SetLevel(level_);
  }
  std::string Text() const { return out_.str(); }

 private:
  log::Level level_;
  std::ostringstream out_;
};

// With `sh -c script`, the first argument after the script becomes $0. A test that appends to args
// therefore passes a value into the script without writing it there.
Cmd Shell(std::string script) { return Cmd{.program = "sh", .args = {"-c", std::move(script)}}; }

// Each row runs one command; `out` decides which half of the loop body checks it. Both halves
// compare whole strings, so the error rows also fix the exact form of the command line inside the
// backquotes.
TEST(RunCommandExtTest, OutputAndExit) {
  struct Case {
    const char* name;
    Cmd cmd;
    CommandOptions options;
    std::optional<std::string> out;  // nullopt: the run fails with `err`
    std::string err;
  };
  // In the first row printf writes "a\n\n" and "a\n" is expected, so one newline goes and the
  // other stays. Standard error is trimmed on both sides instead: "  bad thing " is reported as
  // "bad thing". The empty environment row expects /usr/bin/env to print nothing, so an empty list
  // must not fall back to the parent's variables.
  std::vector<Case> cases = {
      {"exactly one trailing newline removed", Shell("printf 'a\\n\\n'"), {}, "a\n", ""},
      {"stderr after stdout", Shell("printf x; printf y >&2"), {.include_stderr = true}, "xy", ""},
      {"stderr left out by default", Shell("printf x; printf y >&2"), {}, "x", ""},
      {"exit status with trimmed stderr",
       Shell("echo '  bad thing ' >&2; exit 3"),
       {},
       std::nullopt,
       "`sh -c echo '  bad thing ' >&2; exit 3` failed exit status 3: bad thing"},
      {"killed by a signal",
       Shell("kill -TERM $$"),
       {},
       std::nullopt,
       "`sh -c kill -TERM $$` failed signal: terminated"},
      {"later environment entry wins",
       Cmd{.program = "sh",
           .args = {"-c", "echo $X"},
           .env = {{"X=1", "PATH=/usr/bin:/bin", "X=2"}}},
       {},
       "2",
       ""},
      {"empty environment",
       Cmd{.program = "/usr/bin/env", .env = std::vector<std::string>{}},
       {},
       "",
       ""},
      {"working directory", Cmd{.program = "pwd", .dir = "/usr"}, {}, "/usr", ""},
      {"no time-out when zero", Shell("sleep 0.2; echo done"), {.timeout = 0s}, "done", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RunCommandExt(c.cmd, c.options);
    if (c.out) {
      // A failed ASSERT returns from the whole test, which keeps the next line from reading a
      // result that holds an error.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.out);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// The blocks share one trace file, and the first expects it to stay empty, so it has to run before
// the one that lets TERM through.
TEST(RunCommandExtTest, TimeOutsAndTheirSignals) {
  // The script reports the signals it receives in a file; TERM is caught and ignored.
  char dir_template[] = "/tmp/exec-test-XXXXXX";
  // mkdtemp replaces the X characters in the array itself, so the path is copied only after the
  // call.
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string trace = dir + "/signals";
  // A shell runs a trap only once its foreground command has ended. Sleeping in steps of 0.05 s
  // lets TERM be recorded well within the 300 ms before the kill.
  const std::string stubborn =
      "trap 'echo TERM >> " + trace + "' TERM; echo started; " + "while :; do sleep 0.05; done";
  // A trace file that was never created reads as an empty string, which is how "no TERM arrived"
  // shows up.
  auto signals = [&] {
    std::ifstream in(trace);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  {
    SCOPED_TRACE("default: killed at the time-out, nothing after the cause");
    auto start = std::chrono::steady_clock::now();
    auto got = RunCommandExt(Shell(stubborn), {.timeout = 200ms});
    ASSERT_FALSE(got);
    // The message starts with the command line, which holds the random directory name, so only its
    // end is compared.
    EXPECT_TRUE(got.error().message().ends_with("failed timeout after 200ms"))
        << got.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(signals(), "");
  }
  {
    SCOPED_TRACE("own signal, waiting: TERM first, then KILL at the fatal time-out");
    Logs logs;
    // The fatal time-out counts from the first signal, not from the start: 200 ms + 300 ms gives
    // the 500 ms in the message.
    auto got = RunCommandExt(Shell(stubborn), {.timeout = 200ms,
                                               .fatal_timeout = 300ms,
                                               .timeout_signal = SIGTERM,
                                               .wait_after_signal = true});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().ends_with("failed fatal timeout after 500ms"))
        << got.error().message();
    EXPECT_EQ(signals(), "TERM\n");
    // The output collected up to the kill is logged at debug level.
    EXPECT_NE(logs.Text().find("msg=\"started\\n\""), std::string::npos) << logs.Text();
  }
  {
    SCOPED_TRACE("own signal that ends the program: its exit decides");
    // The trap exits with 0 long before the fatal time-out, so the run counts as a success
    // although its time-out had passed.
    auto got = RunCommandExt(Shell("trap 'echo bye; exit 0' TERM; while :; do sleep 0.05; done"),
                             {.timeout = 200ms,
                              .fatal_timeout = 5s,
                              .timeout_signal = SIGTERM,
                              .wait_after_signal = true});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "bye");
  }
  {
    SCOPED_TRACE("waiting is ignored without a signal of its own");
    auto start = std::chrono::steady_clock::now();
    // With fatal_timeout at 5s, a run that did wait would last about five seconds; the 3s bound
    // and the plain "timeout" wording rule that out.
    auto got = RunCommandExt(Shell("sleep 5"),
                             {.timeout = 100ms, .fatal_timeout = 5s, .wait_after_signal = true});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().ends_with("failed timeout after 100ms"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  {
    SCOPED_TRACE("a negative time-out expires at once");
    auto got = RunCommandExt(Shell("sleep 5"), {.timeout = -1s});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().ends_with("failed timeout after -1s"));
  }
  std::filesystem::remove_all(dir);
}

TEST(RunCommandExtTest, StandardInput) {
  Cmd reads = Shell("cat");
  reads.stdin_data = "s3cret pass\n";
  auto out = RunCommandExt(reads, {});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "s3cret pass");
  // A program that never reads its input still runs to its end.
  Cmd ignores = Shell("exit 0");
  // 1 MiB is far more than a Linux pipe holds by default, so input can be left over when the
  // program exits. That must not turn exit status 0 into a failure.
  ignores.stdin_data = std::string(1 << 20, 'x');
  EXPECT_TRUE(RunCommandExt(ignores, {}).has_value());
  // Without data the input is empty.
  EXPECT_EQ(RunCommandExt(Shell("wc -c"), {}).value_or("?"), "0");
}

// Cancelling reports the same text as a kill from elsewhere, "signal: killed", with no mention of
// the context.
TEST(RunCommandExtTest, CancelledContextKillsTheProgram) {
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // The thread gets its own copy of cancel, and the jthread joins when the test ends, even after a
  // failed ASSERT.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  // exec replaces the shell with sleep, so the process that is killed is the sleeping one and no
  // child outlives the shell.
  Cmd cmd = Shell("exec sleep 5");
  cmd.ctx = ctx;
  auto got = RunCommandExt(cmd, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "`sh -c exec sleep 5` failed signal: killed");
}

TEST(RunCommandExtTest, RedactsLogsErrorsAndTrace) {
  const std::string secret = "s3cr3t-token";
  Cmd cmd = Shell("echo out:$0; echo err:$0 >&2; exit 1");
  // The secret becomes $0, so it reaches standard output, standard error and the logged command
  // line while the script text holds none of it.
  cmd.args.push_back(secret);
  Logs logs;
  // Logger output goes to `logs` and trace output to standard error, so each can be searched for
  // the secret separately. The capture is ended before the first ASSERT that follows the run.
  testing::internal::CaptureStderr();  // the trace logger writes to standard error
  auto got = RunWithRedactor(cmd, Redact({secret}));
  std::string trace = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "`sh -c echo out:$0; echo err:$0 >&2; exit 1 ******` failed exit status 1: "
            "err:******");
  std::string text = logs.Text();
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_NE(text.find("level=info msg=\"sh -c echo out:$0; echo err:$0 >&2; exit 1 ******\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("level=debug msg=\"out:******\\n\""), std::string::npos) << text;
  EXPECT_NE(text.find("level=error msg=\"`sh -c"), std::string::npos) << text;
  EXPECT_NE(text.find("execID="), std::string::npos);
  EXPECT_EQ(trace.find(secret), std::string::npos) << trace;
  EXPECT_NE(
      trace.find("\"args\":\"[sh -c echo out:$0; echo err:$0 \\u003e\\u00262; exit 1 ******]\""),
      std::string::npos)
      << trace;
  EXPECT_NE(trace.find("\"operation_name\":\"exec sh\""), std::string::npos) << trace;

  // What the program printed comes back as it is.
  cmd.args[1] = "echo $0";
  auto out = RunWithRedactor(cmd, Redact({secret}));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, secret);
}

// A program that never starts gives the bare cause, without the "`...` failed" wrapper of a run
// that ended badly, and nothing is logged at error level.
TEST(RunCommandExtTest, ProgramsThatCannotStart) {
  char dir_template[] = "/tmp/exec-test-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  // The temporary stream is closed at the end of the statement, so the script is complete before
  // its mode is set to 0644, which has no execute bit.
  std::ofstream(dir + "/script") << "#!/bin/sh\necho hi\n";
  ::chmod((dir + "/script").c_str(), 0644);
  struct Case {
    Cmd cmd;
    std::string err;
  };
  const Case cases[] = {
      {{.program = "no-such-program-xyz"},
       "exec: \"no-such-program-xyz\": executable file not found in $PATH"},
      {{.program = dir + "/script"}, "fork/exec " + dir + "/script: permission denied"},
      {{.program = "true", .dir = dir + "/missing"},
       "chdir " + dir + "/missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    Logs logs;
    auto got = RunCommandExt(c.cmd, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
    EXPECT_EQ(logs.Text().find("level=error"), std::string::npos);
  }
  std::filesystem::remove_all(dir);
}

// The limit is inclusive: `yes` never stops by itself and is cut off, while exactly 1048576 bytes
// pass. Those are zero bytes, so no trailing newline is removed and the size stays 1 << 20.
TEST(RunCommandExtTest, RunawayOutputIsCutOff) {
  auto got = RunCommandExt(Cmd{.program = "yes"}, {.max_output = 1 << 20});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "`yes` failed output exceeded the limit of 1 MiB");
  auto within = RunCommandExt(Shell("head -c 1048576 /dev/zero"), {.max_output = 1 << 20});
  ASSERT_TRUE(within) << within.error().message();
  EXPECT_EQ(within->size(), 1u << 20);
}

TEST(RunCommandExtTest, ConcurrentRunsKeepTheirOwnOutput) {
  // Sized before the threads start, so each one writes its own element and the vector never moves.
  std::vector<std::string> outs(8);
  {
    // Leaving this block joins all the threads, which makes it safe to read outs below.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < outs.size(); ++i) {
      threads.emplace_back([&outs, i] {
        auto got = RunCommandExt(Shell("sleep 0.05; echo " + std::to_string(i)), {});
        outs[i] = got ? *got : got.error().message();
      });
    }
  }
  for (size_t i = 0; i < outs.size(); ++i) EXPECT_EQ(outs[i], std::to_string(i));
}

TEST(ExecTest, GetCommandArgsToLog) {
  struct Case {
    Cmd cmd;
    std::string want;
  };
  // Arguments that are empty or hold blanks, quotes or control characters come out quoted and
  // escaped; plain words stay bare.
  const Case cases[] = {
      {{.program = "helm", .args = {"template", "", "a b"}}, R"(helm template "" "a b")"},
      {{.program = "kustomize", .args = {"build", "say \"hi\"\t\\"}},
       R"(kustomize build "say \"hi\"\t\\")"},
      {{.program = "x", .args = {"two\nlines", "plain"}}, R"(x "two\nlines" plain)"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetCommandArgsToLog(c.cmd), c.want);
  // CommandLine joins without quoting, so the empty argument shows only as two spaces in a row.
  EXPECT_EQ(CommandLine({.program = "helm", .args = {"template", "", "a b"}}),
            "helm template  a b");
}

TEST(ExecTest, RedactAndTunables) {
  // The words are matched literally, not as patterns: "abb" keeps its last b, and "b*" matches
  // only the text b*.
  EXPECT_EQ(Redact({"ab", "b*"})("ab-abb-b*"), "******-******b-******");
  EXPECT_FALSE(Redact({}));

  EXPECT_EQ(ExecTimeout(), 90s);  // the test environment sets neither variable
  EXPECT_EQ(ExecFatalTimeout(), 10s);
  EXPECT_EQ(duration::FormatDuration(ExecTimeout()), "1m30s");
  struct Case {
    const char* value;
    duration::Duration want;
  };
  // Unset, empty and unreadable values give the default. "0s" and "-1s" are kept as they are,
  // since RunCommandExt gives both a meaning: no time-out, and one that expires at once.
  const Case cases[] = {{"0s", 0s},     {"abc", 90s},     {"", 90s},   {nullptr, 90s},
                        {"1m30s", 90s}, {"2.5s", 2500ms}, {"-1s", -1s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    testenv::ScopedEnv env("VUVEDU_TEST_EXEC_TIMEOUT", c.value);
    EXPECT_EQ(TimeoutFromEnv("VUVEDU_TEST_EXEC_TIMEOUT", 90s), c.want);
  }
}

}  // namespace
}  // namespace vuvedu::exec
