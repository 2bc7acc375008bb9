// The credentials' environment handed to a real `git`, against real servers on loopback.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test/env/scoped_env.h"
#include "test/gitserver/gitserver.h"
#include "util/git/creds.h"
#include "util/tls/tls.h"

namespace vuvedu::git {
namespace {

namespace fs = std::filesystem;

class GitTransportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testgit::ScratchDir::Make();
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    auto repo = testgit::MakeBareRepo(dir_->path());
    ASSERT_TRUE(repo) << repo.error().message();
    repo_ = *repo;
  }

  // The entries of `creds`, checked to be removed once closed.
  std::vector<std::string> Environ(const Creds& creds) {
    auto environ = creds.Environ();
    EXPECT_TRUE(environ) << environ.error().message();
    if (!environ) return {};
    closers_.push_back(std::move(environ->closer));
    for (const auto& e : environ->env) {
      std::string value = e.substr(e.find('=') + 1);
      if (value.starts_with("/dev/shm/") || value.starts_with("/tmp/")) files_.push_back(value);
    }
    return environ->env;
  }
  void CloseAll() {
    for (auto& c : closers_) EXPECT_TRUE(c->Close());
    closers_.clear();
    for (const auto& f : files_) EXPECT_FALSE(fs::exists(f)) << f;
  }

  // ls-remote and a fetch into a new repository, both through `url` with `env`.
  errors::Status LsRemoteAndFetch(const std::string& url, const std::vector<std::string>& env,
                                  bool fetch = true) {
    auto refs = testgit::Git(dir_->path(), {"ls-remote", url}, env);
    if (!refs) return std::unexpected(refs.error());
    if (refs->find(repo_.commit + "\trefs/heads/main") == std::string::npos) {
      return errors::Fail("ls-remote of {} gave {}", url, *refs);
    }
    if (!fetch) return {};
    std::string target = dir_->path() + "/fetch" + std::to_string(++fetches_);
    if (auto init = testgit::Git(dir_->path(), {"init", "-q", target}, {}); !init) {
      return std::unexpected(init.error());
    }
    if (auto fetch = testgit::Git(target, {"fetch", "-q", url, "main"}, env); !fetch) {
      return std::unexpected(fetch.error());
    }
    auto head = testgit::Git(target, {"rev-parse", "FETCH_HEAD"}, {});
    if (!head || *head != repo_.commit) return errors::Fail("fetched the wrong commit");
    return {};
  }

  std::unique_ptr<testgit::ScratchDir> dir_;
  testgit::Repo repo_;
  std::vector<std::unique_ptr<io::Closer>> closers_;
  std::vector<std::string> files_;
  int fetches_ = 0;
};

TEST_F(GitTransportsTest, FileAndDaemonWithoutCredentials) {
  auto env = Environ(NopCreds());
  EXPECT_TRUE(LsRemoteAndFetch("file://" + repo_.path, env));
  auto daemon = testgit::Daemon::Start(dir_->path());
  ASSERT_TRUE(daemon) << daemon.error().message();
  auto st = LsRemoteAndFetch((*daemon)->URL("repo.git"), env);
  EXPECT_TRUE(st) << st.error().message();
  CloseAll();
}

// A tool that honours the authorisation header entry, as git does with http.extraHeader.
std::vector<std::string> WithHeader(std::vector<std::string> env) {
  for (const auto& e : std::vector<std::string>(env)) {
    if (e.starts_with("VUVEDU_GIT_AUTH_HEADER=")) {
      env.insert(env.end(), {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http.extraHeader",
                             "GIT_CONFIG_VALUE_0=" + e.substr(e.find('=') + 1)});
    }
  }
  return env;
}

TEST_F(GitTransportsTest, HTTPSWithBasicAuthentication) {
  auto server =
      testgit::HTTPSServer::Start(dir_->path(), {.username = "alice", .password = "s3cret"});
  ASSERT_TRUE(server) << server.error().message();
  const std::string url = (*server)->URL("repo.git");
  auto client = tls::GenerateX509KeyPair({.hosts = {"client"}, .organization = "test"});
  ASSERT_TRUE(client);
  auto [cert, key] = tls::EncodeX509KeyPair(*client);
  auto store = std::make_shared<NoopCredsStore>();

  // Insecure (the server's certificate is self-signed), with a client certificate the tool
  // loads from the files, and the basic header.
  auto good = NewHTTPSCreds("alice", "s3cret", "", cert, key, true, store, true);
  auto st = LsRemoteAndFetch(url, WithHeader(Environ(*good)));
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ((*server)->refused(), 0);
  CloseAll();

  auto wrong = NewHTTPSCreds("alice", "guess", "", "", "", true, store, true);
  st = LsRemoteAndFetch(url, WithHeader(Environ(*wrong)));
  ASSERT_FALSE(st);
  EXPECT_GT((*server)->refused(), 0);
  CloseAll();

  auto verifying = NewHTTPSCreds("alice", "s3cret", "", "", "", false, store, true);
  st = LsRemoteAndFetch(url, WithHeader(Environ(*verifying)));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("certificate"), std::string::npos) << st.error().message();
  CloseAll();
}

TEST_F(GitTransportsTest, SSHWithAGeneratedKey) {
  if (!testgit::HaveSSHD()) GTEST_SKIP() << "sshd is not installed (openssh-server)";
  auto server = testgit::SSHServer::Start(dir_->path());
  ASSERT_TRUE(server) << server.error().message();
  const std::string url = (*server)->URL(repo_.path);

  auto insecure = NewSSHCreds((*server)->user_key(), "", true, "");
  auto st = LsRemoteAndFetch(url, Environ(*insecure));
  EXPECT_TRUE(st) << st.error().message();
  CloseAll();

  // Host key checking against a known-hosts file in a folder whose name a shell would
  // otherwise split and run.
  std::string data = dir_->path() + "/ssh data 'x' $(touch pwned)";
  fs::create_directories(data);
  testenv::ScopedEnv ssh_data("VUVEDU_SSH_DATA_PATH", data);
  auto strict = NewSSHCreds((*server)->user_key(), "", false, "");
  std::ofstream(data + "/ssh_known_hosts")
      << "[127.0.0.1]:1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDmC\n";
  st = LsRemoteAndFetch(url, Environ(*strict));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("Host key verification failed"), std::string::npos)
      << st.error().message();
  CloseAll();

  // Each SSH session costs seconds here (the login shell's start-up): ls-remote is enough.
  std::ofstream(data + "/ssh_known_hosts") << (*server)->KnownHostsLine();
  st = LsRemoteAndFetch(url, Environ(*strict), /*fetch=*/false);
  EXPECT_TRUE(st) << st.error().message();
  CloseAll();
  EXPECT_FALSE(fs::exists(dir_->path() + "/pwned"));
}

}  // namespace
}  // namespace vuvedu::git
