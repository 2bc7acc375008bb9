/*
 * Gives tests a helm binary, a chart repository over plain HTTP with basic authentication, and an
 * OCI registry over TLS. UseHelm should run before charts are added or pushed, since those steps
 * start helm by name from PATH. ChartRepo serves packaged files from a folder through a loopback
 * server. Registry writes a certificate, a password file and a configuration into its folder, runs
 * docker-registry on them as a child process, and takes pushes once Start has succeeded.
 */
#include "test/helmfixture/helmfixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "test/env/child_process.h"
#include "test/env/ports.h"
#include "util/base64/base64.h"
#include "util/exec/exec.h"


namespace vuvedu::helmfixture {
namespace {

namespace fs = std::filesystem;

// Empty PATH entries, which a shell would take for the current folder, are skipped.
bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string ToolsDir() {
  // The first variable that is set and not empty wins; without HOME too, the result is
  // /root/.cache/vuvedu-tools.
  if (const char* dir = std::getenv("VUVEDU_TOOLS_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache != '\0') {
    return std::string(cache) + "/vuvedu-tools";
  }
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/root") + "/.cache/vuvedu-tools";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs a program to its end; its output, or nullopt (with the reason in `why`) on failure.
std::optional<std::string> RunTool(exec::Cmd cmd, std::string* why) {
  auto out =
      exec::RunCommandExt(cmd, {.timeout = std::chrono::seconds(120), .include_stderr = true});
  if (!out) {
    if (why != nullptr) *why = out.error().message();
    return std::nullopt;
  }
  return *out;
}

bool Accepts(uint32_t ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = ip;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

struct HostAddress {
  std::string name;
  uint32_t ip = 0;  // network order
  std::string dotted;
};

// This machine's own name and the IPv4 address it resolves to. helm talks plain HTTP to
// registries it takes for local by their name ("localhost", loopback addresses), so the TLS
// registry is reached by the machine's name: on one machine that resolves to a loopback
// address, on another (a container) to the address of its own interface.
std::optional<HostAddress> MachineHostAddress() {
  char name[256] = {0};
  // The last byte of `name` stays zero, since gethostname may leave a cut name without its end
  // mark.
  if (::gethostname(name, sizeof name - 1) != 0 || std::string_view(name) == "localhost") {
    return std::nullopt;
  }
  addrinfo hints{};
  // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return std::nullopt;
  std::optional<HostAddress> result;
  if (found != nullptr) {
    auto* in = reinterpret_cast<sockaddr_in*>(found->ai_addr);
    char text[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    result = HostAddress{.name = name, .ip = in->sin_addr.s_addr, .dotted = text};
  }
  ::freeaddrinfo(found);
  return result;
}

}  // namespace

// Returns nothing when helm can be run, else the reason. The search happens once per process and
// its answer is kept, so installing helm later changes nothing. A helm from the tools folder is
// made visible by putting that folder in front of PATH for the whole process.
std::optional<std::string> UseHelm() {
  static std::once_flag once;
  static std::optional<std::string> reason;
  std::call_once(once, [] {
    if (OnPath("helm")) return;
    const std::string dir = ToolsDir() + "/helm-3.17";
    if (::access((dir + "/helm").c_str(), X_OK) != 0) {
      reason = "helm is not on PATH nor in " + dir + " (scripts/setup fetches it)";
      return;
    }
    const char* path = std::getenv("PATH");
    std::string value = dir + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    ::setenv("PATH", value.c_str(), 1);
  });
  return reason;
}

// A failure is recorded as a gtest expectation and gives an empty string, so the calling test goes
// on.
std::string RunHelm(const std::vector<std::string>& args, const std::string& dir,
                    const std::string& home) {
  exec::Cmd cmd{.program = "helm", .args = args, .dir = dir};
  cmd.env = exec::Environ();
  // Each folder is named after its variable, under `home`, which keeps helm's cache, settings and
  // data apart from the user's own.
  for (const char* var : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
    cmd.env->push_back(std::string(var) + "=" + home + "/" + var);
  }
  std::string why;
  auto out = RunTool(cmd, &why);
  EXPECT_TRUE(out.has_value()) << why;
  return out.value_or("");
}

// Held by a shared_ptr in both ChartRepo and the handler. root and auth are set before the server
// starts and then just read, so mu guards the counter alone.
struct ChartRepo::State {
  std::string root;
  std::string auth;  // the expected Authorization header
  mutable std::mutex mu;
  int unauthorized = 0;
};

ChartRepo::ChartRepo(std::string username, std::string password)
    : state_(std::make_shared<State>()) {
  state_->root = dir_.Mkdir("repo");
  // For "user" and "pass" this is "Basic dXNlcjpwYXNz"; the handler compares the whole string.
  state_->auth = "Basic " + base64::Encode(username + ":" + password);
  server_ = std::make_unique<loopback::Server>(
      [state = state_](const loopback::Request& req, loopback::Conn& conn) {
        auto auth = req.headers.find("authorization");
        if (auth == req.headers.end() || auth->second != state->auth) {
          std::lock_guard lock(state->mu);
          ++state->unauthorized;
          conn.Write(loopback::Response(401, "text/plain", "unauthorized",
                                        {"WWW-Authenticate: Basic realm=\"charts\""}));
          return;
        }
        std::string name = req.target.substr(0, req.target.find('?'));
        // Two dots anywhere are refused, so a file whose name contains them can't be served
        // either.
        if (name.find("..") != std::string::npos || name == "/") {
          conn.Write(loopback::Response(404, "text/plain", "not found"));
          return;
        }
        const std::string path = state->root + name;
        if (::access(path.c_str(), R_OK) != 0) {
          conn.Write(loopback::Response(404, "text/plain", "not found"));
          return;
        }
        conn.Write(loopback::Response(200, "application/octet-stream", ReadFile(path)));
      });
  EXPECT_TRUE(server_->Start().has_value());
}

ChartRepo::~ChartRepo() { server_->Stop(); }

std::string ChartRepo::url() const { return "http://" + server_->address(); }

int ChartRepo::unauthorized() const {
  std::lock_guard lock(state_->mu);
  return state_->unauthorized;
}

// Rebuilds the index over the packages in the root, so charts added earlier stay listed. The index
// holds full URLs, so the server must have its port by now.
void ChartRepo::AddChart(const std::string& chart_dir) {
  const std::string home = dir_.Mkdir("home");
  RunHelm({"package", chart_dir, "--destination", state_->root}, dir_.root(), home);
  RunHelm({"repo", "index", state_->root, "--url", url()}, dir_.root(), home);
}

Registry::Registry(std::string username, std::string password)
    : username_(std::move(username)), password_(std::move(password)) {}

Registry::~Registry() {
  // The check matters: kill with -1 would signal every process it may reach. Waiting afterwards
  // keeps the dead child from staying as a zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::optional<std::string> Registry::Start() {
  if (!OnPath("docker-registry")) return "docker-registry is not installed (scripts/setup)";
  if (!OnPath("openssl")) return "openssl is not installed";
  if (!OnPath("htpasswd")) return "htpasswd is not installed (apache2-utils)";
  auto host = MachineHostAddress();
  // A port of 0 is taken to mean that no server can listen on the address.
  if (!host || testenv::PortForAServer(host->ip) == 0) {
    return "this machine's name does not resolve to an address of its own (helm talks plain "
           "HTTP to 127.0.0.1 and localhost, so the registry is reached by that name)";
  }
  const std::string& name = host->name;
  std::string why;
  // The key has no passphrase, so the registry can start unattended. Name and address both go into
  // subjectAltName, where TLS clients look for them.
  if (!RunTool(
          {.program = "openssl",
           .args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=" + name, "-addext", "subjectAltName=DNS:" + name + ",IP:" + host->dotted,
                    "-keyout", dir_.Path("key.pem"), "-out", dir_.Path("cert.pem")}},
          &why)) {
    return "openssl: " + why;
  }
  // -B picks bcrypt, the one hash the registry's htpasswd login accepts.
  if (!RunTool(
          {.program = "htpasswd", .args = {"-Bbc", dir_.Path("htpasswd"), username_, password_}},
          &why)) {
    return "htpasswd: " + why;
  }
  // A port can be taken between being picked and being bound by the registry, so each try picks
  // again and rewrites host_ and the configuration.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int port = testenv::PortForAServer(host->ip);
    host_ = name + ":" + std::to_string(port);
    dir_.Write("config.yml",
               "version: 0.1\n"
               "log:\n  level: error\n"
               "storage:\n  filesystem:\n    rootdirectory: " +
                   dir_.Path("data") +
                   "\n"
                   "http:\n  addr: " +
                   host->dotted + ":" + std::to_string(port) + "\n  tls:\n    certificate: " +
                   dir_.Path("cert.pem") + "\n    key: " + dir_.Path("key.pem") +
                   "\n"
                   "auth:\n  htpasswd:\n    realm: registry\n    path: " +
                   dir_.Path("htpasswd") + "\n");
    // Appending keeps the output of earlier tries for the error message at the end.
    const int log = ::open(dir_.Path("registry.log").c_str(),
                           O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    auto pid = testenv::SpawnChild(
        {.argv = {"docker-registry", "serve", dir_.Path("config.yml")}, .out = log, .err = log});
    if (log >= 0) ::close(log);
    if (!pid) return "cannot start docker-registry";
    pid_ = *pid;
    // Up to a minute: a busy machine starts it slowly.
    for (int i = 0; i < 1200; ++i) {
      if (Accepts(host->ip, port)) return std::nullopt;
      int status = 0;
      // A match means the child has exited and been reaped. Clearing pid_ keeps the cleanup below
      // and the destructor from signalling a number the system may have reused.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;  // most likely the port was taken meanwhile: another one
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Still positive when 1200 waits of 50 ms passed without a connection: the stuck child goes
    // before the next try.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  return "docker-registry did not start: " + ReadFile(dir_.Path("registry.log"));
}

void Registry::Push(const std::string& chart_dir, const std::string& repo_path) {
  // The login and the pushes share this home, since helm keeps the registry login in its
  // configuration folder.
  const std::string home = dir_.Mkdir("home");
  const std::string out = dir_.Mkdir("packaged");
  RunHelm({"package", chart_dir, "--destination", out}, dir_.root(), home);
  exec::Cmd login{.program = "helm",
                  .args = {"registry", "login", host_, "--username", username_, "--password-stdin",
                           "--ca-file", ca_file()},
                  .dir = dir_.root()};
  // Passed on standard input, the password stays out of helm's argument list.
  login.stdin_data = password_;
  login.env = exec::Environ();
  for (const char* var : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
    login.env->push_back(std::string(var) + "=" + home + "/" + var);
  }
  std::string why;
  ASSERT_TRUE(RunTool(login, &why)) << why;
  for (const auto& entry : fs::directory_iterator(out)) {
    RunHelm(
        {"push", entry.path().string(), "oci://" + host_ + "/" + repo_path, "--ca-file", ca_file()},
        dir_.root(), home);
  }
}

}  // namespace vuvedu::helmfixture
