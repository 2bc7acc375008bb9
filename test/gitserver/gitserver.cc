#include "test/gitserver/gitserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "test/env/child_process.h"
#include "test/loopback/server.h"
#include "util/base64/base64.h"
#include "util/exec/exec.h"
#include "util/tls/tls.h"

namespace vuvedu::testgit {
namespace {

// Reads in binary mode because CGI output can carry pack data. An empty file gives an empty
// string, not an error.
errors::Result<std::string> ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Fail("cannot read {}", path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

errors::Status WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) return errors::Fail("cannot write {}", path);
  return {};
}

errors::Result<std::string> MakeTempDir(const std::string& parent, const std::string& prefix) {
  // mkdtemp replaces the six X's in place, so `pattern` holds the real path afterwards.
  std::string pattern = parent + "/" + prefix + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return errors::Fail("mkdtemp {}: {}", pattern, std::strerror(errno));
  }
  return pattern;
}

std::vector<std::string> WithEnv(std::vector<std::string> extra) {
  std::vector<std::string> env = exec::Environ();
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Starts `argv` with the given descriptors as its standard input, output and error (-1: the
// null device) and returns its pid.
errors::Result<pid_t> Spawn(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, int in, int out, int err) {
  // Descriptors are passed on unchanged, so -1 must mean the null device to SpawnChild too.
  // Acceptor relies on this when its log cannot be opened.
  static_assert(testenv::kNullDevice == -1);
  return testenv::SpawnChild({.argv = argv, .env = env, .in = in, .out = out, .err = err});
}

}  // namespace

// Listens on 127.0.0.1 and a free port and runs `argv` for every connection, with the
// connection as its standard input and output and `log` as its standard error.
class Acceptor {
 public:
  // If a step fails, the half-built object is destroyed on return. Its destructor copes with that:
  // there is no thread to join, and descriptors still at -1 are skipped.
  static errors::Result<std::unique_ptr<Acceptor>> Start(std::vector<std::string> argv,
                                                         std::string log) {
    std::unique_ptr<Acceptor> a(new Acceptor(std::move(argv), std::move(log)));
    a->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in `addr` is zero, so bind lets the kernel choose a free one and getsockname reads
    // it back into the same struct. The || chain stops at the first failure, which leaves that
    // call's errno for the message.
    if (a->fd_ < 0 || ::bind(a->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(a->fd_, 16) != 0 ||
        ::getsockname(a->fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(a->wake_, O_CLOEXEC) != 0) {
      return errors::Fail("listen: {}", std::strerror(errno));
    }
    a->port_ = ntohs(addr.sin_port);
    // Started last, since Loop reads the descriptors without a lock. The raw pointer stays good
    // when the unique_ptr is moved, and the destructor joins the thread before the object goes.
    a->thread_ = std::thread([raw = a.get()] { raw->Loop(); });
    return a;
  }

  // Order matters: wake and join the thread first, then stop the children, then close the
  // descriptors the thread was polling. Taking mu_ before the join could deadlock, because Loop
  // needs it to reap. After the join no child can be added, and those left in the set have not
  // been waited for, so their pids cannot have been reused.
  ~Acceptor() {
    if (thread_.joinable()) {
      char b = 0;
      (void)!::write(wake_[1], &b, 1);
      thread_.join();
    }
    std::lock_guard lock(mu_);
    for (pid_t pid : children_) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    for (int fd : {fd_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  int port() const { return port_; }

 private:
  // The environment is taken now: tests may change the process's own while connections come.
  Acceptor(std::vector<std::string> argv, std::string log)
      : argv_(std::move(argv)), env_(exec::Environ()), log_(std::move(log)) {}

  void Loop() {
    while (true) {
      // The 200 ms limit lets finished children be reaped even when no new connection comes.
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // After EINTR both revents still hold their initial 0, so the loop simply polls again.
      if (::poll(fds, 2, 200) < 0 && errno != EINTR) return;
      Reap();
      // Checked before accepting, so connections still queued at shutdown start no new process.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      // Close-on-exec keeps this socket out of children started for other connections. A stray
      // copy there would hold the connection open after its own server had exited.
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // O_APPEND lets several children write to one log without overwriting each other's lines.
      int log = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      auto pid = Spawn(argv_, env_, conn, conn, log);
      ::close(conn);
      if (log >= 0) ::close(log);
      // If the spawn failed there is nothing to track; the client just sees its connection close.
      if (pid) {
        std::lock_guard lock(mu_);
        children_.insert(*pid);
      }
    }
  }

  // Waits for its own pids one by one, not for any child, so it cannot take the exit status of a
  // process started elsewhere in the test. With WNOHANG waitpid returns 0 for a running child,
  // which stays in the set, and the pid for a finished one, which is erased.
  void Reap() {
    std::lock_guard lock(mu_);
    for (auto it = children_.begin(); it != children_.end();) {
      it = ::waitpid(*it, nullptr, WNOHANG) == *it ? children_.erase(it) : std::next(it);
    }
  }

  std::vector<std::string> argv_;
  std::vector<std::string> env_;
  std::string log_;
  int fd_ = -1;
  // Loop polls the read end [0]; the destructor writes one byte to [1] to stop it.
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  // Children not yet waited for, guarded by mu_.
  std::set<pid_t> children_;
};

errors::Result<std::unique_ptr<ScratchDir>> ScratchDir::Make() {
  std::error_code ec;
  // Falls back to /tmp when the system's temporary directory cannot be determined.
  auto tmp = std::filesystem::temp_directory_path(ec);
  auto path = MakeTempDir(ec ? "/tmp" : tmp.string(), "vuvedu-git-");
  if (!path) return std::unexpected(path.error());
  return std::unique_ptr<ScratchDir>(new ScratchDir(*path));
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code form does not throw on a file system error, which would end the program if it
  // left a destructor.
  std::filesystem::remove_all(path_, ignored);
}

errors::Result<std::string> Git(const std::string& cwd, std::vector<std::string> args,
                                const std::vector<std::string>& env) {
  // Keeps the machine's Git settings out of the result and supplies the identity a commit needs.
  // With GIT_TERMINAL_PROMPT=0 git fails instead of waiting for a password. The caller's entries
  // are added last.
  std::vector<std::string> full =
      WithEnv({"GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_TERMINAL_PROMPT=0",
               "HOME=" + cwd, "GIT_AUTHOR_NAME=Test", "GIT_AUTHOR_EMAIL=test@example.com",
               "GIT_COMMITTER_NAME=Test", "GIT_COMMITTER_EMAIL=test@example.com"});
  full.insert(full.end(), env.begin(), env.end());
  exec::Cmd cmd{.program = "git", .args = std::move(args), .env = std::move(full), .dir = cwd};
  return exec::RunCommandExt(cmd, {.timeout = std::chrono::seconds(60), .include_stderr = true});
}

// Commits one file in dir/work, then clones that to dir/repo.git, so the commit must come before
// the clone. Call it once per directory: a second clone would fail on the existing repo.git.
errors::Result<Repo> MakeBareRepo(const std::string& dir) {
  const std::string work = dir + "/work";
  std::filesystem::create_directories(work);
  if (auto st = WriteText(work + "/README.md", "hello\n"); !st) return std::unexpected(st.error());
  // -b main fixes the branch name whatever git's own default is; the returned Repo states "main"
  // without asking git.
  for (auto args : std::vector<std::vector<std::string>>{{"init", "-q", "-b", "main", "."},
                                                         {"add", "README.md"},
                                                         {"commit", "-q", "-m", "one"}}) {
    if (auto out = Git(work, args, {}); !out) return std::unexpected(out.error());
  }
  if (auto out = Git(dir, {"clone", "-q", "--bare", work, "repo.git"}, {}); !out) {
    return std::unexpected(out.error());
  }
  auto sha = Git(work, {"rev-parse", "HEAD"}, {});
  if (!sha) return std::unexpected(sha.error());
  return Repo{.path = dir + "/repo.git", .commit = *sha, .branch = "main"};
}

// ---------------------------------------------------------------------------------------------
// git daemon

errors::Result<std::unique_ptr<Daemon>> Daemon::Start(const std::string& base) {
  std::unique_ptr<Daemon> d(new Daemon());
  // With --inetd git daemon serves one connection on its standard input and output and exits,
  // which is what Acceptor expects. --export-all serves repositories that lack the
  // git-daemon-export-ok marker file. --base-path maps "/repo.git" to base/repo.git, and the last
  // argument limits serving to that folder.
  auto acceptor =
      Acceptor::Start({"git", "daemon", "--inetd", "--export-all", "--base-path=" + base, base},
                      base + "/daemon.log");
  if (!acceptor) return std::unexpected(acceptor.error());
  d->acceptor_ = std::move(*acceptor);
  return d;
}

// Defined here because deleting the Acceptor needs its full type, which only this source has.
Daemon::~Daemon() = default;

std::string Daemon::URL(const std::string& name) const {
  return "git://127.0.0.1:" + std::to_string(acceptor_->port()) + "/" + name;
}

// ---------------------------------------------------------------------------------------------
// Smart HTTP over TLS

struct HTTPSServer::Impl {
  std::vector<std::string> env;  // the process's, taken at the start
  std::string base;
  // Holds the request bodies, backend outputs and backend.log.
  std::string dir;
  HTTPSOptions options;
  std::unique_ptr<loopback::Server> server;
  // Numbers the requests, so that handlers running at the same time use different files.
  std::atomic<int> next{0};
  std::atomic<int> refused{0};

  void Serve(const loopback::Request& req, loopback::Conn& conn) {
    // Authentication is off only when both the name and the password are empty.
    if (!options.username.empty() || !options.password.empty()) {
      auto it = req.headers.find("authorization");
      // The whole header value is compared: for user "ann" and password "pw" it must be "Basic
      // YW5uOnB3".
      std::string want = "Basic " + base64::Encode(options.username + ":" + options.password);
      if (it == req.headers.end() || it->second != want) {
        // Git usually sends its first request without credentials and retries after the challenge,
        // so a client with the right password can add to this count too.
        ++refused;
        conn.Write(loopback::Response(401, "text/plain", "authentication required\n",
                                      {"WWW-Authenticate: Basic realm=\"git\""}));
        return;
      }
    }
    conn.Write(RunBackend(req));
  }

  // Runs git http-backend as a CGI program for one request.
  std::string RunBackend(const loopback::Request& req) {
    std::string n = std::to_string(next++);
    // Files instead of pipes: the backend can read its whole input and write its whole output
    // without anyone serving the other end, so neither side can block on a full pipe.
    const std::string body_file = dir + "/body" + n, out_file = dir + "/out" + n;
    if (!WriteText(body_file, req.body)) return loopback::Response(500, "text/plain", "body");
    // For "/repo.git/info/refs?service=git-upload-pack" PATH_INFO is "/repo.git/info/refs" and
    // QUERY_STRING the rest after the mark. Without a "?" this is npos, and substr(0, npos) takes
    // the whole target.
    size_t question = req.target.find('?');
    auto header = [&](const char* name) {
      auto it = req.headers.find(name);
      return it == req.headers.end() ? std::string() : it->second;
    };
    // The backend needs the content encoding to unpack bodies that git has gzipped, and
    // GIT_PROTOCOL to speak a newer protocol version. A non-empty REMOTE_USER also makes it accept
    // pushes by default.
    std::vector<std::string> cgi_env = env;
    cgi_env.insert(cgi_env.end(),
                   {
                       "GIT_PROJECT_ROOT=" + base,
                       "GIT_HTTP_EXPORT_ALL=1",
                       "REQUEST_METHOD=" + req.method,
                       "PATH_INFO=" + req.target.substr(0, question),
                       "QUERY_STRING=" +
                           (question == std::string::npos ? "" : req.target.substr(question + 1)),
                       "CONTENT_TYPE=" + header("content-type"),
                       "CONTENT_LENGTH=" + std::to_string(req.body.size()),
                       "HTTP_CONTENT_ENCODING=" + header("content-encoding"),
                       "GIT_PROTOCOL=" + header("git-protocol"),
                       "REMOTE_USER=" + options.username,
                       "REMOTE_ADDR=127.0.0.1",
                   });
    int in = ::open(body_file.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int log =
        ::open((dir + "/backend.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto pid = Spawn({"git", "http-backend"}, cgi_env, in, out, log);
    for (int fd : {in, out, log}) ::close(fd);
    if (!pid) return loopback::Response(500, "text/plain", pid.error().message());
    ::waitpid(*pid, nullptr, 0);
    // Read only after waitpid, when the output is complete.
    auto cgi = ReadText(out_file);
    std::filesystem::remove(body_file);
    std::filesystem::remove(out_file);
    if (!cgi) return loopback::Response(500, "text/plain", "no output");
    // CGI output: header lines, a blank line, the body; "Status:" sets the status line.
    size_t end = cgi->find("\r\n\r\n");
    // Length of the blank-line separator to skip before the body: 4 for CRLF line ends, 2 for bare
    // LF.
    size_t sep = 4;
    if (end == std::string::npos) {
      end = cgi->find("\n\n");
      sep = 2;
    }
    if (end == std::string::npos) return loopback::Response(500, "text/plain", *cgi);
    // A CGI program may leave out "Status:", which means success.
    std::string status = "200 OK", headers;
    std::istringstream lines(cgi->substr(0, end));
    for (std::string line; std::getline(lines, line);) {
      if (line.ends_with('\r')) line.pop_back();
      if (line.starts_with("Status:")) {
        // The search starts at index 7, just past the colon: "Status: 404 Not Found" gives "404
        // Not Found".
        status = line.substr(line.find_first_not_of(' ', 7));
      } else if (!line.empty()) {
        // Line ends are rebuilt as CRLF, whichever form the backend used.
        headers += line + "\r\n";
      }
    }
    std::string body = cgi->substr(end + sep);
    return "HTTP/1.1 " + status + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  }
};

errors::Result<std::unique_ptr<HTTPSServer>> HTTPSServer::Start(const std::string& base,
                                                                HTTPSOptions options) {
  // The certificate must name the host in the URL, or clients that verify it would refuse the
  // connection.
  auto pair =
      tls::GenerateX509KeyPair({.hosts = {"127.0.0.1", "localhost"}, .organization = "test"});
  if (!pair) return std::unexpected(pair.error());
  auto [cert, key] = tls::EncodeX509KeyPair(*pair);
  std::unique_ptr<HTTPSServer> s(new HTTPSServer());
  s->cert_pem_ = cert;
  s->impl_ = std::make_unique<Impl>();
  s->impl_->env = exec::Environ();
  s->impl_->base = base;
  s->impl_->options = std::move(options);
  auto dir = MakeTempDir(base, "https-");
  if (!dir) return std::unexpected(dir.error());
  s->impl_->dir = *dir;
  // The handler captures the Impl, whose heap address stays the same when the HTTPSServer pointer
  // is moved to the caller.
  Impl* impl = s->impl_.get();
  impl->server = std::make_unique<loopback::Server>(
      [impl](const loopback::Request& req, loopback::Conn& conn) { impl->Serve(req, conn); },
      loopback::ServerOptions{.tls_cert_pem = cert, .tls_key_pem = key});
  if (auto st = impl->server->Start(); !st) return std::unexpected(st.error());
  return s;
}

// Stops the server while the rest of Impl is still alive, since handlers use its options, paths
// and counters. The server is null when Start failed before creating it.
HTTPSServer::~HTTPSServer() {
  if (impl_ && impl_->server) impl_->server->Stop();
}

std::string HTTPSServer::URL(const std::string& name) const {
  return "https://" + impl_->server->address() + "/" + name;
}

int HTTPSServer::refused() const { return impl_->refused.load(); }

// ---------------------------------------------------------------------------------------------
// SSH

bool HaveSSHD() { return ::access("/usr/sbin/sshd", X_OK) == 0; }

errors::Result<std::unique_ptr<SSHServer>> SSHServer::Start(const std::string& parent) {
  if (!HaveSSHD()) return errors::Fail("sshd is not installed (openssh-server)");
  auto dir = MakeTempDir(parent, "sshd-");
  if (!dir) return std::unexpected(dir.error());
  // The folder is new, so ssh-keygen finds no old key and does not stop to ask about overwriting.
  // It writes the public half beside each key as ".pub".
  for (const char* key : {"host_key", "user_key"}) {
    auto out =
        exec::RunCommandExt({.program = "ssh-keygen",
                             .args = {"-q", "-t", "ed25519", "-N", "", "-f", *dir + "/" + key}},
                            {.timeout = std::chrono::seconds(30)});
    if (!out) return std::unexpected(out.error());
  }
  std::unique_ptr<SSHServer> s(new SSHServer());
  // An sshd without root rights can only log in the account it runs as, so that account's name
  // goes into the URL and AllowUsers.
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr) return errors::Fail("no user name for uid {}", ::geteuid());
  s->user_ = pw->pw_name;
  auto user_key = ReadText(*dir + "/user_key");
  auto user_pub = ReadText(*dir + "/user_key.pub");
  auto host_pub = ReadText(*dir + "/host_key.pub");
  if (!user_key || !user_pub || !host_pub) return errors::Fail("ssh-keygen wrote no keys");
  s->user_key_ = *user_key;
  // Cuts trailing spaces and newlines, so that KnownHostsLine can build a single line from it.
  s->host_public_key_ = host_pub->substr(0, host_pub->find_last_not_of(" \n") + 1);
  if (auto st = WriteText(*dir + "/authorized_keys", *user_pub); !st) {
    return std::unexpected(st.error());
  }
  const std::string config = *dir + "/sshd_config";
  // Only key logins are enabled, and prohibit-password still lets tests run as root log in that
  // way. With StrictModes on, sshd could reject authorized_keys because of the permissions of the
  // folders above it.
  auto st = WriteText(config, "HostKey " + *dir + "/host_key\n" + "AuthorizedKeysFile " + *dir +
                                  "/authorized_keys\n" + "AllowUsers " + s->user_ +
                                  "\n"
                                  "PermitRootLogin prohibit-password\n"
                                  "PubkeyAuthentication yes\n"
                                  "PasswordAuthentication no\n"
                                  "KbdInteractiveAuthentication no\n"
                                  "UsePAM no\n"
                                  "StrictModes no\n"
                                  "PidFile none\n"
                                  "LogLevel ERROR\n");
  if (!st) return std::unexpected(st.error());
  // sshd insists on its privilege separation folder, even in inetd mode.
  ::mkdir("/run/sshd", 0755);
  // -i serves one connection on standard input and output, and -e sends messages to standard
  // error, which Acceptor appends to sshd.log.
  auto acceptor = Acceptor::Start({"/usr/sbin/sshd", "-i", "-e", "-f", config}, *dir + "/sshd.log");
  if (!acceptor) return std::unexpected(acceptor.error());
  s->acceptor_ = std::move(*acceptor);
  return s;
}

SSHServer::~SSHServer() = default;

std::string SSHServer::URL(const std::string& path) const {
  // `path` must begin with "/", as none is added here: "/tmp/x/repo.git" follows the port
  // directly.
  return "ssh://" + user_ + "@127.0.0.1:" + std::to_string(acceptor_->port()) + path;
}

std::string SSHServer::KnownHostsLine() const {
  // "type base64 [comment]": the comment has no place in a known-hosts line.
  size_t type_end = host_public_key_.find(' ');
  // Cuts at the second space: "ssh-ed25519 AAAA me@host" becomes "ssh-ed25519 AAAA". Without a
  // comment, find returns npos and the whole key is kept.
  std::string key = host_public_key_.substr(0, host_public_key_.find(' ', type_end + 1));
  // OpenSSH looks up hosts on a port other than 22 in the "[host]:port" form.
  return "[127.0.0.1]:" + std::to_string(acceptor_->port()) + " " + key + "\n";
}

}  // namespace vuvedu::testgit
