// The plugin frame seen from outside: help, hidden commands, global flags and their defaults,
// start-up failures and exit statuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test/e2e/program.h"

namespace vuvedu::e2e {
namespace {

// The help line of one flag in `help`, or "" when absent.
std::string FlagLine(const std::string& help, const std::string& flag) {
  // The trailing space ends the name, so "server" does not stop at --server-crt or --server-name.
  // The first match in the help wins.
  auto pos = help.find("--" + flag + " ");
  if (pos == std::string::npos) return "";
  // On the first line rfind finds no newline and returns npos; adding 1 wraps that to 0, the start
  // of the text. A last line without a newline works too, since substr cuts an overlong count at
  // the end.
  auto start = help.rfind('\n', pos) + 1;
  return help.substr(start, help.find('\n', pos) - start);
}

// The help prints each flag's effective default at the end of its line, so comparing line endings
// covers the wording and the default at once. With no variables passed to the run, these are the
// defaults of a bare environment and an empty home.
TEST(PluginE2E, RootHelpListsEveryGlobalFlagWithItsDefault) {
  Program vuvedu;
  auto run = vuvedu.Run({"--help"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("VuveDU instance operations\n\nUsage:\n  qmv vuvedu [command]\n"))
      << run.out;
  struct Case {
    std::string flag;
    std::string shown;  // the end of its help line
  };
  // An entry whose ending has no "(default" also shows that no default is printed, because nothing
  // may follow the text given. "server" must end in "address", for example.
  const Case cases[] = {
      {"config", "(default \"" + vuvedu.home() + "/.config/vuvedu/config\")"},
      {"server", "Vorn CD server address"},
      {"plaintext", "Disable TLS"},
      {"insecure", "Skip server certificate and domain verification"},
      {"server-crt", "Server certificate file"},
      {"client-crt", "Client certificate file"},
      {"client-crt-key", "Client certificate key file"},
      {"auth-token", "VUVEDU_AUTH_TOKEN environment variable"},
      {"grpc-web", "does not support HTTP2."},
      {"grpc-web-root-path", "Set web root."},
      {"logformat", "One of: json|text (default \"text\")"},
      {"loglevel", "One of: debug|info|warn|error (default \"info\")"},
      {"header", "also supports comma separated headers)"},
      {"port-forward", "using port forwarding"},
      {"port-forward-namespace", "used for port forwarding"},
      {"http-retry-max", "connection to Vorn CD server"},
      {"core", "instead of talking to Vorn CD API server"},
      {"vuvedu-context", "The name of the Vorn-CD server context to use"},
      {"server-name", "Helm chart (default \"vuvedu-server\")"},
      {"controller-name", "Helm chart (default \"vuvedu-application-controller\")"},
      {"redis-haproxy-name", "Helm chart (default \"vuvedu-redis-ha-haproxy\")"},
      {"redis-name", "Helm chart (default \"vuvedu-redis\")"},
      {"repo-server-name", "Helm chart (default \"vuvedu-repo-server\")"},
      {"redis-compress", "(possible values: gzip, none) (default \"gzip\")"},
      {"prompts-enabled", "which is false by default."},
      {"kube-context", "Directs the command to the given kube-context"},
      {"verbose", "Sets the log level between 0 to 9 for this command invocation."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    // A flag missing from the help gives an empty line, which ends with none of these texts, so it
    // fails here too.
    EXPECT_TRUE(FlagLine(run.out, c.flag).ends_with(c.shown)) << FlagLine(run.out, c.flag);
  }
  EXPECT_TRUE(FlagLine(run.out, "header").starts_with("  -H, --header strings"));
  for (const char* hidden :
       {"describe", "version", "info", "lint", "generate-docs", "post-install"}) {
    // Two spaces before and one after is the shape of a row in the command list, so the same word
    // inside a description is not taken for a listed command.
    EXPECT_EQ(run.out.find("  " + std::string(hidden) + " "), std::string::npos) << hidden;
  }
}

TEST(PluginE2E, FamiliesOnTheTree) {
  Program vuvedu;
  auto help = vuvedu.Run({"--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  for (const char* family : {"app", "repo", "repocreds", "proj", "cert", "gpg", "account", "login",
                             "logout", "completion"}) {
    SCOPED_TRACE(family);
    // The newline, the indent and the trailing space tie the match to a row of the command list,
    // so "repo" is not satisfied by the row of "repocreds".
    EXPECT_NE(help.out.find("\n  " + std::string(family) + " "), std::string::npos) << help.out;
    // A family named without a subcommand counts as a failure, status 1, yet its usage goes to
    // standard output.
    auto alone = vuvedu.Run({family});
    EXPECT_EQ(alone.status, 1);
    EXPECT_NE(alone.out.find("Usage:"), std::string::npos) << alone.out;
  }
  // The alias of the project family, and a refusal made before any connection.
  auto alias = vuvedu.Run({"project", "add-signature-key", "p", "not-a-key"});
  EXPECT_EQ(alias.status, 1);
  EXPECT_NE(alias.err.find("not-a-key is not a valid GnuPG key ID"), std::string::npos)
      << alias.err;
}

TEST(PluginE2E, HiddenCommands) {
  Program vuvedu;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // These outputs are compared whole, so an extra line would fail, and post-install must print
  // nothing. The last case shows that a global flag after the command leaves its output as it was.
  const Case cases[] = {
      {{"describe"}, 0, "VuveDU instance operations\n"},
      {{"version"}, 0, "v1.2.0\n"},
      {{"post-install"}, 0, ""},
      {{"describe", "--verbose", "7"}, 0, "VuveDU instance operations\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto run = vuvedu.Run(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, c.out);
  }

  auto info = vuvedu.Run({"info"});
  ASSERT_EQ(info.status, 0);
  // The JSON is checked from both ends. The value of buildSHA falls in the gap between the two
  // checks, since it can change from build to build.
  EXPECT_TRUE(
      info.out.starts_with("{\"name\":\"vuvedu\",\"description\":\"VuveDU instance "
                           "operations\",\"version\":\"v1.2.0\",\"buildSHA\":"))
      << info.out;
  // The tail includes binaryArch, so this check expects a program built for amd64, and the line
  // must end with a newline.
  EXPECT_TRUE(info.out.ends_with(
      "\"releaseType\":\"ga\",\"digest\":\"\",\"group\":\"Manage\",\"docURL\":\"\","
      "\"completionType\":0,\"pluginRuntimeVersion\":\"\",\"binaryArch\":\"amd64\"}\n"))
      << info.out;

  // The findings go to standard output as a table and the failure itself to standard error. A
  // failed lint is no misuse of the command, so no usage may follow the error.
  auto lint = vuvedu.Run({"lint"});
  EXPECT_EQ(lint.status, 1);
  EXPECT_TRUE(lint.out.starts_with("COMMAND"));
  EXPECT_NE(lint.out.find("unknown top-level term vuvedu, expected standard noun"),
            std::string::npos);
  EXPECT_TRUE(lint.out.ends_with("---\n"));
  EXPECT_TRUE(lint.err.starts_with("Error: ")) << lint.err;
  EXPECT_EQ(lint.err.find("Usage:"), std::string::npos);
}

TEST(PluginE2E, GenerateDocs) {
  Program vuvedu;
  // The folder is inside the program's home, so the generated pages are removed along with it.
  auto docs = std::filesystem::path(vuvedu.home()) / "docs";
  std::filesystem::create_directories(docs);
  auto run = vuvedu.Run({"generate-docs", "--docs-dir", docs.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(std::filesystem::exists(docs / "qmv.md"));
  EXPECT_TRUE(std::filesystem::exists(docs / "qmv_vuvedu.md"));
  // describe is a hidden command, and hidden commands get no page.
  EXPECT_FALSE(std::filesystem::exists(docs / "qmv_vuvedu_describe.md"));

  // This folder was never created: the command has to report it and not make it. The short flag -d
  // is covered on the way.
  auto missing = vuvedu.Run({"generate-docs", "-d", (docs / "none").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("Error: error reading docs output directory '"))
      << missing.err;
}

// Each case sets variables, asks for the help and reads one flag's line. The default printed there
// is the value a command would start from, so precedence can be tested without a server.
TEST(PluginE2E, DefaultsFromOptionsThenEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string flag;
    std::string shown;  // empty: no default shown
  };
  // VUVEDU_SERVER alone gives env:1, but --server opts:2 in VUVEDU_OPTS beats it, and of two
  // --server options the last, b:2, counts. For server-name the order is the reverse:
  // VUVEDU_SERVER_NAME wins over the option x.
  const Case cases[] = {
      {{{"VUVEDU_SERVER", "env:1"}}, "server", "(default \"env:1\")"},
      {{{"VUVEDU_SERVER", "env:1"}, {"VUVEDU_OPTS", "--server opts:2"}},
       "server",
       "(default \"opts:2\")"},
      {{{"VUVEDU_OPTS", "--server=a:1 --server b:2"}}, "server", "(default \"b:2\")"},
      {{{"VUVEDU_AUTH_TOKEN", "t1"}, {"VUVEDU_OPTS", "--auth-token t2"}},
       "auth-token",
       "(default \"t2\")"},
      {{{"VUVEDU_OPTS", "--grpc-web --plaintext"}}, "grpc-web", "(default true)"},
      {{{"VUVEDU_OPTS", "--grpc-web --plaintext"}}, "plaintext", "(default true)"},
      {{{"VUVEDU_OPTS", "--plaintext=false"}}, "plaintext", ""},
      {{{"VUVEDU_OPTS", "--plaintext False"}}, "plaintext", ""},
      {{{"VUVEDU_OPTS", "--header 'A: 1,B: 2'"}}, "header", "(default [A: 1,B: 2])"},
      {{{"VUVEDU_OPTS", "--http-retry-max 3"}}, "http-retry-max", "(default 3)"},
      {{{"VUVEDU_OPTS", "--logformat json"}}, "logformat", "(default \"json\")"},
      {{{"VUVEDU_OPTS", "--vuvedu-context c"}}, "vuvedu-context", ""},
      {{{"VUVEDU_OPTS", "--server-name x"}, {"VUVEDU_SERVER_NAME", "env-name"}},
       "server-name",
       "(default \"env-name\")"},
      {{{"REDIS_COMPRESSION", "none"}}, "redis-compress", "(default \"none\")"},
      {{{"VUVEDU_OPTS", "--prompts-enabled true"}}, "prompts-enabled", "(default true)"},
      {{{"VUVEDU_OPTS", "--prompts-enabled TRUE"}}, "prompts-enabled", ""},
      {{{"VUVEDU_CONFIG_DIR", "/cfg"}}, "config", "(default \"/cfg/config\")"},
  };
  // One Program serves all cases because the variables of a run are merged into a copy, so none of
  // them reaches the next case.
  Program vuvedu;
  for (const auto& c : cases) {
    // begin() needs at least one variable, so no case may leave env empty. The map is sorted by
    // name, so with two variables the trace shows the alphabetically first one.
    SCOPED_TRACE(c.env.begin()->second + " " + c.flag);
    auto run = vuvedu.Run({"--help"}, c.env);
    ASSERT_EQ(run.status, 0) << run.err;
    std::string line = FlagLine(run.out, c.flag);
    // Each string ends with the empty string, so ends_with would prove nothing here; the absence
    // of "(default" is checked instead.
    if (c.shown.empty()) {
      EXPECT_EQ(line.find("(default"), std::string::npos) << line;
    } else {
      EXPECT_TRUE(line.ends_with(c.shown)) << line;
    }
  }
}

TEST(PluginE2E, PromptsDefaultComesFromTheLocalConfiguration) {
  Program vuvedu;
  auto dir = std::filesystem::path(vuvedu.home()) / ".config" / "vuvedu";
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // mode is narrowed to the owner and the program reads it.
  std::ofstream(dir / "config") << "prompts-enabled: true\n";
  std::filesystem::permissions(
      dir / "config", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The run gets no variables, so a default of true can come only from the file just written.
  auto run = vuvedu.Run({"--help"});
  EXPECT_TRUE(FlagLine(run.out, "prompts-enabled").ends_with("(default true)"));
}

TEST(PluginE2E, StartupAndCommandFailures) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string err;  // expected inside standard error
  };
  // describe and version succeed when run plainly, so each failure comes from the variable or flag
  // in its case. Where the expected text has a backslash before a quote, the message is looked for
  // in its escaped form; the unknown command is reported with plain quotes.
  const Case cases[] = {
      {{"describe"},
       {{"VUVEDU_OPTS", "cd.example.com --server"}},
       1,
       "VUVEDU_OPTS invalid at 'cd.example.com'"},
      {{"version"}, {{"VUVEDU_OPTS", "--server 'open"}}, 1, "Unterminated single-quoted string"},
      {{"version"}, {{"VUVEDU_OPTS", "--server \"open"}}, 1, "Unterminated double-quoted string"},
      {{"describe"}, {{"VUVEDU_OPTS", "--http-retry-max many"}}, 1,
       "invalid value for --http-retry-max in VUVEDU_OPTS: \\\"many\\\" is not a whole number"},
      {{"describe"}, {{"VUVEDU_OPTS", "--header 'a\"b'"}}, 1, "bare \\\" in non-quoted-field"},
      {{"describe", "--loglevel", "bogus"}, {}, 20, "bogus"},
      {{"version"}, {{"HOME", ""}}, 20, "$HOME is not defined"},
      {{"describe", "--logformat", "xml"}, {}, 1, "Unknown log format 'xml'"},
      {{"nosuch"}, {}, 1, "Error: unknown command \"nosuch\" for \"vuvedu\"\nUsage:\n"},
      {{"describe", "--no-such-flag"}, {}, 1, "Error: unknown flag: --no-such-flag\n"},
  };
  // A run's own variables are applied last, which is why the case with an empty HOME can replace
  // the home that Program sets.
  Program vuvedu;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto run = vuvedu.Run(c.args, c.env);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    // A failed start must leave standard output empty, so a script that reads it never takes part
    // of an error for a result.
    EXPECT_EQ(run.out, "");
  }
  // JSON in capitals is accepted as a format, while xml above is refused.
  auto json_ok = vuvedu.Run({"describe", "--logformat", "JSON", "--loglevel", "debug"});
  EXPECT_EQ(json_ok.status, 0) << json_ok.err;
}

// Counts the places where part begins, moving on by one character each time, so overlapping
// matches count too: "aa" occurs twice in "aaa". The warnings searched for below cannot overlap
// themselves.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// The tunables fixed for the process are read at start-up, whatever the command: a bad value is
// warned about once per reader (the API client and the repository-server and plugin clients
// each keep their own message size), also by commands that build no client.
TEST(PluginE2E, StartupTunablesWarnAtStart) {
  // This text and the next differ only in the variable at the end, so the name has to be part of
  // the search for the two counts to stay apart.
  const std::string grpc =
      "Could not parse 'abc' as a number from environment "
      "VUVEDU_GRPC_MAX_SIZE_MB";
  const std::string watch =
      "Could not parse 'abc' as a number from environment "
      "VUVEDU_WATCH_API_BUFFER_SIZE";
  const std::string range =
      "Value in VUVEDU_WATCH_API_BUFFER_SIZE is -1, which is less than "
      "minimum 0 allowed";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    size_t grpc_warnings;
    size_t watch_warnings;
    size_t range_warnings;
  };
  // A bad message size is reported three times, once by each reader, and a bad buffer size once.
  // -1 is a number, so it gives the range warning and no parse warning; 0 is the minimum itself
  // and gives neither.
  const Case cases[] = {
      {{"--help"}, {{"VUVEDU_GRPC_MAX_SIZE_MB", "abc"}}, 3, 0, 0},
      {{"--help"}, {{"VUVEDU_WATCH_API_BUFFER_SIZE", "abc"}}, 0, 1, 0},
      {{"app", "--help"}, {{"VUVEDU_WATCH_API_BUFFER_SIZE", "-1"}}, 0, 0, 1},
      {{"app", "list", "--help"},
       {{"VUVEDU_GRPC_MAX_SIZE_MB", "abc"}, {"VUVEDU_WATCH_API_BUFFER_SIZE", "abc"}},
       3,
       1,
       0},
      {{"--help"},
       {{"VUVEDU_GRPC_MAX_SIZE_MB", "64"}, {"VUVEDU_WATCH_API_BUFFER_SIZE", "0"}},
       0,
       0,
       0},
  };
  Program vuvedu;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.env.begin()->first + "=" + c.env.begin()->second);
    auto run = vuvedu.Run(c.args, c.env);
    // A bad tunable is only warned about, so the command must still succeed.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Count(run.err, grpc), c.grpc_warnings) << run.err;
    EXPECT_EQ(Count(run.err, watch), c.watch_warnings) << run.err;
    EXPECT_EQ(Count(run.err, range), c.range_warnings) << run.err;
  }
}

TEST(PluginE2E, HelpFollowsTheHostInvocation) {
  Program vuvedu;
  // The variables name another group and command, "gitops" and "cd", and the usage line must still
  // read "qmv vuvedu".
  auto run = vuvedu.Run({"--help"}, {{"QMV_CLI_INVOKED_GROUP", "gitops"},
                                     {"QMV_CLI_INVOKED_COMMAND", "cd"},
                                     {"QMV_CLI_COMMAND_MAPPED_FROM", ""}});
  EXPECT_TRUE(run.out.find("Usage:\n  qmv vuvedu [command]\n") != std::string::npos) << run.out;
}

}  // namespace
}  // namespace vuvedu::e2e
