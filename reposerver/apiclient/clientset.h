// Clients of the repository server. A client set remembers where the server is and opens a new
// connection for every client it hands out; the caller closes it.
//
//   auto set = apiclient::NewRepoServerClientset("repo-server:8081", 60, {.disable_tls = true});
//   auto client = set->NewRepoServerClient();
//   if (!client) return errors::Fail(client.error());
//   auto& [closer, repo] = *client;
//   auto resp = repo.Call(ctx, apiclient::kResolveRevision, request);
//   io::Close(*closer);
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "reposerver/apiclient/repository.h"
#include "util/errors/errors.h"
#include "util/grpc/client.h"
#include "util/grpc/retry.h"
#include "util/grpc/service_client.h"
#include "util/io/io.h"
#include "util/tls/tls.h"

namespace vuvedu::reposerver::apiclient {

// Transport security towards the repository server.
struct TLSConfiguration {
  bool disable_tls = false;
  // Verify the server's certificate against `certificates`; otherwise accept any.
  bool strict_validation = false;
  tls::CertPool certificates;
};

// A client of the repository server's service ("repository.RepoServerService").
using RepoServerServiceClient = grpc::ServiceClient;

class Clientset {
 public:
  virtual ~Clientset() = default;
  // A closer for a new connection and a client over it, or "failed to open a new connection
  // to repo server: %w".
  virtual errors::Result<std::pair<std::unique_ptr<io::Closer>, RepoServerServiceClient>>
  NewRepoServerClient() = 0;
};

// The largest message sent or received: VUVEDU_GRPC_MAX_SIZE_MB (default 100) mebibytes, read
// once.
int MaxGRPCMessageSize();

// The retry policy of repository-server calls: 3 attempts, 1 s apart, on Unavailable and
// ResourceExhausted.
grpc::RetryOptions RetryPolicy();

// Words the failure of a call anew before its caller sees it, for an address whose own story
// explains the call's (a port forward over a cluster that does not answer, say); it returns the
// failure as it is when it has nothing to add.
using ExplainFailure = std::function<errors::Error(const errors::Error& failure)>;

// A client set for `address`; `timeout_seconds` above 0 bounds each call attempt. With
// `explain`, the failure of every unary call, and of opening every stream, after its retries
// passes through it.
std::unique_ptr<Clientset> NewRepoServerClientset(std::string address, int timeout_seconds,
                                                  TLSConfiguration tls,
                                                  ExplainFailure explain = nullptr);

// Makes the connection of a client set: retries and time-outs as interceptors, message limits,
// and TLS as configured, and `explain` (optional) around them all. The channel connects on its
// first call. A failure is logged as "Unable to connect to repository service with address %s"
// and returned.
errors::Result<grpc::Connection> NewConnection(const std::string& address, int timeout_seconds,
                                               const TLSConfiguration& tls,
                                               const ExplainFailure& explain = nullptr);

// The URL schemes allowed for Helm value files: the request's Helm options' list, empty without
// Helm options.
std::vector<std::string> GetValuesFileSchemes(const ManifestRequest& request);
std::vector<std::string> GetValuesFileSchemes(const RepoServerAppDetailsQuery& query);

}  // namespace vuvedu::reposerver::apiclient
