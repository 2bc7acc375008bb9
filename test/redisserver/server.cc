/*
 * Runs real redis-server processes on loopback for tests, as plain servers or as sentinels. Both
 * Start functions make a private folder, write a configuration into it and pass the command line
 * to Process::Launch, which chooses a port, spawns the child and watches its log until a ready
 * text appears. Launch remembers its arguments so that Restart can repeat them on the same port. A
 * positive pid_ stands for a child that has not been reaped yet; whoever reaps it must set pid_
 * back to -1, because Stop and Kill rely on that.
 */
#include "test/redisserver/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "test/env/child_process.h"
#include "test/env/ports.h"

namespace vuvedu::testredis {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

errors::Status WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) return errors::Fail("cannot write {}", path);
  return {};
}

// Runs a program to its end; its standard output, or an error naming the exit status (unless
// `any_status`).
errors::Result<std::string> RunProgram(std::vector<std::string> args, bool any_status = false) {
  int fds[2];
  // O_CLOEXEC keeps these descriptors out of programs started meanwhile by other threads. A stray
  // copy of the write end would hold back the end of file that the read loop waits for.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::Fail("pipe: {}", std::strerror(errno));
  auto pid = testenv::SpawnChild({.argv = args, .out = fds[1]});
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(pid.error());
  }
  std::string out;
  char buf[4096];
  // End of file arrives only after the parent's own write end is closed, as done above. Draining
  // the pipe before waitpid matters: a child with more output than the pipe holds would otherwise
  // block while the parent waits for it.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(*pid, &status, 0);
  if (!any_status && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
    return errors::Fail("{} failed with status {}", args[0], status);
  }
  return out;
}

// A test CA, a server certificate for localhost and 127.0.0.1, and a client certificate.
errors::Status MakeCertificates(const std::string& dir) {
  const std::string script = R"(set -e
cd "$1"
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -keyout ca.key -out ca.crt -subj /CN=vuvedu-test-ca -days 2
openssl req $ec -keyout server.key -out server.csr -subj /CN=localhost
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > server.ext
openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 -extfile server.ext
openssl req $ec -keyout client.key -out client.csr -subj /CN=vuvedu-test-client
printf 'extendedKeyUsage=clientAuth\n' > client.ext
openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt -days 2 -extfile client.ext
)";
  // The second "sh" becomes $0 and dir becomes $1, so the path never has to be quoted into the
  // script text.
  auto out = RunProgram({"sh", "-c", script, "sh", dir});
  if (!out) return errors::Fail("making test certificates: {}", out.error().message());
  return {};
}

// The password applies to Redis's default user, while each entry of users is a complete ACL rule:
// "bob on >pw ~* &* +@all" becomes the line "user bob on >pw ~* &* +@all".
std::string AuthLines(const std::string& password, const std::vector<std::string>& users) {
  std::string conf;
  if (!password.empty()) conf += "requirepass \"" + password + "\"\n";
  for (const auto& u : users) conf += "user " + u + "\n";
  return conf;
}

}  // namespace

Process::~Process() {
  // The child has to be gone before its folder is removed, since it keeps its log there.
  Stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::string Process::addr() const { return "127.0.0.1:" + std::to_string(port_); }

void Process::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Once reaped, the process number may be reused by the system, so it must not be signalled
  // again.
  pid_ = -1;
}

void Process::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Allows about two seconds for a clean exit (100 polls of 20 ms) before resorting to SIGKILL.
  // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has been
  // reaped.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

errors::Status Process::MakeDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vuvedu-redis-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return errors::Fail("mkdtemp: {}", std::strerror(errno));
  dir_ = tmpl;
  return {};
}

errors::Status Process::Launch(std::vector<std::string> args, bool tls_port,
                               const std::string& ready) {
  // Kept for Restart, which passes these same members back in.
  args_ = args;
  tls_port_ = tls_port;
  ready_ = ready;
  std::string last_log;
  // Another process can take the chosen port before redis-server binds it, so up to eight attempts
  // are made. Only an address conflict in the log leads to another attempt.
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!same_port_) port_ = testenv::PortForAServer();
    std::vector<std::string> full = args;
    if (tls_port) {
      // Port 0 switches off the plain listener, leaving TLS as the only way in.
      full.insert(full.end(), {"--tls-port", std::to_string(port_), "--port", "0"});
    } else {
      full.insert(full.end(), {"--port", std::to_string(port_)});
    }
    const std::string log = dir_ + "/server-" + std::to_string(port_) + ".log";
    // Truncation matters when the port is reused: the log has the same name then, and the ready
    // text of the previous run would be taken for that of the new one.
    int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_fd < 0) return errors::Fail("cannot open {}: {}", log, std::strerror(errno));
    auto pid = testenv::SpawnChild({.argv = full, .out = log_fd, .err = log_fd});
    ::close(log_fd);
    if (!pid) return std::unexpected(pid.error());
    pid_ = *pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      last_log = ReadFile(log);
      if (last_log.find(ready) != std::string::npos) return {};
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        // The child ended by itself and is already reaped, so the Stop after the loop does
        // nothing. After a timeout, that Stop ends the child that is still running.
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    // Read again now that the child is gone, to catch lines written after the last poll. They
    // decide whether a retry makes sense.
    last_log = ReadFile(log);
    if (last_log.find("Address already in use") == std::string::npos) break;
    // Our own port may still be held for a moment by the connections of the process before.
    if (same_port_) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return errors::Fail("redis-server did not start:\n{}", last_log);
}

errors::Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& options) {
  std::unique_ptr<Server> s(new Server());
  s->options_ = options;
  // From here on an early return destroys s, which also removes the folder.
  if (auto st = s->MakeDir(); !st) return std::unexpected(st.error());
  // Snapshots and the append-only file are both off, so a server comes back from Restart with an
  // empty data set.
  std::string conf = "bind 127.0.0.1\nsave \"\"\nappendonly no\nprotected-mode no\n";
  conf += "dir \"" + s->dir_ + "\"\n";
  if (options.tls) {
    if (auto st = MakeCertificates(s->dir_); !st) return std::unexpected(st.error());
    conf += "tls-cert-file \"" + s->dir_ + "/server.crt\"\n";
    conf += "tls-key-file \"" + s->dir_ + "/server.key\"\n";
    conf += "tls-ca-cert-file \"" + s->dir_ + "/ca.crt\"\n";
    // Clients must present a certificate as well, which is why Cli passes the client pair along
    // with the CA.
    conf += "tls-auth-clients yes\n";
  }
  conf += AuthLines(options.password, options.users);
  const std::string path = s->dir_ + "/redis.conf";
  if (auto st = WriteFile(path, conf); !st) return std::unexpected(st.error());
  if (auto st = s->Launch({"redis-server", path}, options.tls, "Ready to accept connections");
      !st) {
    return std::unexpected(st.error());
  }
  return s;
}

errors::Status Server::Restart() {
  Stop();
  // Holds Launch to the current port_, so that addr() stays valid for clients that already have
  // it. It is cleared afterwards whether or not the launch succeeded.
  same_port_ = true;
  auto st = Launch(args_, tls_port_, ready_);
  same_port_ = false;
  return st;
}

std::string Server::Cli(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
  if (options_.tls) {
    argv.insert(argv.end(),
                {"--tls", "--cacert", ca_cert(), "--cert", client_cert(), "--key", client_key()});
  }
  if (!options_.password.empty()) {
    argv.insert(argv.end(), {"-a", options_.password, "--no-auth-warning"});
  }
  // The command goes last because redis-cli stops reading options at the first word that is not
  // one.
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = RunProgram(argv);
  // A failed run and an empty answer both come back as "".
  return out ? *out : "";
}

std::string RunCli(int port, const std::string& password, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port)};
  if (!password.empty()) argv.insert(argv.end(), {"-a", password, "--no-auth-warning"});
  argv.insert(argv.end(), args.begin(), args.end());
  // Unlike Server::Cli, this accepts any exit status, so what redis-cli printed before failing
  // still reaches the caller.
  auto out = RunProgram(argv, true);
  return out ? *out : "";
}

errors::Result<std::unique_ptr<Sentinel>> Sentinel::Start(const Server& master,
                                                          const std::string& master_name,
                                                          const std::string& username,
                                                          const std::string& password) {
  std::unique_ptr<Sentinel> s(new Sentinel());
  if (auto st = s->MakeDir(); !st) return std::unexpected(st.error());
  std::string conf = "bind 127.0.0.1\nprotected-mode no\n";
  conf += "dir \"" + s->dir_ + "\"\n";
  conf +=
      "sentinel monitor " + master_name + " 127.0.0.1 " + std::to_string(master.port()) + " 1\n";
  // The master must be unreachable for a full minute before this sentinel considers it down, so a
  // brief restart does not set off a failover.
  conf += "sentinel down-after-milliseconds " + master_name + " 60000\n";
  // These credentials guard the sentinel itself. Without a username they become requirepass; with
  // one they become an ACL user allowed all keys, channels and commands.
  if (!password.empty()) {
    if (username.empty()) {
      conf += AuthLines(password, {});
    } else {
      conf += AuthLines("", {username + " on >" + password + " ~* &* +@all"});
    }
  }
  const std::string path = s->dir_ + "/sentinel.conf";
  if (auto st = WriteFile(path, conf); !st) return std::unexpected(st.error());
  // Sentinel logs this event at startup for the master it watches; "master" here is the kind of
  // instance, not master_name.
  if (auto st = s->Launch({"redis-server", path, "--sentinel"}, false, "+monitor master"); !st) {
    return std::unexpected(st.error());
  }
  return s;
}

}  // namespace vuvedu::testredis
