// How commands obtain their API client, with core mode in front of it.
//
//   auto client = headless::NewClientOrDie(*opts, cmd);   // ends the program on failure
//   auto apps = client->NewApplicationClientOrDie();
//
// Core mode (the `core` option, or a local context whose server entry is marked core) runs the
// whole API server (server/server.h) inside this process, so that every command works against
// a cluster with no API server deployed. A command's first client in core mode starts the
// server, on a free loopback port, with authentication, TLS and RBAC enforcement off, and
// points the options at it over plaintext gRPC; its later clients use the same server. The server
// reads and writes the service's resources through the kubeconfig's current context; the cluster's
// Redis (the application state cache) and repository server are reached through port forwards
// opened on first use, under the kube context of the command's `context` flag. Session state lives
// in an in-memory Redis of the process's own.
//
// Because that server runs with authentication off and the user's cluster credentials behind
// it, it listens on the loopback address only and answers only callers that present the
// process's random access token (ClientOptions::core_access_token, which the API client sends
// with every call); its metrics port likewise. The in-memory Redis takes loopback connections
// only, bounds a request's size and requires a password (the cluster's Redis password when one
// is found, else a random one).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apiclient/apiclient.h"
#include "pkg/apiclient/client_options.h"
#include "platform/cli/command.h"
#include "platform/kube/dynamic.h"
#include "reposerver/apiclient/clientset.h"
#include "util/cache/cache.h"
#include "util/cache/redis.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::cli {
class DeferredClientConfig;
}
namespace vuvedu::platform::redis {
struct Options;
}
namespace vuvedu::server {
class VuveDUServer;
}

namespace vuvedu::headless {

namespace cli = ::vuvedu::platform::cli;

// What the calls to an in-process server fail with once a settings change stopped it for a
// restart: nothing starts it again in this run (ClientOptions::core_server_end).
inline constexpr std::string_view kServerStoppedMessage =
    "the in-process API server stopped after a settings change that needs a restart, and "
    "nothing starts it again in this run: run the command again";

// Whether core mode is asked for: the `core` option, else the `core` switch of the server entry
// of the local context named by the options' `context` (the current one when empty). No local
// configuration file means no. Errors: "error reading local config: %w", "error resolving
// context: %w".
errors::Result<bool> CoreModeRequested(const apiclient::ClientOptions& opts);

// Starts the in-process API server when core mode applies (see the file comment for what it
// runs) and returns a function that shuts it down; changes nothing and returns an empty
// function when core mode does not apply. `port` (absent or 0: a free port, found by listening
// on "<address>:0" once), `address` (absent: "localhost"), `client_config` and
// `browser_access` are for the dashboard. With `client_config` the server and its port
// forwards use that connection (every connection flag of the command). `browser_access` lets
// the server also take the access token from the cookie a browser gets by a first visit to a
// URL carrying it (server::VuveDUServerOpts::access_token_cookie). On success the
// options' `server_addr` is "<address>:<port>", `plain_text` is set and `core_access_token`
// holds the server's token. Each step's failure comes back wrapped ("failed to listen on %q:
// %w", "error creating client config: %w", "error creating app clientset: %w", "error getting
// namespace: %w", "failed to start the in-memory Redis server: %w", "failed to listen: %w");
// after five failed probes (one second apart) "all retries failed: %w", with the server left
// running. Without `client_config` the server's clients and the forwards use the kube context
// `kube_context` (empty: the kubeconfig's current one; an unknown one fails with `context "x"
// does not exist`), with the client rate of the tunables (VUVEDU_K8S_CLIENT_QPS and _BURST).
//
// Every wait of the start on the cluster ends at `start_limit` (absent: unanswered::Limit(), the
// bound of every wait that nothing answers) and names the cluster's address and what it waited
// for (unanswered::GaveUp), after saying so on standard error once it has waited a few seconds
// (unanswered::WaitingLine):
// - the first request, the look-up of the Redis password, ends the start (status 20) when the
//   cluster does not answer it within the bound or the silence after which one request fails
//   (the connection's, 30 s by default); any other failure of it is only logged;
// - building the server waits at most the bound for the settings caches and fails at once when
//   the cluster refuses the connection (server::VuveDUServerOpts::settings_sync_limit); a failed
//   build ends the process with status 20, and a namespace without the service's settings says
//   which namespace and kube context were read and how to name another;
// - the wait for the project and cluster caches ends the process with status 1 ("Timed out
//   waiting for project cache to sync: %w") at the bound, at the end of `ctx`, or at once when
//   their list fails for good (kube::IsFinalListFailure).
// Unless `browser_access` is set, the server's waits that nothing may answer while its calls
// carry no deadline end after unanswered::Limit() with a line on standard error once they have
// waited a few seconds (server::VuveDUServerOpts::unanswered_wait_limit): a refresh waits for
// the cluster's controller, which core mode cannot tell is running, and a read of the
// applications or application sets for their cache's first list. A request the cluster sends
// nothing for fails after that limit when it is below the connection's silence limit. The
// options' `core_server_end` makes the calls fail with kServerStoppedMessage once a settings
// change stops the server for a restart; everything the server started ends with its run.
// From the start on the process logs at error level (at the level the user named with
// `keep_log_level`), but warnings about what the user gave still show (log::InputWarn); unless
// `browser_access` is set, the server's per-call line ("finished call") is logged at info level
// at most, since the command prints the error of every call that fails itself.
errors::Result<std::function<void()>> MaybeStartLocalServer(
    const context::Context& ctx, apiclient::ClientOptions& opts, std::string_view kube_context,
    const int* port = nullptr, const std::string* address = nullptr,
    std::shared_ptr<::vuvedu::cli::DeferredClientConfig> client_config = nullptr,
    std::optional<std::chrono::nanoseconds> start_limit = std::nullopt, bool browser_access = false,
    bool keep_log_level = false);

// The connection settings of core mode's clients: those of `client_config`, which is made when
// absent (the kube context `kube_context` of the kubeconfig, the current one when empty), with
// the client rate of the tunables (VUVEDU_K8S_CLIENT_QPS, default 50, and
// VUVEDU_K8S_CLIENT_BURST, default twice that) in place of the library's, and a request that
// the cluster sends nothing for failing after unanswered::Limit() when that is shorter than the
// connection's own silence limit. Errors: `context "x" does not exist` and the kubeconfig's own.
errors::Result<kube::RestConfig> CoreRestConfig(
    std::shared_ptr<::vuvedu::cli::DeferredClientConfig>& client_config,
    std::string_view kube_context);

// One probe of the server the options point at: a client, its version-service connection and
// one Version call under `ctx`. Errors: "failed to create API client: %w", "failed to create
// version client: %w", "failed to get version: %w".
errors::Status TestAPI(const context::Context& ctx, const apiclient::ClientOptions& opts);

// The only way commands obtain an API client: MaybeStartLocalServer with the command's context,
// the kube context of its `context` flag (when given on the command line) or else of the global
// `kube-context` flag, and the start bounded by its `request-timeout` flag (when given and not 0)
// or else unanswered::Limit(); then apiclient::NewClient with the Kubernetes
// port forward of util/kube (used by --port-forward); a log level that the user named (the
// `loglevel` flag, on the command line or in VUVEDU_OPTS) is kept. In core mode a server that an
// earlier call started for the same kube context, and that still runs, serves the new client
// instead: a command starts one server, however many clients it makes. Either failure is logged at
// fatal level and ends the program with status 1. A server started here runs until the process
// ends; in core mode SIGINT and SIGTERM end the command (util/cli/interrupt.h: status 130 or 143)
// besides stopping the server.
std::shared_ptr<apiclient::Client> NewClientOrDie(apiclient::ClientOptions& opts,
                                                  const cli::Command& cmd);

// The servers MaybeStartLocalServer started in this process, the first one first; they run
// until the process ends, or until a stop or a settings change that needs a restart ends them.
std::vector<std::shared_ptr<server::VuveDUServer>> LocalServers();

// Where the calls of `client` are answered, for messages: "the cluster at <its API server>" for
// a client of a server started here (it reads that cluster), else "the API server at
// <address>".
std::string ServerDescription(const apiclient::Client& client);

// For a client of a server started here, a probe of the cluster that server reads: GET
// /version with the server's own connection, its error when there is no answer. Empty for other
// servers. Lets a command tell whether the cluster still answers without asking through the
// server, whose log would show every failed call.
std::function<errors::Status(const context::Context&)> ClusterProbe(
    const apiclient::Client& client);

// Reads the cluster's Redis password (the "auth" entry of the secret "vuvedu-redis" in `ns`)
// into `options`. Errors: "failed to get secret %s/%s: %w", "secret %s/%s does not contain key
// %s".
errors::Status SetOptionalRedisPasswordFromKubeConfig(const context::Context& ctx,
                                                      kube::DynamicClient& client,
                                                      const std::string& ns,
                                                      platform::redis::Options& options);

// Opens a forward to `target_port` of the first ready pod matching one of `selectors` in `ns`
// under the kube context `kube_context` (empty: the current one); returns the local port.
using PortForwardFunc = std::function<errors::Result<int>(
    int target_port, const std::string& ns, const std::string& kube_context,
    const std::vector<std::string>& selectors)>;

// The real port forward of util/kube.
PortForwardFunc DefaultPortForward();

// A port forward through the connection `client_config` describes: the kubeconfig, context,
// cluster, user, server, credentials and TLS settings of a command's connection flags, all of
// them, not the context alone. The kube context argument of the call is not used; an empty
// namespace is the configuration's own. Each call resolves the configuration (its errors come
// back unchanged) and opens one forward for the rest of the process.
PortForwardFunc ConfigPortForward(
    std::shared_ptr<::vuvedu::cli::DeferredClientConfig> client_config);

// A cache client that reaches the cluster's Redis through a port forward opened by its first
// operation; concurrent first operations wait for it. A failure to open the forward is stored
// and returned by every operation from then on: there is no second attempt. An operation that
// gets no reply of Redis (platform::redis::ErrNoReply: the forward or Redis behind it is gone,
// or no reply came within unanswered::Limit()) fails with "the cache at <local address> (the
// Redis of namespace %q, through a port forward over <cluster>) does not answer: %w".
class ForwardCacheClient : public ::vuvedu::cache::CacheClient {
 public:
  struct Options {
    std::string ns;
    std::string kube_context;
    ::vuvedu::cache::RedisCompressionType compression =
        ::vuvedu::cache::RedisCompressionType::kGZip;
    // Name labels of the Redis HA proxy pods and of the Redis pods, tried in that order.
    std::string redis_ha_proxy_name;
    std::string redis_name;
    std::string redis_password;
    // Where the forward goes, for messages: "the cluster at <its API server>".
    std::string cluster = "the cluster";
    PortForwardFunc port_forward = DefaultPortForward();
  };
  explicit ForwardCacheClient(Options options) : o_(std::move(options)) {}

  errors::Status Delete(const std::string& key) override;
  errors::Status Get(const std::string& key, const ::vuvedu::cache::Target& target) override;
  errors::Status NotifyUpdated(const std::string& key) override;
  errors::Status OnUpdated(const context::Context& ctx, const std::string& key,
                           const std::function<errors::Status()>& callback) override;
  errors::Status Rename(const std::string& old_key, const std::string& new_key,
                        ::vuvedu::cache::Duration expiration) override;
  errors::Status Set(const ::vuvedu::cache::Item& item) override;
  std::vector<errors::Status> GetMany(const std::vector<std::string>& keys,
                                      const std::vector<::vuvedu::cache::Target>& targets) override;

 private:
  errors::Status DoLazy();
  // The error of an operation, said as one of the cache when Redis did not reply.
  errors::Status Explained(errors::Status status) const;

  Options o_;
  std::once_flag init_;
  std::shared_ptr<::vuvedu::cache::CacheClient> client_;
  std::string address_;
  std::optional<errors::Error> err_;
};

// A repository-server client set that reaches the cluster's repository server through a port
// forward opened by its first use; a failure is stored for good, as above. The repository
// server's name label comes from the first service labelled
// "app.kubernetes.io/component=repo-server" in the namespace, else `repo_server_name`. A call
// that fails while the cluster leaves the forward's connections unanswered
// (util::kube::ForwardUnanswered) fails with what that is: "gave up waiting for the repository
// server: the cluster at <its API server> has not answered for <how long>: <the forward's
// failure>" (unanswered::GaveUp), without the gRPC code of the call's own failure, which would
// have the caller try again against the same silent cluster.
class ForwardRepoClientset : public reposerver::apiclient::Clientset {
 public:
  struct Options {
    std::string ns;
    std::string kube_context;
    std::string repo_server_name;
    // The server's own client, for finding the repository server's service.
    std::shared_ptr<kube::DynamicClient> kube_clientset;
    PortForwardFunc port_forward = DefaultPortForward();
  };
  explicit ForwardRepoClientset(Options options) : o_(std::move(options)) {}

  errors::Result<
      std::pair<std::unique_ptr<io::Closer>, reposerver::apiclient::RepoServerServiceClient>>
  NewRepoServerClient() override;

 private:
  Options o_;
  std::once_flag init_;
  std::unique_ptr<reposerver::apiclient::Clientset> repo_clientset_;
  std::optional<errors::Error> err_;
};

}  // namespace vuvedu::headless
