// A real `redis-server` on loopback for tests: plain or TLS (with a CA made at start with the
// `openssl` program), with passwords and ACL users, and sentinels in front of it.
//
//   auto redis = testredis::Server::Start({});
//   ASSERT_TRUE(redis) << redis.error().message();
//   Client client(Options{.addr = (*redis)->addr()});
//   EXPECT_EQ((*redis)->Cli({"TTL", "k"}), "-2\n");          // checked with redis-cli
//
//   auto tls = testredis::Server::Start({.tls = true});       // TLS port only, client certs
//   tls->ca_cert();  tls->client_cert();  tls->client_key(); // PEM files
//
//   auto sentinel = testredis::Sentinel::Start(**redis, "master");
//
// Each server lives in a private scratch folder on a free port (a port taken by someone else
// in between is detected and another one tried). The destructor stops the process it started
// and removes the folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::testredis {

struct ServerOptions {
  // Listen with TLS only; clients must present a certificate signed by the test CA.
  bool tls = false;
  // Password of the default user ("requirepass").
  std::string password;
  // ACL rules, one user each: "alice on >secret ~* +@all".
  std::vector<std::string> users;
};

// A redis-server child process with its scratch folder.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string addr() const;
  const std::string& dir() const { return dir_; }
  // Stops the process (it is not restarted).
  void Stop();
  // Kills the process at once (SIGKILL), as a crash would: its connections are cut without a
  // word. Restart starts it again.
  void Kill();

 protected:
  Process() = default;
  // Starts redis-server with `args` (the port is appended as "--port P" or, with
  // `tls_port`, "--tls-port P --port 0") and waits for `ready` in its log.
  errors::Status Launch(std::vector<std::string> args, bool tls_port, const std::string& ready);
  errors::Status MakeDir();

  std::string dir_;
  int port_ = 0;
  int pid_ = -1;
  // Set while restarting: listen on `port_` again instead of a free port.
  bool same_port_ = false;
  std::vector<std::string> args_;
  bool tls_port_ = false;
  std::string ready_;
};

class Server : public Process {
 public:
  static errors::Result<std::unique_ptr<Server>> Start(const ServerOptions& options);
  // Starts the server again, empty, on the same port (after Stop or Kill).
  errors::Status Restart();

  // The PEM files of the test CA and of a client certificate it signed (TLS servers only).
  std::string ca_cert() const { return dir_ + "/ca.crt"; }
  std::string client_cert() const { return dir_ + "/client.crt"; }
  std::string client_key() const { return dir_ + "/client.key"; }
  bool tls() const { return options_.tls; }

  // Runs `redis-cli` against this server (as the default user, with its password) and returns
  // its standard output ("" when it cannot run).
  std::string Cli(const std::vector<std::string>& args) const;

 private:
  ServerOptions options_;
};

// Runs `redis-cli` against 127.0.0.1:`port` (with AUTH when `password` is set) and returns its
// standard output whatever its exit status ("" when it cannot run). For servers other than
// those started here.
std::string RunCli(int port, const std::string& password, const std::vector<std::string>& args);

class Sentinel : public Process {
 public:
  // A sentinel watching `master` under the group name `master_name`. With `password`, clients
  // must AUTH as `username` (or the default user when empty) to talk to the sentinel.
  static errors::Result<std::unique_ptr<Sentinel>> Start(const Server& master,
                                                         const std::string& master_name,
                                                         const std::string& username = "",
                                                         const std::string& password = "");
};

}  // namespace vuvedu::testredis
