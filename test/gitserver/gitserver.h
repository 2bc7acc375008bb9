// Real Git servers on loopback for tests, around one bare repository with one commit:
//   - file:// URLs of the repository itself;
//   - `git daemon` (git://);
//   - smart HTTP over TLS with basic authentication (`git http-backend` behind a loopback
//     HTTPS server with a self-signed certificate);
//   - SSH (`sshd` with generated host and user keys).
//
//   auto dir = testgit::ScratchDir::Make();
//   auto repo = testgit::MakeBareRepo(dir->path());         // repo->commit: the SHA
//   auto daemon = testgit::Daemon::Start(dir->path());      // daemon->URL("repo.git")
//   auto out = testgit::Git(dir->path(), {"ls-remote", daemon->URL("repo.git")}, {});
//
// Every server listens on 127.0.0.1 and a port the system picks, and serves each connection
// with a process of its own (git daemon and sshd in their inetd modes), so tests run in
// parallel. Destructors stop the servers; ScratchDir removes its folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::testgit {

// A private folder, removed with everything in it when the object goes.
class ScratchDir {
 public:
  static errors::Result<std::unique_ptr<ScratchDir>> Make();
  ~ScratchDir();
  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

struct Repo {
  std::string path;    // "<dir>/repo.git"
  std::string commit;  // the SHA of the one commit
  std::string branch;  // "main"
};

// Creates the bare repository "<dir>/repo.git" with one commit on "main".
errors::Result<Repo> MakeBareRepo(const std::string& dir);

// Runs `git args...` in `cwd` with the runner of the program, in an environment without the
// user's or the system's Git configuration and without prompts, plus `env`. Returns the
// output (standard error included).
errors::Result<std::string> Git(const std::string& cwd, std::vector<std::string> args,
                                const std::vector<std::string>& env);

class Acceptor;

// `git daemon` serving every repository under its base folder.
class Daemon {
 public:
  static errors::Result<std::unique_ptr<Daemon>> Start(const std::string& base);
  ~Daemon();
  // "git://127.0.0.1:<port>/<name>".
  std::string URL(const std::string& name) const;

 private:
  Daemon() = default;
  std::unique_ptr<Acceptor> acceptor_;
};

struct HTTPSOptions {
  // Requests must carry these in a basic authorisation header; empty: no authentication.
  std::string username;
  std::string password;
};

// Smart HTTP over TLS, with the repositories under its base folder.
class HTTPSServer {
 public:
  static errors::Result<std::unique_ptr<HTTPSServer>> Start(const std::string& base,
                                                            HTTPSOptions options);
  ~HTTPSServer();
  // "https://127.0.0.1:<port>/<name>".
  std::string URL(const std::string& name) const;
  // The server's self-signed certificate (PEM).
  const std::string& cert_pem() const { return cert_pem_; }
  // Requests refused for missing or wrong credentials so far.
  int refused() const;

 private:
  struct Impl;
  HTTPSServer() = default;
  std::unique_ptr<Impl> impl_;
  std::string cert_pem_;
};

// sshd accepting one generated user key for the current user.
class SSHServer {
 public:
  // Skips (returns an error saying so) when sshd is not installed.
  static errors::Result<std::unique_ptr<SSHServer>> Start(const std::string& dir);
  ~SSHServer();
  // "ssh://<user>@127.0.0.1:<port><path>".
  std::string URL(const std::string& path) const;
  // The private key the server accepts, in OpenSSH form.
  const std::string& user_key() const { return user_key_; }
  // A known-hosts line for the server's host key.
  std::string KnownHostsLine() const;

 private:
  SSHServer() = default;
  std::unique_ptr<Acceptor> acceptor_;
  std::string user_;
  std::string user_key_;
  std::string host_public_key_;
};

// Whether sshd is installed here.
bool HaveSSHD();

}  // namespace vuvedu::testgit
