#include "util/git/creds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/pkg/utils/io/io.h"
#include "test/env/scoped_env.h"
#include "test/gitserver/gitserver.h"
#include "util/log/log.h"
#include "util/git/recording_store_test.h"

namespace vuvedu::git {
namespace {

namespace fs = std::filesystem;

// Puts the credential files into a private folder and makes chosen steps fail.
class CredsFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testgit::ScratchDir::Make();
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    saved_ = CredsFiles();
    CredsFileOps real = saved_;
    CredsFiles() = CredsFileOps{
        .create = [this]() -> errors::Result<std::string> {
          if (++creates_ == fail_create_)
            return errors::Fail("open {}: no space left on device", dir_->path());
          return engine::io::CreateTempFile(dir_->path());
        },
        .write = [this, real](const std::string& path, std::string_view data) -> errors::Status {
          if (++writes_ == fail_write_)
            return errors::Fail("write {}: no space left on device", path);
          return real.write(path, data);
        },
        .remove = [this, real](const std::string& path) -> errors::Status {
          if (path == keep_) return errors::Fail("remove {}: device or resource busy", path);
          return real.remove(path);
        },
    };
    log::SetOutput(&logs_);
  }
  void TearDown() override {
    CredsFiles() = saved_;
    log::SetOutput(nullptr);
  }

  // The files in the private folder.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_->path())) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The value of entry `name` in `env`.
  static std::string Value(const std::vector<std::string>& env, const std::string& name) {
    for (const auto& e : env) {
      if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
    }
    return "<absent>";
  }
  static std::vector<std::string> Names(const std::vector<std::string>& env) {
    std::vector<std::string> out;
    for (const auto& e : env) out.push_back(e.substr(0, e.find('=')));
    return out;
  }

  std::unique_ptr<testgit::ScratchDir> dir_;
  CredsFileOps saved_;
  int creates_ = 0, writes_ = 0;
  int fail_create_ = 0, fail_write_ = 0;  // 1-based step that fails; 0: none
  std::string keep_;                      // a file whose removal fails
  std::ostringstream logs_;
};

using Env = std::vector<std::string>;

TEST_F(CredsFilesTest, NopCreds) {
  auto environ = NopCreds().Environ();
  ASSERT_TRUE(environ);
  EXPECT_TRUE(environ->env.empty());
  EXPECT_TRUE(environ->closer->Close());
  auto user = NopCreds().GetUserInfo(context::Background());
  EXPECT_EQ(user->name, "");
  EXPECT_EQ(user->email, "");
}

TEST_F(CredsFilesTest, HTTPSEntries) {
  struct Case {
    const char* name;
    std::string username, password, bearer;
    std::string cert, key;
    bool insecure, force_basic;
    Env names;           // entry names in order
    std::string header;  // value of the header entry, if any
    std::string store_user;
  };
  const Case cases[] = {
      {"nothing but the store", "u", "p", "", "", "", false, false, {"STORE_ID"}, "", "u:p"},
      {"certificate without key", "u", "p", "", "CERT", "", false, false, {"STORE_ID"}, "", "u:p"},
      {"key without certificate", "u", "p", "", "", "KEY", false, false, {"STORE_ID"}, "", "u:p"},
      {"basic wins over bearer",
       "u",
       "p",
       "tok",
       "",
       "",
       false,
       true,
       {"VUVEDU_GIT_AUTH_HEADER", "STORE_ID"},
       "Authorization: Basic dTpw",
       "u:p"},
      {"no forced basic: no header", "u", "p", "", "", "", false, false, {"STORE_ID"}, "", "u:p"},
      {"bearer",
       "",
       "",
       "tok",
       "",
       "",
       false,
       false,
       {"VUVEDU_GIT_BEARER_AUTH_HEADER", "STORE_ID"},
       "Authorization: Bearer tok",
       "x-access-token:"},
      {"empty user name",
       "",
       "p",
       "",
       "",
       "",
       false,
       true,
       {"VUVEDU_GIT_AUTH_HEADER", "STORE_ID"},
       "Authorization: Basic OnA=",
       "x-access-token:p"},
      {"everything, in order",
       "u",
       "p",
       "",
       "CERT",
       "KEY",
       true,
       true,
       {"GIT_SSL_NO_VERIFY", "GIT_SSL_CERT", "GIT_SSL_KEY", "VUVEDU_GIT_AUTH_HEADER", "STORE_ID"},
       "Authorization: Basic dTpw",
       "u:p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<RecordingStore>();
    auto creds = NewHTTPSCreds(c.username, c.password, c.bearer, c.cert, c.key, c.insecure, store,
                               c.force_basic);
    auto environ = creds->Environ();
    ASSERT_TRUE(environ) << environ.error().message();
    EXPECT_EQ(Names(environ->env), c.names);
    std::string header = Value(environ->env, "VUVEDU_GIT_AUTH_HEADER");
    if (header == "<absent>") header = Value(environ->env, "VUVEDU_GIT_BEARER_AUTH_HEADER");
    EXPECT_EQ(header, c.header.empty() ? "<absent>" : c.header);
    EXPECT_EQ(store->added, std::vector<std::string>{c.store_user});
    if (c.insecure) {
      EXPECT_EQ(Value(environ->env, "GIT_SSL_NO_VERIFY"), "true");
    }
    std::string cert_file = Value(environ->env, "GIT_SSL_CERT");
    if (cert_file != "<absent>") {
      EXPECT_EQ(Read(cert_file), c.cert);
      EXPECT_EQ(Read(Value(environ->env, "GIT_SSL_KEY")), c.key);
      struct stat st {};
      ASSERT_EQ(::stat(cert_file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600);
      EXPECT_EQ(Files().size(), 2u);
    }
    EXPECT_TRUE(environ->closer->Close());
    EXPECT_EQ(store->removed, std::vector<std::string>{"id1"});
    EXPECT_TRUE(Files().empty());
  }
  auto plain = NewHTTPSCreds("u", "p", "", "", "", false, std::make_shared<NoopCredsStore>(), true);
  EXPECT_EQ(Names(plain->Environ()->env), Env{"VUVEDU_GIT_AUTH_HEADER"});
  EXPECT_EQ(plain->GetUserInfo(context::Background())->name, "u");
}

TEST_F(CredsFilesTest, HTTPSFilesAreNewEachCallAndGoOnEveryFailure) {
  auto creds =
      NewHTTPSCreds("u", "p", "", "CERT", "KEY", false, std::make_shared<NoopCredsStore>(), false);
  auto first = creds->Environ();
  auto second = creds->Environ();
  ASSERT_TRUE(first && second);
  EXPECT_NE(Value(first->env, "GIT_SSL_CERT"), Value(second->env, "GIT_SSL_CERT"));
  EXPECT_EQ(Files().size(), 4u);
  EXPECT_TRUE(first->closer->Close());
  EXPECT_TRUE(second->closer->Close());
  EXPECT_TRUE(Files().empty());

  struct Case {
    const char* name;
    int fail_create, fail_write;
  };
  const Case cases[] = {{"certificate file not created", 1, 0},
                        {"key file not created", 2, 0},
                        {"certificate not written", 0, 1},
                        {"key not written", 0, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    creates_ = writes_ = 0;
    fail_create_ = c.fail_create;
    fail_write_ = c.fail_write;
    auto environ = creds->Environ();
    ASSERT_FALSE(environ);
    EXPECT_NE(environ.error().message().find("no space left on device"), std::string::npos);
    EXPECT_TRUE(Files().empty());
  }
}

TEST_F(CredsFilesTest, HTTPSCloseReportsAFileItCannotRemove) {
  auto creds =
      NewHTTPSCreds("u", "p", "", "CERT", "KEY", false, std::make_shared<NoopCredsStore>(), false);
  auto environ = creds->Environ();
  ASSERT_TRUE(environ);
  keep_ = Value(environ->env, "GIT_SSL_CERT");
  auto st = environ->closer->Close();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "remove " + keep_ + ": device or resource busy");
  EXPECT_EQ(Files(), std::vector<std::string>{keep_});  // the key file went all the same
  EXPECT_NE(logs_.str().find("HTTPSCreds.Close(): Could not remove temp file " + keep_),
            std::string::npos);
}

TEST_F(CredsFilesTest, SSHEntries) {
  char data[] = "/tmp/ssh data 'quoted' $(touch pwned)-XXXXXX";  // and no "%"
  ASSERT_NE(::mkdtemp(data), nullptr);
  testenv::ScopedEnv ssh_data("VUVEDU_SSH_DATA_PATH", data);
  {
    SCOPED_TRACE("strict, with CA and an authenticated proxy");
    auto creds =
        NewSSHCreds("KEY", "/etc/ca.pem", false, "socks5://al%20ice:p%40ss@proxy.example:1080");
    auto environ = creds->Environ();
    ASSERT_TRUE(environ) << environ.error().message();
    EXPECT_EQ(Names(environ->env),
              (Env{"GIT_SSL_CAINFO", "GIT_SSH_COMMAND", "SOCKS5_USER", "SOCKS5_PASSWD"}));
    EXPECT_EQ(Value(environ->env, "GIT_SSL_CAINFO"), "/etc/ca.pem");
    EXPECT_EQ(Value(environ->env, "SOCKS5_USER"), "al ice");
    EXPECT_EQ(Value(environ->env, "SOCKS5_PASSWD"), "p@ss");
    std::string key_file = Files().at(0);
    EXPECT_EQ(Read(key_file), "KEY\n");
    EXPECT_EQ(
        Value(environ->env, "GIT_SSH_COMMAND"),
        "ssh -i " + key_file +
            " -o StrictHostKeyChecking=yes -o 'UserKnownHostsFile=\"/tmp/ssh data '\\''quoted'\\'' "
            "$(touch pwned)-" +
            std::string(data).substr(std::string(data).size() - 6) +
            "/ssh_known_hosts\"' -o 'ProxyCommand=connect-proxy -S proxy.example:1080 -5 %h %p'");
    EXPECT_TRUE(environ->closer->Close());
    EXPECT_TRUE(Files().empty());
  }
  {
    SCOPED_TRACE("insecure, proxy without password or port, key already ending in a newline");
    auto creds = NewSSHCreds("KEY\n", "", true, "socks5://bob@10.0.0.1");
    auto environ = creds->Environ();
    ASSERT_TRUE(environ);
    EXPECT_EQ(Names(environ->env), (Env{"GIT_SSH_COMMAND", "SOCKS5_USER"}));
    EXPECT_EQ(Read(Files().at(0)), "KEY\n\n");
    EXPECT_TRUE(Value(environ->env, "GIT_SSH_COMMAND")
                    .ends_with(" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o "
                               "'ProxyCommand=connect-proxy -S 10.0.0.1: -5 %h %p'"));
    EXPECT_NE(logs_.str().find("temporarily disabling strict host key checking"),
              std::string::npos);
    EXPECT_TRUE(environ->closer->Close());
  }
  EXPECT_EQ(NewSSHCreds("K", "", false, "")->GetUserInfo(context::Background())->name, "");
  fs::remove_all(data);
}

TEST_F(CredsFilesTest, SSHProxyThatCouldChangeTheCommandIsRefused) {
  struct Case {
    std::string proxy;
    std::string cause;
  };
  const Case cases[] = {
      {"socks5://a';touch$IFS;'b:1080", R"(invalid proxy host "a';touch$IFS;'b")"},
      {"socks5://$(reboot):1080", R"x(invalid proxy host "$(reboot)")x"},
      {"socks5://host;id:1080", R"(invalid proxy host "host;id")"},
      {"socks5://-oProxyCommand=x:1080", R"(invalid proxy host "-oProxyCommand=x")"},
      {"socks5://host:99999", R"(invalid proxy port "99999")"},
      {"socks5://u:secret@host:x",
       R"(parse "socks5://u:xxxxx@host:x": invalid port ":x" after host)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    auto environ = NewSSHCreds("KEY", "", true, c.proxy)->Environ();
    ASSERT_FALSE(environ);
    EXPECT_TRUE(environ.error().message().starts_with(
        "failed to set environment variables related to socks5 proxy, could not parse proxy URL '"))
        << environ.error().message();
    EXPECT_TRUE(environ.error().message().ends_with(c.cause)) << environ.error().message();
    EXPECT_EQ(environ.error().message().find("secret"), std::string::npos);
    EXPECT_TRUE(Files().empty());
  }
  // An IPv6 proxy keeps its brackets.
  auto environ = NewSSHCreds("KEY", "", true, "socks5://[::1]:1080")->Environ();
  ASSERT_TRUE(environ);
  EXPECT_TRUE(
      Value(environ->env, "GIT_SSH_COMMAND").ends_with("connect-proxy -S [::1]:1080 -5 %h %p'"));
  EXPECT_TRUE(environ->closer->Close());
}

TEST_F(CredsFilesTest, SSHKeyFileGoesOnEveryFailure) {
  auto creds = NewSSHCreds("KEY", "", false, "");
  fail_create_ = 1;
  EXPECT_FALSE(creds->Environ());
  fail_create_ = 0;
  fail_write_ = 1;
  auto environ = creds->Environ();
  ASSERT_FALSE(environ);
  EXPECT_NE(environ.error().message().find("no space left on device"), std::string::npos);
  EXPECT_TRUE(Files().empty());
}

}  // namespace
}  // namespace vuvedu::git
