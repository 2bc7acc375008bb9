// The real helm and the peers it talks to, for tests.
//
//   if (auto why = helmfixture::UseHelm()) GTEST_SKIP() << *why;   // puts helm on PATH
//   helmfixture::ChartRepo repo("user", "pa ss");                   // basic auth, loopback
//   repo.AddChart(chart_dir);                                       // helm package + index
//   helmfixture::Registry registry("user", "pw");                   // docker-registry, TLS
//   if (auto why = registry.Start()) GTEST_SKIP() << *why;
//
// helm comes from PATH or from the folder scripts/setup unpacks it into. Every peer listens
// on a loopback port of its own and keeps its files in a folder of its own.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "test/env/temp_dir.h"
#include "test/loopback/server.h"

namespace vuvedu::helmfixture {

// Makes `helm` runnable by name (PATH of this process); the reason when it cannot be found.
std::optional<std::string> UseHelm();

// Runs helm with `args` in `dir` (with a private home under `home`) and returns its output;
// fails the test on error.
std::string RunHelm(const std::vector<std::string>& args, const std::string& dir,
                    const std::string& home);

// A chart repository: a static HTTP server on loopback with basic authentication.
class ChartRepo {
 public:
  ChartRepo(std::string username, std::string password);
  ~ChartRepo();
  // "http://127.0.0.1:<port>".
  std::string url() const;
  // Packages the chart folder into the repository and rebuilds its index.
  void AddChart(const std::string& chart_dir);
  // Number of requests that came with wrong or missing credentials.
  int unauthorized() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  testenv::TempDir dir_;
  std::unique_ptr<loopback::Server> server_;
};

// An OCI registry: Debian's docker-registry on a loopback port over TLS (a self-signed
// certificate) with basic authentication.
class Registry {
 public:
  Registry(std::string username, std::string password);
  ~Registry();
  // Starts the registry; the reason when it cannot run here.
  std::optional<std::string> Start();
  // "<name>:<port>": a name of this machine that resolves to 127.0.0.1 (helm would talk plain
  // HTTP to 127.0.0.1 itself).
  std::string host() const { return host_; }
  // The CA file that verifies the registry.
  std::string ca_file() const { return dir_.Path("cert.pem"); }
  // Packages `chart_dir` and pushes it to oci://<host>/<repo_path>.
  void Push(const std::string& chart_dir, const std::string& repo_path);

 private:
  std::string username_, password_;
  testenv::TempDir dir_;
  std::string host_;
  pid_t pid_ = -1;
};

}  // namespace vuvedu::helmfixture
