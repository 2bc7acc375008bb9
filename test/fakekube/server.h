// A fake Kubernetes API server for tests, served over real HTTP or HTTPS on loopback.
//
// One line starts a cluster; the client talks to it exactly as to a real one:
//
//   fakekube::Server server;                       // plain HTTP, no authentication
//   auto client = kube::NewDynamicClient(server.RestConfig());
//   server.api().Create(pod);                      // seed objects directly
//
//   fakekube::Server tls({.tls = true});           // HTTPS with a fresh CA; the kubeconfig
//   std::string path = tls.KubeconfigPath();       // authenticates with a client certificate
//
// The server writes a kubeconfig for itself (context "fake", namespace "default") into a
// temporary directory removed with the server; kubectl can use it (`--kubeconfig`). Pod port
// forwards connect to 127.0.0.1 at the pod's port, or where `api().MapPort` says; pod exec runs
// `exec_handler` (default: "echo ARGS" prints its arguments, "cat" copies its input, anything
// else exits with code 127; with a terminal, the real program in a pseudo-terminal). All requests
// and streams end when the server is destroyed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/kube/config.h"
#include "platform/kube/dynamic.h"
#include "test/fakekube/api.h"

namespace vuvedu::fakekube {

struct ExecRequest {
  std::string ns;
  std::string pod;
  std::string container;
  std::vector<std::string> command;
  bool tty = false;
};

struct ExecResult {
  std::string out;
  std::string err;
  int exit_code = 0;
};

// Runs a command "in a pod": gets the request and all of its standard input.
using ExecHandler = std::function<ExecResult(const ExecRequest&, const std::string& input)>;

struct Options {
  bool tls = false;
  // When set, requests must carry "Authorization: Bearer <token>" (or a client certificate
  // of the server's CA under TLS, or the basic credentials below); others get 401. The tokens
  // of the service-account token secrets stored at the time of a request are accepted too.
  std::string token;
  std::string username;
  std::string password;
  // Exec with a terminal and standard input does not use it: the command runs for real, in a
  // pseudo-terminal, with input, output and window sizes relayed as they come; closing the
  // stream hangs the command up. A command not found in the process's PATH fails as a
  // container runtime reports it.
  ExecHandler exec_handler;
  // RestConfig() and Client() reach the Api inside the process, without a socket (the
  // in-process transport of platform/kube/in_process.h); the server still listens, and its
  // kubeconfig still names it, for kubectl and streams. Authentication is then not checked.
  bool in_process = false;
};

// Whether the tests of this process asked for in-process clients: the variable
// VUVEDU_FAKEKUBE_IN_PROCESS is "1". Fixtures that run their tests over both transports pass it
// as Options::in_process.
bool InProcessRequested();

// What the server does with what clients send (Server::SetReachability), for tests of a cluster
// that goes away under a client.
enum class Reachability {
  kAnswers,
  // Connections are taken (new ones too) and requests read, but nothing is answered: each
  // request waits until the reachability changes (then it is answered or dropped as that says) or
  // the server goes. Open watches and streams go on.
  kSilent,
  // For good: the port takes no connection any more (it stays held until the server goes, so no
  // one else takes it), every request read from now on is dropped without an answer, and open
  // watches end; a request in hand is answered first.
  kRefuses,
};

class Server {
 public:
  Server();
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  Api& api();
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string URL() const;
  int Port() const;
  // Client settings for this server (TLS: the CA and a client certificate; token or basic
  // credentials when required; with Options::in_process, the in-process transport).
  kube::RestConfig RestConfig() const;
  // A dynamic client for RestConfig().
  std::shared_ptr<kube::DynamicClient> Client() const;
  // The kubeconfig file the server wrote, and its text.
  std::string KubeconfigPath() const;
  std::string KubeconfigText() const;
  // PEM of the CA, and of the client certificate and key it issued (TLS only).
  std::string CAPem() const;
  std::string ClientCertPem() const;
  std::string ClientKeyPem() const;
  // The identity of the last authenticated request: "token", "basic:<user>", "cert:<CN>",
  // "serviceaccount:<namespace>:<account>" or "anonymous".
  std::string LastIdentity() const;
  // The value of a header on the last request ("" when absent); names are case-insensitive.
  std::string LastHeader(const std::string& name) const;

  // Changes what the server does with requests from now on (see Reachability).
  void SetReachability(Reachability reachability);
  // Calls `hook` with every request read from now on before it is answered, on the thread of
  // its connection and outside the Api's lock; a hook that changes the reachability changes it
  // for that request too (it is then dropped, or held), so that a test can choose the exact
  // request at which the cluster goes away:
  //
  //   server.OnRequest([&](const fakekube::Request& r) {
  //     if (r.path.ends_with("/applications")) server.SetReachability(Reachability::kRefuses);
  //   });
  void OnRequest(std::function<void(const Request&)> hook);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vuvedu::fakekube
