// The standalone root's completion scripts loaded in the real shells, the version command, and
// the listing of client plugins on PATH.
#include "cmd/vuvedu/commands/root.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pkg/apiclient/version/version.h"
#include "test/e2e/program.h"
#include "test/env/scoped_env.h"
#include "test/grpcharness/harness.h"
#include "util/config/flags.h"

namespace vuvedu::commands {
namespace {

namespace fs = std::filesystem;
namespace versionsvc = ::vuvedu::apiclient::version;
using ::testing::HasSubstr;

bool Installed(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The stream is a temporary, so the file is written and closed before its mode changes. The given
// permissions replace the old ones entirely, which lets the plugin test also create files without
// an execute bit.
void WriteExecutable(const std::string& path, const std::string& text, fs::perms perms) {
  std::ofstream(path) << text;
  fs::permissions(path, perms);
}

// What completing "vuvedu admin " offers.
constexpr char kAdminSubcommands[] =
    "app cluster dashboard export import initial-password notifications proj "
    "redis-initial-password repo settings";

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VUVEDU_BINARY_DIR", APPTOOL_DIR, 1);
    program_ = std::make_unique<e2e::Program>();
    home_ = program_->home();
    // A stand-in `vuvedu` that the scripts' custom functions call for names.
    fs::create_directories(home_ + "/bin");
    // `$*` joins the arguments with spaces, and the patterns must match the calls in
    // kBashCompletionFunc to the letter, including `--output name` in one and `--output=name` in
    // the other. Other command lines print nothing and succeed, so a changed spelling shows up as
    // an empty completion.
    WriteExecutable(home_ + "/bin/vuvedu", R"(#!/bin/sh
case "$*" in
  "app list --output name") printf 'guestbook\nbilling\n' ;;
  "proj role list myproj --output=name") printf 'reader\nwriter\n' ;;
esac
)",
                    fs::perms::owner_all);
  }

  // Writes the script of `shell` beside the home and returns its path.
  std::string Script(const std::string& shell) {
    auto run = program_->Run({"completion", shell});
    // EXPECT and not ASSERT, because the fatal form needs a function that returns void. After a
    // failure the path is still returned, and the shell checks that follow will probably fail too.
    EXPECT_EQ(run.status, 0) << run.err;
    std::string path = home_ + "/completion." + shell;
    std::ofstream(path) << run.out;
    return path;
  }

  // Runs `command` with `shell -c`, the stand-in first on PATH; returns standard output.
  std::string Shell(const std::string& shell, const std::string& command) {
    // The command goes into a file that the shell is given to run, so its quotes and newlines need
    // no escaping for popen.
    std::string script = home_ + "/run.sh";
    std::ofstream(script) << command;
    std::string line = "cd '" + home_ + "' && HOME='" + home_ + "' PATH='" + home_ +
                       "/bin':\"$PATH\" " + shell + " '" + script + "' 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    ::pclose(pipe);
    return out;
  }

  std::unique_ptr<e2e::Program> program_;
  std::string home_;
};

TEST_F(CompletionTest, Bash) {
  std::string script = Script("bash");
  // Bash takes a carriage return as part of a word, so a single one could break the sourced
  // script.
  EXPECT_THAT(script, testing::Not(HasSubstr("\r")));
  std::string out = Shell("bash --norc --noprofile", "source " + script + R"(
complete -p vuvedu
COMP_WORDS=(vuvedu ac); COMP_CWORD=1; __vuvedu_start; echo "sub: ${COMPREPLY[*]}"
COMP_WORDS=(vuvedu account list --ou); COMP_CWORD=3; __vuvedu_start; echo "flag: ${COMPREPLY[*]}"
COMP_WORDS=(vuvedu app get g); COMP_CWORD=3; __vuvedu_start; echo "apps: ${COMPREPLY[*]}"
COMP_WORDS=(vuvedu proj role get myproj ""); COMP_CWORD=5; __vuvedu_start; echo "roles: ${COMPREPLY[*]}"
COMP_WORDS=(vuvedu admin ""); COMP_CWORD=2; __vuvedu_start; echo "admin: ${COMPREPLY[*]}"
)");
  EXPECT_THAT(out, HasSubstr("complete -o default -F __vuvedu_start vuvedu\n"));
  EXPECT_THAT(out, HasSubstr("sub: account\n"));
  EXPECT_THAT(out, HasSubstr("flag: --output\n"));
  EXPECT_THAT(out, HasSubstr("apps: guestbook\n"));
  EXPECT_THAT(out, HasSubstr("roles: reader writer\n"));
  EXPECT_THAT(out, HasSubstr("admin: " + std::string(kAdminSubcommands) + "\n"));
}

TEST_F(CompletionTest, Zsh) {
  if (!Installed("zsh")) GTEST_SKIP() << "zsh is not installed (scripts/setup installs it)";
  std::string script = Script("zsh");
  // compinit has to run before the script is sourced, since it sets up the completion system the
  // script registers with. `-f` skips the user's startup files, `-u` avoids the question about
  // insecure folders, and `-d` keeps the dump file in the test's home.
  std::string out = Shell("zsh -f", "autoload -Uz compinit && compinit -u -d '" + home_ +
                                        "/.zcompdump'\nsource " + script + R"(
print -r -- "registered: $_comps[vuvedu]"
COMP_WORDS=(vuvedu account ""); COMP_CWORD=2; __vuvedu_start; print -r -- "words: ${COMPREPLY[*]}"
COMP_WORDS=(vuvedu admin ""); COMP_CWORD=2; __vuvedu_start; print -r -- "admin: ${COMPREPLY[*]}"
)");
  EXPECT_THAT(out, HasSubstr("registered: _bash_complete -o default -F __vuvedu_start"));
  EXPECT_THAT(out, HasSubstr("bcrypt"));
  EXPECT_THAT(out, HasSubstr("session-token"));
  EXPECT_THAT(out, HasSubstr("admin: " + std::string(kAdminSubcommands) + "\n"));
}

TEST_F(CompletionTest, Fish) {
  if (!Installed("fish")) GTEST_SKIP() << "fish is not installed (scripts/setup installs it)";
  std::string script = Script("fish");
  // `complete -C` prints the candidates for a command line, one per line, with a tab between name
  // and description. The trailing space in `vuvedu account ` asks for the next word, where `vuvedu
  // acc` completes the current one.
  std::string out = Shell("fish --no-config", "source " + script + R"(
complete -C "vuvedu acc"
complete -C "vuvedu account "
complete -C "vuvedu admin "
)");
  EXPECT_THAT(out, HasSubstr("account\tManage account settings\n"));
  EXPECT_THAT(out, HasSubstr("bcrypt\tGenerate bcrypt hash for any password\n"));
  // Entries without a final newline match just the start of a description, so the rest of that
  // text may change freely.
  for (const char* line :
       {"app\tManage applications configuration\n", "cluster\tManage clusters configuration\n",
        "dashboard\tStarts Vorn CD Web UI locally\n", "export\tExport all Vorn CD data",
        "import\tImport Vorn CD data", "initial-password\tPrints initial password",
        "notifications\t", "proj\tManage projects configuration\n",
        "redis-initial-password\tEnsure the Redis password exists",
        "repo\tManage repositories configuration\n",
        "settings\tProvides set of commands for settings validation"}) {
    EXPECT_THAT(out, HasSubstr(line));
  }
}

TEST_F(CompletionTest, OtherShells) {
  // The PowerShell script is generated and searched for the program name, not loaded in a shell.
  EXPECT_THAT(Script("powershell"), HasSubstr("vuvedu"));
  auto tcsh = program_->Run({"completion", "tcsh"});
  EXPECT_EQ(tcsh.status, 1);
  EXPECT_EQ(tcsh.out, "Invalid shell 'tcsh'. The supported shells are bash, zsh and fish.\n");
}

TEST(VersionCommand, ClientAndServerBlocks) {
  ::setenv("VUVEDU_BINARY_DIR", APPTOOL_DIR, 1);
  e2e::Program program;
  grpcharness::Harness harness;
  harness.registry().Unary(
      versionsvc::kVersion,
      [](grpc::ServerCall&, const grpc::Empty&) -> errors::Result<versionsvc::VersionMessage> {
        return versionsvc::VersionMessage{.version = "v9.9.9", .helm_version = "v3"};
      });
  ASSERT_TRUE(harness.Start());
  const std::vector<std::string> server{"--server", harness.address(), "--plaintext"};
  // `args` is a by-value copy, so appending the server flags leaves the caller's list alone.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), server.begin(), server.end());
    return program.Run(args);
  };

  auto wide = with({"version"});
  ASSERT_EQ(wide.status, 0) << wide.err;
  EXPECT_THAT(wide.out, testing::StartsWith("vuvedu: v"));
  EXPECT_THAT(wide.out, HasSubstr("  BuildDate: "));
  EXPECT_THAT(wide.out, testing::EndsWith("vuvedu-server: v9.9.9\n  Helm Version: v3\n"));

  // MatchesRegex must match the whole text, so the short form is exactly two lines. The client
  // version is left open because it depends on the build.
  for (const char* flag : {"--short", "-oshort"}) {
    auto short_form = with({"version", flag});
    EXPECT_THAT(short_form.out, testing::MatchesRegex("vuvedu: v[^\n]*\nvuvedu-server: v9.9.9\n"));
  }

  auto json = with({"version", "-o", "json"});
  auto doc = nlohmann::json::parse(json.out);
  // Comparing whole objects means that a further key, such as one for a field the handler left
  // unset, would fail the test.
  EXPECT_EQ(doc["server"], (nlohmann::json{{"Version", "v9.9.9"}, {"HelmVersion", "v3"}}));
  EXPECT_EQ(doc["client"].size(), 10u);

  // With --client the document has no "server" key, and --short cuts the client block from the 10
  // keys above to the one named "vuvedu".
  auto client_only = program.Run({"version", "-o", "json", "--short", "--client"});
  auto only = nlohmann::json::parse(client_only.out);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only["client"].size(), 1u);
  EXPECT_TRUE(only["client"].contains("vuvedu"));

  // The client block is out before the server is asked.
  auto unreachable = program.Run({"version", "--server", "127.0.0.1:1", "--plaintext"});
  EXPECT_NE(unreachable.status, 0);
  EXPECT_THAT(unreachable.out, testing::StartsWith("vuvedu: v"));
  EXPECT_THAT(unreachable.out, testing::Not(HasSubstr("vuvedu-server")));

  // --client keeps the server out of it, so status 1 and the message come from the format check
  // alone.
  auto bad = program.Run({"version", "-o", "xml", "--client"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("unknown output format: xml"));
}

TEST(PluginListing, ExecutablesWithThePrefix) {
  e2e::Program scratch;  // only for its private folder
  const std::string a = scratch.home() + "/a", b = scratch.home() + "/b";
  fs::create_directories(a + "/vuvedu-dir");
  fs::create_directories(b);
  const auto exec = fs::perms::owner_all;
  const auto plain = fs::perms::owner_read | fs::perms::owner_write;
  // `foo` is in both folders and must be listed once. `zed` has just the group execute bit, which
  // is enough. `bar` has no execute bit, `vuvedu-` leaves an empty name, `other-tool` lacks the
  // prefix and `vuvedu-dir` is a folder, so none of these appears.
  WriteExecutable(a + "/vuvedu-foo", "", exec);
  WriteExecutable(b + "/vuvedu-foo", "", exec);
  WriteExecutable(b + "/vuvedu-zed", "", fs::perms::group_exec | fs::perms::owner_read);
  WriteExecutable(a + "/vuvedu-bar", "", plain);
  WriteExecutable(a + "/vuvedu-", "", exec);
  WriteExecutable(a + "/other-tool", "", exec);
  // The `::` makes an empty PATH entry and the last folder does not exist; neither may add a name
  // or stop the listing.
  testenv::ScopedEnv path("PATH", a + ":" + b + "::" + scratch.home() + "/missing");
  EXPECT_THAT(ListAvailablePlugins(), testing::ElementsAre("foo", "zed"));
}

}  // namespace
}  // namespace vuvedu::commands

namespace vuvedu::commands {
namespace {

TEST(StandaloneRoot, HelpAndTree) {
  auto root = NewCommand();
  std::ostringstream out;
  root->SetOut(&out);
  root->SetArgs({});
  EXPECT_TRUE(root->Execute());
  EXPECT_THAT(out.str(), testing::StartsWith("vuvedu controls a Vorn CD server"));
  std::vector<std::string> names;
  for (auto* c : root->Commands()) names.push_back(c->Name());
  // A superset check allows further commands and any order, so a new family does not break this
  // test.
  EXPECT_THAT(names, testing::IsSupersetOf({"account", "app", "cert", "completion", "configure",
                                            "context", "gpg", "login", "logout", "proj", "relogin",
                                            "repo", "repocreds", "version"}));
}

// The standalone root logs JSON unless told otherwise; building `admin`, whose own log flags
// default to the same words, changes nothing of that.
TEST(StandaloneRoot, AdminKeepsTheRootsLogDefaults) {
  // The threadsafe style starts the test binary anew for the child, where a plain fork would
  // inherit the state of threads that earlier tests may have left running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](std::vector<std::string> args) {
    pcli::Command::OnInitialize(config::InitConfig);  // as the program's entry does
    auto root = NewCommand();
    root->SetArgs(std::move(args));
    (void)root->Execute();
    // Reached when the command returns instead of exiting by itself; status 0 then fails the
    // expectation of 20.
    std::exit(0);
  };
  // The pattern is matched against the child's standard error. The first run passes no log flag
  // and must give a JSON line, the second asks for text on the command line and must get it.
  EXPECT_EXIT(run({"admin", "settings", "validate"}), testing::ExitedWithCode(20),
              R"(\{"level":"fatal","msg":"either --vorncd-cm-path)");
  EXPECT_EXIT(run({"admin", "settings", "validate", "--logformat", "text"}),
              testing::ExitedWithCode(20), "level=fatal msg=\"either --vorncd-cm-path");
}

// Each family is listed by what its stand-in says until it is built: what it says must be what
// the built command says.
TEST(StandaloneRoot, FamiliesAreListedAsTheyAreBuilt) {
  auto root = NewCommand();
  for (pcli::Command* c : root->Children()) {
    // These strings are copied before Load, which may replace the fields of the same object. For
    // `context` the list is its use line, its description, an empty string for not hidden, then
    // "ctx"; the order of aliases counts too.
    std::vector<std::string> listed = {c->use, c->short_description, c->hidden ? "hidden" : ""};
    listed.insert(listed.end(), c->aliases.begin(), c->aliases.end());
    c->Load();
    std::vector<std::string> built = {c->use, c->short_description, c->hidden ? "hidden" : ""};
    built.insert(built.end(), c->aliases.begin(), c->aliases.end());
    EXPECT_EQ(listed, built);
  }
}

}  // namespace
}  // namespace vuvedu::commands
