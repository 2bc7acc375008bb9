/*
 * Checks descriptor validation, the help text and the hidden commands by running whole command
 * lines and comparing the captured output. Fixture builds a plugin with a small app group and two
 * string streams, and its Run method plays the part of the process arguments. HostEnv sets up the
 * environment variables through which the host tells a plugin how it was invoked. The
 * documentation tests write real files to a temporary directory and compare the file names.
 */
#include "runtime/plugin/plugin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/cli/args.h"
#include "runtime/plugin/help.h"

namespace vuvedu::runtime::plugin {
namespace {

namespace fs = std::filesystem;
using cli::Args;
using cli::Command;

// Gives the leaf commands something to run, so that they count as runnable.
errors::Status Ok(Command&, const Args&) { return {}; }

// A descriptor that passes validation; tests spoil single fields of a copy.
PluginDescriptor Valid() {
  return {.name = "vuvedu",
          .description = "VuveDU instance operations",
          .version = "v1.2.0",
          .build_sha = "abc1234",
          .group = "Manage"};
}

// A plugin with an `app` group holding `get APPNAME` (alias `show`) and `list`.
struct Fixture {
  // The plugin keeps a pointer to this member, so it is declared first and destroyed last. For the
  // same reason a test can still change the command map or the hook after construction.
  PluginDescriptor descriptor = Valid();
  std::unique_ptr<Plugin> plugin;
  std::ostringstream out, err;
  std::string server;

  Fixture() {
    // Dereferenced without a check, which holds only as long as Valid() passes validation.
    plugin = std::move(*NewPlugin(&descriptor));
    auto app = std::make_unique<Command>();
    app->use = "app";
    app->aliases = {"apps", "application"};
    app->short_description = "Manage applications";
    auto get = std::make_unique<Command>();
    get->use = "get APPNAME";
    get->short_description = "Get application details";
    // Makes `app get` without a name fail, which the test of error output relies on.
    get->args = cli::ExactArgs(1);
    get->run = Ok;
    app->AddCommand(std::move(get));
    auto list = std::make_unique<Command>();
    list->use = "list";
    list->short_description = "List applications";
    list->run = Ok;
    app->AddCommand(std::move(list));
    plugin->AddCommands(std::move(app));
    plugin->Cmd().PersistentFlags().StringVar(&server, "server", "", "Vorn CD server address");
    // Separate streams let the tests tell help and results from error text.
    plugin->Cmd().SetOut(&out);
    plugin->Cmd().SetErr(&err);
  }

  // Takes the arguments without a program name.
  errors::Status Run(std::vector<std::string> args) {
    plugin->Cmd().SetArgs(std::move(args));
    return plugin->Execute();
  }
};

// Sets the three host variables for the lifetime of the object. The destructor removes them
// instead of restoring earlier values. Tests declare it before the Fixture, so the variables are
// in place while the plugin is built and run.
class HostEnv {
 public:
  HostEnv(const char* group, const char* command, const char* mapped) {
    Set("QMV_CLI_INVOKED_GROUP", group);
    Set("QMV_CLI_INVOKED_COMMAND", command);
    Set("QMV_CLI_COMMAND_MAPPED_FROM", mapped);
  }
  ~HostEnv() {
    unsetenv("QMV_CLI_INVOKED_GROUP");
    unsetenv("QMV_CLI_INVOKED_COMMAND");
    unsetenv("QMV_CLI_COMMAND_MAPPED_FROM");
  }

 private:
  static void Set(const char* name, const char* value) {
    // Null removes the variable, while an empty string sets it to an empty value; the help tests
    // use both.
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
};

TEST(ValidatePlugin, Table) {
  struct Case {
    PluginDescriptor descriptor;
    std::string error;  // empty: valid
  };
  auto with = [](auto change) {
    PluginDescriptor d = Valid();
    change(d);
    return d;
  };
  // The name builder passes with all other fields blank, whereas another plugin needs a version
  // and a group. Short versions such as v1 and v1.2 are accepted, and so is dev, but a pre-release
  // suffix needs all three numbers: v1.2.3-rc.1+b5 passes and v1.2-rc does not.
  const Case cases[] = {
      {Valid(), ""},
      {PluginDescriptor{.name = "builder"}, ""},
      {with([](auto& d) { d.version = "dev"; }), ""},
      {with([](auto& d) { d.version = "v1"; }), ""},
      {with([](auto& d) { d.version = "v1.2"; }), ""},
      {with([](auto& d) { d.version = "v1.2.3-rc.1+b5"; }), ""},
      {with([](auto& d) { d.version = "v1.2.3.4"; }),
       "plugin \"vuvedu\": version \"v1.2.3.4\" is not a valid semantic version"},
      {with([](auto& d) { d.version = "1.2.3"; }),
       "plugin \"vuvedu\": version \"1.2.3\" is not a valid semantic version"},
      {with([](auto& d) { d.version = "v1.2-rc"; }),
       "plugin \"vuvedu\": version \"v1.2-rc\" is not a valid semantic version"},
      {with([](auto& d) {
         // An empty version gives two messages, one for being empty and one for its form. Messages
         // are joined with a semicolon in the order of the checks.
         d.version = "";
         d.group = "";
       }),
       "plugin \"vuvedu\": version cannot be empty; plugin \"vuvedu\": version \"\" is not a "
       "valid semantic version; plugin \"vuvedu\": group cannot be empty"},
      {with([](auto& d) {
         // Later messages still quote the plugin name, here as an empty pair of quotes.
         d.name = "";
         d.description = "";
       }),
       "plugin name cannot be empty; plugin \"\": description cannot be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptor.version + "/" + c.descriptor.name);
    auto st = ValidatePlugin(c.descriptor);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

TEST(NewPlugin, AppliesDefaultsAndRejectsInvalidDescriptors) {
  // A release type of blanks counts as unset and becomes ga.
  PluginDescriptor builder{.name = "builder", .release_type = "   "};
  ASSERT_TRUE(NewPlugin(&builder));
  EXPECT_EQ(builder.release_type, "ga");
  // A default hook is filled in as well, so the field can be called once NewPlugin has succeeded.
  ASSERT_TRUE(builder.post_install_hook);

  PluginDescriptor bad = Valid();
  bad.group = "";
  auto plugin = NewPlugin(&bad);
  ASSERT_FALSE(plugin);
  EXPECT_EQ(plugin.error().message(),
            "invalid PluginDescriptor specified: plugin \"vuvedu\": group cannot be empty");
}

// Without host variables the usage line is qmv followed by the command's own path. The root's
// persistent flags appear here as global flags, apart from the command's own.
TEST(PluginHelp, WithoutHostVariables) {
  HostEnv env(nullptr, nullptr, nullptr);
  Fixture f;
  ASSERT_TRUE(f.Run({"app", "--help"}));
  EXPECT_EQ(f.out.str(),
            "Manage applications\n"
            "\n"
            "Usage:\n"
            "  qmv vuvedu app [command]\n"
            "\n"
            "Aliases:\n"
            "  app, apps, application\n"
            "\n"
            "Available Commands:\n"
            "  get         Get application details\n"
            "  list        List applications\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for app\n"
            "\n"
            "Global Flags:\n"
            "      --server string   Vorn CD server address\n"
            "      --verbose int32   Sets the log level between 0 to 9 for this command "
            "invocation.\n"
            "\n"
            "Use \"qmv vuvedu app [command] --help\" for more information about a command.\n");
}

// The root has no run function, so an empty command line prints help and succeeds. At the root the
// persistent flags are listed under Flags, not Global Flags.
TEST(PluginHelp, RootListsNoHiddenCommands) {
  HostEnv env(nullptr, nullptr, nullptr);
  Fixture f;
  ASSERT_TRUE(f.Run({}));
  EXPECT_EQ(f.out.str(),
            "VuveDU instance operations\n"
            "\n"
            "Usage:\n"
            "  qmv vuvedu [command]\n"
            "\n"
            "Available Commands:\n"
            "  app         Manage applications\n"
            "  help        Help about any command\n"
            "\n"
            "Flags:\n"
            "  -h, --help            help for vuvedu\n"
            "      --server string   Vorn CD server address\n"
            "      --verbose int32   Sets the log level between 0 to 9 for this command "
            "invocation.\n"
            "\n"
            "Use \"qmv vuvedu [command] --help\" for more information about a command.\n");
}

TEST(PluginHelp, LeafWithAndWithoutMappedPath) {
  struct Case {
    const char* group;
    const char* command;
    const char* mapped;
    std::string usage_line;
  };
  // An empty command name counts as no mapping, so the second row shows the plugin's own path. In
  // the third, app is replaced by gitops apps and the remaining get APPNAME follows. In the last,
  // the mapped path matches no command, so only the invoked path is shown. Mapped lines carry no
  // [flags].
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "  qmv vuvedu app get APPNAME [flags]\n"},
      {"gitops", "", nullptr, "  qmv vuvedu app get APPNAME [flags]\n"},
      {"gitops", "apps", "app", "  qmv gitops apps get APPNAME\n"},
      {"gitops", "apps", "no such", "  qmv gitops apps\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage_line);
    HostEnv env(c.group, c.command, c.mapped);
    Fixture f;
    ASSERT_TRUE(f.Run({"app", "get", "-h"}));
    const std::string help = f.out.str();
    EXPECT_TRUE(help.starts_with("Get application details\n\nUsage:\n" + c.usage_line)) << help;
    // A leaf has neither subcommands nor aliases, so both parts must be absent.
    EXPECT_EQ(help.find("[command]"), std::string::npos);
    EXPECT_EQ(help.find("Aliases:"), std::string::npos);
  }
}

TEST(PluginHelp, MappedGroupShowsTheInvokedNameAndPath) {
  HostEnv env("gitops", "apps", "app");
  Fixture f;
  ASSERT_TRUE(f.Run({"app"}));
  const std::string help = f.out.str();
  EXPECT_NE(help.find("Usage:\n  qmv gitops apps [command]\n"), std::string::npos) << help;
  // The invoked name takes the place of app at the head of the list. As apps is also a declared
  // alias, it appears twice.
  EXPECT_NE(help.find("Aliases:\n  apps, apps, application\n"), std::string::npos) << help;
  EXPECT_NE(help.find("Use \"qmv gitops apps [command] --help\""), std::string::npos) << help;
}

// The message comes first and the usage follows without the command's description, all on standard
// error.
TEST(PluginHelp, ErrorsShowMessageAndUsageOnStandardError) {
  HostEnv env(nullptr, nullptr, nullptr);
  Fixture f;
  EXPECT_FALSE(f.Run({"app", "get"}));
  EXPECT_TRUE(f.err.str().starts_with(
      "Error: accepts 1 arg(s), received 0\nUsage:\n  qmv vuvedu app get APPNAME [flags]\n"))
      << f.err.str();
}

TEST(HiddenCommands, Outputs) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The version command ignores extra arguments, and the default hook of post-install prints
  // nothing. With an empty command map, info leaves the commandMap key out. The last row shows
  // that a persistent flag is accepted ahead of the command name.
  const Case cases[] = {
      {{"describe"}, "VuveDU instance operations\n"},
      {{"version", "extra", "args"}, "v1.2.0\n"},
      {{"info"},
       "{\"name\":\"vuvedu\",\"description\":\"VuveDU instance operations\",\"version\":\"v1.2.0\","
       "\"buildSHA\":\"abc1234\",\"releaseType\":\"ga\",\"digest\":\"\",\"group\":\"Manage\","
       "\"docURL\":\"\",\"completionType\":0,\"pluginRuntimeVersion\":\"\","
       "\"binaryArch\":\"amd64\"}\n"},
      {{"post-install"}, ""},
      {{"--verbose", "7", "describe"}, "VuveDU instance operations\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    // A new fixture for each case, since the output streams would otherwise keep the text of the
    // case before.
    Fixture f;
    ASSERT_TRUE(f.Run(c.args)) << f.err.str();
    EXPECT_EQ(f.out.str(), c.out);
    EXPECT_EQ(f.err.str(), "");
  }
}

// The app entry takes its description and aliases from the command. The second entry keeps its own
// text, and since get has no aliases, that key is missing from the JSON.
TEST(HiddenCommands, InfoCompletesTheCommandMap) {
  Fixture f;
  f.descriptor.command_map = {{.source_command_path = "app", .destination_command_path = "apps"},
                              {.source_command_path = "app get",
                               .destination_command_path = "x",
                               .description = "Own text"}};
  ASSERT_TRUE(f.Run({"info"}));
  EXPECT_NE(f.out.str().find("\"commandMap\":[{\"srcPath\":\"app\",\"dstPath\":\"apps\","
                             "\"overrides\":\"\",\"description\":\"Manage applications\","
                             "\"aliases\":[\"apps\",\"application\"]},{\"srcPath\":\"app get\","
                             "\"dstPath\":\"x\",\"overrides\":\"\",\"description\":\"Own text\"}]"),
            std::string::npos)
      << f.out.str();
}

// The hook is replaced after the plugin was built, which works because the command looks it up
// when it runs.
TEST(HiddenCommands, PostInstallReturnsTheHookError) {
  Fixture f;
  f.descriptor.post_install_hook = []() -> errors::Status { return errors::Fail("hook failed"); };
  EXPECT_FALSE(f.Run({"post-install"}));
  EXPECT_EQ(f.err.str(), "Error: hook failed\n");  // no usage text
}

class GenerateDocs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("plugin-docs-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::vector<std::string> Files() const {
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir_)) files.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(files.begin(), files.end());
    return files;
  }
  fs::path dir_;
};

TEST_F(GenerateDocs, WritesOneFilePerVisibleCommand) {
  Fixture f;
  ASSERT_TRUE(f.Run({"generate-docs", "--docs-dir", dir_.string()})) << f.err.str();
  EXPECT_EQ(Files(), (std::vector<std::string>{"qmv.md", "qmv_vuvedu.md", "qmv_vuvedu_app.md",
                                               "qmv_vuvedu_app_get.md", "qmv_vuvedu_app_list.md"}));
  std::ifstream in(dir_ / "qmv_vuvedu_app.md");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(text.starts_with("## qmv vuvedu app\n")) << text;
  EXPECT_NE(text.find("* [qmv vuvedu app get](qmv_vuvedu_app_get.md)"), std::string::npos);
  // The generator's closing note is switched off, so it must not appear in a page.
  EXPECT_EQ(text.find("Auto generated"), std::string::npos);
}

TEST_F(GenerateDocs, CommandMapPlacesCopiesInTheHostTree) {
  struct Case {
    std::vector<CommandMapEntry> map;
    std::vector<std::string> files;
  };
  // In the first case the root's copy becomes gitops, and the original is hidden, so no page
  // carries the name vuvedu. In the second, gitops is a bare intermediate command holding only
  // apps, which brings its own get and list along.
  const Case cases[] = {
      {{{.source_command_path = "", .destination_command_path = "gitops"}},
       {"qmv.md", "qmv_gitops.md", "qmv_gitops_app.md", "qmv_gitops_app_get.md",
        "qmv_gitops_app_list.md"}},
      // Entries are placed in descending order of their source: "app" first makes the
      // intermediate "gitops", so the root's copy finds its place taken.
      {{{.source_command_path = "", .destination_command_path = "gitops"},
        {.source_command_path = "app",
         .destination_command_path = "gitops apps",
         .description = "Applications",
         .aliases = {"a"}}},
       {"qmv.md", "qmv_gitops.md", "qmv_gitops_apps.md", "qmv_gitops_apps_get.md",
        "qmv_gitops_apps_list.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.back());
    // Pages left by the previous case would otherwise be counted in this one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Fixture f;
    f.descriptor.command_map = c.map;
    ASSERT_TRUE(f.Run({"generate-docs", "-d", dir_.string()})) << f.err.str();
    EXPECT_EQ(Files(), c.files);
  }
  // Reads what the last case left on disk, so the case with the gitops apps mapping must stay
  // last. The entry's description replaces the command's own text.
  std::ifstream in(dir_ / "qmv_gitops_apps.md");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(text.starts_with("## qmv gitops apps\n\nApplications\n")) << text;
}

// The first path exists but is a plain file, so stat succeeds and the bare message is returned.
// The second lies below that file, so stat itself fails and the system's reason is added.
TEST_F(GenerateDocs, DirectoryErrors) {
  std::string file = (dir_ / "plain").string();
  std::ofstream(file) << "x";
  // The format string is built at run time, hence fmt::runtime where it is filled in.
  const std::string message =
      "error reading docs output directory '{}', make sure directory exists or provide docs "
      "output directory as input value to '--docs-dir' flag";
  struct Case {
    std::string dir;
    std::string error;
  };
  const Case cases[] = {
      {file, fmt::format(fmt::runtime(message), file)},
      {file + "/missing", fmt::format(fmt::runtime(message), file + "/missing") + ": stat " + file +
                              "/missing: Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    Fixture f;
    auto st = f.Run({"generate-docs", "--docs-dir", c.dir});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
}

}  // namespace
}  // namespace vuvedu::runtime::plugin
