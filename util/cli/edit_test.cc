#include "util/cli/edit.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vuvedu::cli {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A scratch directory with fake editor and diff programs. Each program appends what it saw
// (its arguments, the mode and content of each file argument) to `log`.
class EditTest : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Death-test children inherit the environment: they share a base directory owned by the
    // parent process, each in a directory of its own, so that tests running in parallel
    // processes never see each other's files.
    if (std::getenv("CLI_EDIT_TEST_BASE") == nullptr) {
      fs::path base = fs::path(testing::TempDir()) / ("cli-edit-base-" + std::to_string(getpid()));
      setenv("CLI_EDIT_TEST_BASE", base.c_str(), 1);
    }
    base_ = std::getenv("CLI_EDIT_TEST_BASE");
    owns_base_ = base_.filename() == "cli-edit-base-" + std::to_string(getpid());
    dir_ = base_ / ("cli-edit-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    log_ = dir_ / "log";
    setenv("CAPTURE", log_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    unsetenv("EDITOR");
    unsetenv("KUBECTL_EXTERNAL_DIFF");
    fs::remove_all(owns_base_ ? base_ : dir_);
  }

  // Writes an executable script whose body follows a prologue that records its invocation.
  std::string Script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n"
                        "echo \"args: $*\" >> \"$CAPTURE\"\n"
                        "for f in \"$@\"; do [ -f \"$f\" ] && { stat -c 'mode %a' \"$f\"; "
                        "cat \"$f\"; echo '<eof>'; } >> \"$CAPTURE\"; done\n"
                     << body;
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }

  // Temporary files left behind in the scratch temporary directory.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "tmp")) names.push_back(e.path().filename());
    return names;
  }

  // What the death-test children of this test left in their temporary directories; their
  // scratch directories are removed.
  std::vector<std::string> ChildLeftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(base_)) {
      std::string name = e.path().filename();
      if (name.rfind("cli-edit-", 0) != 0 || e.path() == dir_) continue;
      for (const auto& f : fs::directory_iterator(e.path() / "tmp")) {
        names.push_back(f.path().filename());
      }
      fs::remove_all(e.path());
    }
    return names;
  }

  fs::path base_, dir_, log_;
  bool owns_base_ = false;
};

TEST(RemoveCommentLinesTest, Cases) {
  EXPECT_EQ(RemoveCommentLines("# a\nb: 1\n  # c\nd: 2"), "b: 1\nd: 2");
  EXPECT_EQ(RemoveCommentLines("b: 1\n"), "b: 1\n");
  EXPECT_EQ(RemoveCommentLines("b: 1\n# last"), "b: 1\n");
}

TEST(SplitShellWordsTest, Cases) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"diff -u", {"diff", "-u"}},
      {"  colordiff   -N ", {"colordiff", "-N"}},
      {"'my diff' \"-L a b\"", {"my diff", "-L a b"}},
      {"a\\ b \"x\\\"y\"", {"a b", "x\"y"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = SplitShellWords(c.in);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_FALSE(SplitShellWords("diff 'open").has_value());
  EXPECT_FALSE(SplitShellWords("diff \\").has_value());
}

TEST_F(EditTest, SaveFailureReopensWithComments) {
  setenv("EDITOR", (Script("editor", "for last; do :; done; echo 'b: 2' >> \"$last\"\n") + " -w").c_str(), 1);
  std::vector<std::string> saved;
  InteractiveEdit("app-*-edit.yaml", "# old comment\na: 1\n", [&](const std::string& edited) {
    saved.push_back(edited);
    if (saved.size() == 1) return errors::Status(std::unexpected(errors::Error("bad value\n\nline two")));
    return errors::Status();
  });
  ASSERT_EQ(saved.size(), 2u);
  // The blank line that follows the header is data, so it is kept.
  EXPECT_EQ(saved[0], "\na: 1\nb: 2\n");
  EXPECT_EQ(saved[1], "\n\na: 1\nb: 2\nb: 2\n");

  std::string log = ReadAll(log_);
  const std::string header(kEditHeader);
  // First file: header, blank line, data. Second: the error's lines as comments above.
  EXPECT_NE(log.find("mode 600\n" + header + "\na: 1\n<eof>"), std::string::npos) << log;
  EXPECT_NE(log.find("mode 600\n" + header + "\n# bad value\n# line two\n\na: 1\nb: 2\n<eof>"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("args: -w " + (dir_ / "tmp").string() + "/app-"), std::string::npos) << log;
  EXPECT_NE(log.find("-edit.yaml\n"), std::string::npos) << log;
  EXPECT_THAT(Leftovers(), testing::IsEmpty());
}

TEST_F(EditTest, UnchangedFileCancels) {
  setenv("EDITOR", Script("editor", "").c_str(), 1);
  EXPECT_EXIT(InteractiveEdit("x-*.yaml", "a: 1\n", [](const std::string&) {
    return errors::Status();
  }),
              testing::ExitedWithCode(20), "edit cancelled, no valid changes were saved");
  setenv("EDITOR", Script("failing", "exit 3\n").c_str(), 1);
  EXPECT_EXIT(InteractiveEdit("x-*.yaml", "a: 1\n", [](const std::string&) {
    return errors::Status();
  }),
              testing::ExitedWithCode(20), "exit status 3");
  EXPECT_THAT(ChildLeftovers(), testing::IsEmpty());
}

// An editor (or a user) that saves the refused text again as it was ends the edit: status 1,
// the error, and the edit kept in a file of its own.
TEST_F(EditTest, RefusedTextSavedAgainStops) {
  setenv("EDITOR", Script("editor", "for last; do :; done; printf 'a: [\\n' > \"$last\"\n").c_str(),
         1);
  int saves = 0;
  EXPECT_EXIT(InteractiveEdit("same-*-edit.yaml", "a: 1\n",
                              [&](const std::string&) {
                                ++saves;
                                return errors::Status(
                                    std::unexpected(errors::Error("error unmarshaling: broken")));
                              }),
              testing::ExitedWithCode(1),
              "error unmarshaling: broken.*Edit cancelled, no valid changes were saved\\. Your "
              "edit is kept in .*same-.*-edit\\.yaml");
  auto kept = ChildLeftovers();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].starts_with("same-")) << kept[0];
}

TEST_F(EditTest, EditorCommand) {
  unsetenv("EDITOR");
  EXPECT_EQ(EditorCommand(), std::vector<std::string>{"vi"});
  setenv("EDITOR", "  ", 1);
  EXPECT_EQ(EditorCommand(), std::vector<std::string>{"vi"});
  setenv("EDITOR", "code -w", 1);
  EXPECT_EQ(EditorCommand(), (std::vector<std::string>{"code", "-w"}));
}

TEST_F(EditTest, PrintDiffWritesLiveThenTarget) {
  setenv("KUBECTL_EXTERNAL_DIFF", (Script("differ", "exit 0\n") + " -N").c_str(), 1);
  nlohmann::json target = {{"kind", "ConfigMap"}, {"data", {{"a", "1"}}}};
  auto st = PrintDiff("my/cm", nullptr, &target);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  std::string log = ReadAll(log_);
  // The live file is empty (absent object) and comes before the target file.
  EXPECT_NE(log.find("-live.yaml"), std::string::npos) << log;
  EXPECT_NE(log.find("mode 600\n<eof>\nmode 600\ndata:\n  a: \"1\"\nkind: ConfigMap\n<eof>"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("/my_cm-live.yaml "), std::string::npos) << log;
  EXPECT_THAT(Leftovers(), testing::IsEmpty());
}

TEST_F(EditTest, PrintDiffReportsDifferences) {
  unsetenv("KUBECTL_EXTERNAL_DIFF");
  nlohmann::json live = {{"a", 1}}, target = {{"a", 2}};
  testing::internal::CaptureStdout();
  auto st = PrintDiff("obj", &live, &target);
  std::string shown = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "exit status 1");
  EXPECT_NE(shown.find("< a: 1"), std::string::npos) << shown;
  EXPECT_NE(shown.find("> a: 2"), std::string::npos) << shown;
  EXPECT_TRUE(PrintDiff("obj", &live, &live).has_value());

  setenv("KUBECTL_EXTERNAL_DIFF", "diff 'unterminated", 1);
  EXPECT_FALSE(PrintDiff("obj", &live, &target).has_value());
  setenv("KUBECTL_EXTERNAL_DIFF", "no-such-differ-program", 1);
  st = PrintDiff("obj", &live, &target);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "exec: \"no-such-differ-program\": executable file not found in $PATH");
  EXPECT_THAT(Leftovers(), testing::IsEmpty());
}

}  // namespace
}  // namespace vuvedu::cli
