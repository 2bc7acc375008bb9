/*
 * Checks the local configuration functions against real files first, then the in-memory edits of
 * LocalConfig, and last the settings that choose the directory and the prompts switch. File tests
 * share a fixture that gives each test its own scratch directory and a sample configuration whose
 * current context resolves, as reading demands. The usual path is to write a configuration or raw
 * YAML text, call one function, then compare the file's text, its permission bits or the error
 * message. The last two tests change environment variables and flag defaults, which belong to the
 * whole process.
 */
#include "util/localconfig/localconfig.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "util/config/flags.h"

namespace vuvedu::localconfig {
namespace {

namespace fs = std::filesystem;

// The directory name joins the process id and the test name, so test processes running side by
// side do not touch each other's files.
class LocalConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("localconfig-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name = "config") const { return (dir_ / name).string(); }
  // The text goes in first and the mode is set afterwards. fs::permissions replaces the whole mode
  // by default, so the umask in force when the file was created has no effect on the result.
  void WriteText(const std::string& path, const std::string& text, fs::perms perms) {
    std::ofstream(path) << text;
    fs::permissions(path, perms);
  }
  // A file that cannot be opened reads as an empty string, not as a failure.
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // Both contexts name a server and a user that exist, so either can be made current. The user
  // "local" has no tokens and the two servers set different flags, which lets the written form
  // show which fields are left out.
  static LocalConfig Sample() {
    LocalConfig cfg;
    cfg.UpsertServer({.server = "cd.example.com", .grpc_web = true});
    cfg.UpsertServer({.server = "localhost:8080", .insecure = true, .plain_text = true});
    cfg.UpsertUser({.name = "cd.example.com", .auth_token = "t1", .refresh_token = "r1"});
    cfg.UpsertUser({.name = "local"});
    cfg.UpsertContext("prod", "cd.example.com", "cd.example.com");
    cfg.UpsertContext("dev", "localhost:8080", "local");
    cfg.current_context = "prod";
    return cfg;
  }

  fs::path dir_;
};

constexpr fs::perms kOwnerRW = fs::perms::owner_read | fs::perms::owner_write;

// The expected text fixes the layout: list entries keep the order they were added in, while the
// keys inside each mapping are sorted. Server flags that are false and empty tokens are left out,
// but an empty grpc-web-root-path and a false prompts-enabled are still written.
TEST_F(LocalConfigFile, WritesSortedYAMLOwnerOnlyAndReadsItBack) {
  std::string path = Path("nested/dir/config");
  ASSERT_TRUE(WriteLocalConfig(Sample(), path));
  EXPECT_EQ(ReadText(path),
            "contexts:\n"
            "- name: prod\n"
            "  server: cd.example.com\n"
            "  user: cd.example.com\n"
            "- name: dev\n"
            "  server: localhost:8080\n"
            "  user: local\n"
            "current-context: prod\n"
            "prompts-enabled: false\n"
            "servers:\n"
            "- grpc-web: true\n"
            "  grpc-web-root-path: \"\"\n"
            "  server: cd.example.com\n"
            "- grpc-web-root-path: \"\"\n"
            "  insecure: true\n"
            "  plain-text: true\n"
            "  server: localhost:8080\n"
            "users:\n"
            "- auth-token: t1\n"
            "  name: cd.example.com\n"
            "  refresh-token: r1\n"
            "- name: local\n");
  EXPECT_EQ(fs::status(path).permissions(), kOwnerRW);
  auto back = ReadLocalConfig(path);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_TRUE(back->has_value());
  // The comparison goes through the JSON form because LocalConfig has no equality operator.
  EXPECT_EQ(ToJSON(**back), ToJSON(Sample()));
}

TEST_F(LocalConfigFile, EmptyListsAreWrittenAsNull) {
  LocalConfig cfg = Sample();
  // The current context named "prod"; clearing it keeps the configuration valid once that context
  // is removed.
  cfg.current_context.clear();
  cfg.RemoveContext("prod");
  cfg.RemoveContext("dev");
  ASSERT_TRUE(WriteLocalConfig(cfg, Path()));
  EXPECT_NE(ReadText(Path()).find("contexts: null\n"), std::string::npos);
}

TEST_F(LocalConfigFile, MissingFileIsNoConfiguration) {
  auto cfg = ReadLocalConfig(Path("absent"));
  ASSERT_TRUE(cfg);
  EXPECT_FALSE(cfg->has_value());
}

// The mode must equal 0600 or 0400 exactly. Being closed to others is not enough: 0700 is refused
// although only the owner has access.
TEST_F(LocalConfigFile, OnlyOwnerOnlyPermissionsAreAccepted) {
  struct Case {
    fs::perms perms;
    std::string shown;  // empty: accepted
  };
  const Case cases[] = {
      {kOwnerRW, ""},
      {fs::perms::owner_read, ""},
      {kOwnerRW | fs::perms::group_read | fs::perms::others_read, "-rw-r--r--"},
      {fs::perms::owner_all, "-rwx------"},
      {kOwnerRW | fs::perms::group_write, "-rw--w----"},
      {fs::perms::all, "-rwxrwxrwx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // Each case writes the same text to the same path. That matters after the 0400 case, where an
    // ordinary user can no longer open the file for writing: the old text stays, and it is the
    // text wanted.
    WriteText(Path(), "current-context: \"\"\n", c.perms);
    auto cfg = ReadLocalConfig(Path());
    if (c.shown.empty()) {
      EXPECT_TRUE(cfg) << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().message(), "config file has incorrect permission flags:" + c.shown +
                                           ".change the file permission either to 0400 or 0600.");
    }
  }
}

// The first case is broken YAML, the second is good YAML of the wrong shape. The other three
// follow the lookup order: context, then server, then user. With both server and user absent, the
// server is the one reported.
TEST_F(LocalConfigFile, ReadErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"current-context: [unclosed", "failed to parse config file: "},
      {"servers: 5\n", "failed to parse config file: "},
      {"current-context: ghost\n", "local config invalid: Context 'ghost' undefined"},
      {"current-context: a\ncontexts:\n- {name: a, server: s, user: u}\n",
       "local config invalid: Server 's' undefined"},
      {"current-context: a\ncontexts:\n- {name: a, server: s, user: u}\nservers:\n- server: s\n",
       "local config invalid: User 'u' undefined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteText(Path(), c.text, kOwnerRW);
    auto cfg = ReadLocalConfig(Path());
    ASSERT_FALSE(cfg);
    // Only the start is compared, since the rest of a parse error is the parser's own wording.
    EXPECT_TRUE(cfg.error().message().starts_with(c.error)) << cfg.error().message();
  }
}

TEST_F(LocalConfigFile, AFailedWriteKeepsTheStoredTokens) {
  ASSERT_TRUE(WriteLocalConfig(Sample(), Path()));
  const std::string before = ReadText(Path());
  LocalConfig bigger = Sample();
  // 1 << 16 is a token of 65536 bytes, far above the 1024-byte limit set below, so the new content
  // cannot be written whole.
  bigger.UpsertUser({.name = "big", .auth_token = std::string(1 << 16, 'x')});

  // Limit the size of files this process may write so that the write fails part-way.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Only the soft limit is lowered. The hard limit stays, because an unprivileged process could
  // not raise that one again.
  small.rlim_cur = 1024;
  setrlimit(RLIMIT_FSIZE, &small);
  auto st = WriteLocalConfig(bigger, Path());
  // The limit is put back before any assertion: a failing ASSERT returns from the test at once and
  // would leave later tests with the 1024-byte limit.
  setrlimit(RLIMIT_FSIZE, &old);

  ASSERT_FALSE(st);
  EXPECT_EQ(ReadText(Path()), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 1);  // no temporary file left
}

TEST_F(LocalConfigFile, DeleteMissingFileIsAnError) {
  EXPECT_FALSE(DeleteLocalConfig(Path("absent")));
  ASSERT_TRUE(WriteLocalConfig(Sample(), Path()));
  EXPECT_TRUE(DeleteLocalConfig(Path()));
  EXPECT_FALSE(fs::exists(Path()));
}

// Changes made at the same time each keep the others'; a change that fails writes nothing;
// the last context gone, the file goes when asked.
TEST_F(LocalConfigFile, UpdatesAreSerialised) {
  // No file exists yet, so the first writer to get the lock starts from an empty configuration.
  // Each of the 16 threads reads, adds one context and writes back; if two of these steps
  // interleaved, one would overwrite the other's entry and the count would fall below 16.
  std::vector<std::thread> writers;
  for (int i = 0; i < 16; ++i) {
    writers.emplace_back([this, i] {
      std::string name = "ctx" + std::to_string(i);
      EXPECT_TRUE(UpdateLocalConfig(Path(), [&](LocalConfig& cfg) -> errors::Status {
        cfg.UpsertServer({.server = name});
        cfg.UpsertUser({.name = name});
        cfg.UpsertContext(name, name, name);
        return {};
      }));
    });
  }
  for (auto& w : writers) w.join();
  auto read = ReadLocalConfig(Path());
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->contexts.size(), 16u);

  const std::string before = ReadText(Path());
  auto refused = UpdateLocalConfig(Path(), [](LocalConfig& cfg) -> errors::Status {
    // The configuration is changed before the error is returned, which shows that a partial change
    // stays in memory and does not reach the file.
    cfg.servers.clear();
    return errors::Fail("no");
  });
  EXPECT_EQ(refused.error().message(), "no");
  EXPECT_EQ(ReadText(Path()), before);

  ASSERT_TRUE(UpdateLocalConfig(Path(),
                                [](LocalConfig& cfg) -> errors::Status {
                                  // An empty configuration has no server entry, which is the
                                  // condition delete_when_empty looks at.
                                  cfg = LocalConfig{};
                                  return {};
                                },
                                {.delete_when_empty = true}));
  EXPECT_FALSE(fs::exists(Path()));
}

// Through a symbolic link the file it leads to is written and the link stays; the lock sits
// beside that file. A lock that cannot be had is an error.
TEST_F(LocalConfigFile, UpdatesThroughALinkAndAFailedLock) {
  ASSERT_TRUE(WriteLocalConfig(Sample(), Path("real")));
  // The link target is relative, so it resolves against the directory of the link, where "real"
  // lies.
  fs::create_symlink("real", Path("link"));
  ASSERT_TRUE(WriteLocalConfig(Sample(), Path("link")));
  EXPECT_TRUE(fs::is_symlink(Path("link")));
  ASSERT_TRUE(UpdateLocalConfig(Path("link"), [](LocalConfig& cfg) -> errors::Status {
    cfg.current_context = "dev";
    return {};
  }));
  EXPECT_TRUE(fs::is_symlink(Path("link")));
  EXPECT_EQ((*ReadLocalConfig(Path("real")))->current_context, "dev");
  EXPECT_TRUE(fs::exists(Path("real.lock")));

  fs::remove(Path("real.lock"));
  // A directory under the lock file's name makes locking fail. The message checked below names the
  // path the caller passed, the link, and not the file it leads to.
  fs::create_directory(Path("real.lock"));
  auto locked = UpdateLocalConfig(Path("link"), [](LocalConfig&) -> errors::Status { return {}; });
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().message().starts_with("cannot lock the local config " + Path("link")))
      << locked.error().message();
}

// The second upsert of "a" sets only plain_text. The other two flags fall back to false, so the
// entry is replaced and not merged, and it keeps index 0 ahead of "b".
TEST(LocalConfig, UpsertReplacesEveryFieldInPlace) {
  LocalConfig cfg;
  cfg.UpsertServer({.server = "a", .insecure = true, .grpc_web = true});
  cfg.UpsertServer({.server = "b"});
  cfg.UpsertServer({.server = "a", .plain_text = true});
  ASSERT_EQ(cfg.servers.size(), 2u);
  EXPECT_EQ(cfg.servers[0].server, "a");
  EXPECT_FALSE(cfg.servers[0].insecure);
  EXPECT_FALSE(cfg.servers[0].grpc_web);
  EXPECT_TRUE(cfg.servers[0].plain_text);
  EXPECT_TRUE(cfg.RemoveServer("a"));
  EXPECT_FALSE(cfg.RemoveServer("a"));
  EXPECT_FALSE(cfg.IsEmpty());
}

TEST(LocalConfig, TokensAndContexts) {
  LocalConfig cfg;
  cfg.UpsertUser({.name = "u", .auth_token = "t", .refresh_token = "r"});
  EXPECT_EQ(cfg.GetToken("u"), "t");
  EXPECT_EQ(cfg.GetToken("nobody"), "");
  EXPECT_TRUE(cfg.RemoveToken("u"));
  EXPECT_EQ(cfg.users[0].refresh_token, "");
  EXPECT_FALSE(cfg.RemoveToken("nobody"));
  cfg.UpsertContext("c", "s1", "u");
  cfg.UpsertContext("d", "s2", "u");
  // Upserting "c" again changes its server from "s1" to "s3" without moving it behind "d", so
  // index 0 and the later removal both give "s3".
  cfg.UpsertContext("c", "s3", "u");
  EXPECT_EQ(cfg.contexts[0].server, "s3");
  EXPECT_EQ(cfg.RemoveContext("c"), (std::pair<std::string, bool>{"s3", true}));
  EXPECT_EQ(cfg.RemoveContext("c"), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(cfg.ResolveContext().error().message(), "local config: current-context unset");
}

TEST(LocalConfig, ClaimsAreReadWithoutVerification) {
  // {"sub":"admin:login","iat":1700000000}
  User user{.name = "u",
            .auth_token =
                "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZG1pbjpsb2dpbiIsImlhdCI6MTcwMDAwMDAwMH0."
                "c2ln"};
  auto claims = user.Claims();
  ASSERT_TRUE(claims) << claims.error().message();
  EXPECT_EQ((*claims)["sub"], "admin:login");
  EXPECT_EQ(GetUsername((*claims)["sub"].get<std::string>()), "admin");
  EXPECT_EQ(GetUsername("admin"), "admin");
  // This text has no dots, so it is one part instead of three.
  EXPECT_FALSE((User{.auth_token = "not-a-jwt"}).Claims());
}

// The sources are switched on from the weakest to the strongest while the weaker ones stay set, so
// each check proves that the newer source wins.
TEST(DefaultConfigDir, Precedence) {
  auto home = fs::temp_directory_path() / ("home-" + std::to_string(getpid()));
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  unsetenv("VUVEDU_CONFIG_DIR");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(*DefaultConfigDir(), home.string() + "/.config/vuvedu");
  setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(*DefaultConfigDir(), "/xdg/vuvedu");
  fs::create_directories(home / ".vuvedu");
  EXPECT_EQ(*DefaultConfigDir(), home.string() + "/.vuvedu");
  setenv("VUVEDU_CONFIG_DIR", "/explicit", 1);
  EXPECT_EQ(*DefaultLocalConfigPath(), "/explicit/config");
  unsetenv("VUVEDU_CONFIG_DIR");
  unsetenv("XDG_CONFIG_HOME");
  fs::remove_all(home);
}

// The file says true throughout, so each false comes from the options or from a config path with
// no file.
TEST(GetPromptsEnabled, OptionsWinOverTheFile) {
  auto dir = fs::temp_directory_path() / ("prompts-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string path = (dir / "config").string();
  LocalConfig cfg;
  cfg.prompts_enabled = true;
  ASSERT_TRUE(WriteLocalConfig(cfg, path));
  config::SetFlagDefaults({{"config", path}});
  EXPECT_TRUE(GetPromptsEnabled(true));
  // "TRUE" is not exactly "true", so it counts as off and overrides the file. With use_cli_opts
  // false that value is passed over, yet the config path from the same defaults is still used.
  config::SetFlagDefaults({{"config", path}, {"prompts-enabled", "TRUE"}});
  EXPECT_FALSE(GetPromptsEnabled(true));
  EXPECT_TRUE(GetPromptsEnabled(false));
  config::SetFlagDefaults({{"config", path + ".absent"}});
  EXPECT_FALSE(GetPromptsEnabled(true));
  // The defaults outlive this test, so they are emptied before the directory they point into is
  // removed.
  config::SetFlagDefaults({});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vuvedu::localconfig
