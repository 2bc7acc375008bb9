/*
 * Builds gRPC connections to the repository server and hands out clients over them. A client set
 * keeps its own copy of the settings and passes them to NewConnection for every client.
 * NewConnection turns them into message limits, a chain of interceptors and an optional TLS
 * configuration; the order in which the interceptors are appended decides which one wraps which.
 */
#include "reposerver/apiclient/clientset.h"

#include "util/grpc/dial.h"
#include "util/log/log.h"

namespace vuvedu::reposerver::apiclient {

int MaxGRPCMessageSize() {
  // The static is set on the first call, so a later change of the environment has no effect in
  // this process.
  static const int size = grpc::MaxMessageSizeFromEnv(100);
  return size;
}

grpc::RetryOptions RetryPolicy() { return grpc::ServiceRetryPolicy(); }

errors::Result<grpc::Connection> NewConnection(const std::string& address, int timeout_seconds,
                                               const TLSConfiguration& tls,
                                               const ExplainFailure& explain) {
  grpc::ConnectionOptions options;
  options.max_send_message_size = MaxGRPCMessageSize();
  options.max_receive_message_size = MaxGRPCMessageSize();
  if (explain) {
    // Appended first to wrap the retries, so explain sees the final failure rather than one per
    // attempt. The lambda copies explain because it outlives the reference passed to this
    // function.
    options.unary_interceptors.push_back(
        [explain](const grpc::CallInfo& call, const grpc::CallOptions& opts,
                  const std::string& request, const grpc::UnaryInvoker& next) {
          auto reply = next(call, opts, request);
          if (!reply) return errors::Result<std::string>(std::unexpected(explain(reply.error())));
          return reply;
        });
    options.stream_interceptors.push_back([explain](const grpc::CallInfo& call,
                                                    const grpc::CallOptions& opts,
                                                    const grpc::StreamOpener& next) {
      // Covers only the opening; an error met later while reading the stream does not pass through
      // explain here.
      auto stream = next(call, opts);
      if (!stream) {
        return errors::Result<std::unique_ptr<grpc::ClientStream>>(
            std::unexpected(explain(stream.error())));
      }
      return stream;
    });
  }
  options.unary_interceptors.push_back(grpc::RetryUnaryInterceptor(RetryPolicy()));
  // Placed inside the retry, so each attempt gets a fresh limit: with 5, a second attempt again
  // has 5 seconds. Zero or a negative value adds no limit, and streams get none either way.
  if (timeout_seconds > 0) {
    options.unary_interceptors.push_back(
        grpc::TimeoutUnaryInterceptor(std::chrono::seconds(timeout_seconds)));
  }
  options.stream_interceptors.push_back(grpc::RetryOnlyForServerStreamInterceptor(RetryPolicy()));
  // Stays empty when TLS is disabled. Without strict validation the certificates in tls are not
  // used at all, because the server's certificate is then accepted unchecked.
  std::optional<tls::ClientConfig> config;
  if (!tls.disable_tls) {
    config = tls::ClientConfig{.insecure_skip_verify = !tls.strict_validation};
    if (tls.strict_validation) config->roots = tls.certificates;
  }
  auto conn = grpc::NewClient(address, config, std::move(options));
  if (!conn) {
    log::Errorf("Unable to connect to repository service with address %s", address);
    return std::unexpected(conn.error());
  }
  return conn;
}

namespace {

class RepoServerClientset final : public Clientset {
 public:
  RepoServerClientset(std::string address, int timeout_seconds, TLSConfiguration tls,
                      ExplainFailure explain)
      : address_(std::move(address)),
        timeout_seconds_(timeout_seconds),
        tls_(std::move(tls)),
        explain_(std::move(explain)) {}

  errors::Result<std::pair<std::unique_ptr<io::Closer>, RepoServerServiceClient>>
  NewRepoServerClient() override {
    auto conn = NewConnection(address_, timeout_seconds_, tls_, explain_);
    if (!conn) {
      return std::unexpected(
          errors::Error::Wrap("failed to open a new connection to repo server", conn.error()));
    }
    return grpc::NewClosableClient(*conn);
  }

 private:
  std::string address_;
  int timeout_seconds_;
  TLSConfiguration tls_;
  ExplainFailure explain_;
};

}  // namespace

std::unique_ptr<Clientset> NewRepoServerClientset(std::string address, int timeout_seconds,
                                                  TLSConfiguration tls, ExplainFailure explain) {
  return std::make_unique<RepoServerClientset>(std::move(address), timeout_seconds, std::move(tls),
                                               std::move(explain));
}

// Returns a copy of the list, so the result stays valid after the request is gone.
std::vector<std::string> GetValuesFileSchemes(const ManifestRequest& request) {
  if (!request.helm_options) return {};
  return request.helm_options->values_file_schemes;
}

std::vector<std::string> GetValuesFileSchemes(const RepoServerAppDetailsQuery& query) {
  if (!query.helm_options) return {};
  return query.helm_options->values_file_schemes;
}

}  // namespace vuvedu::reposerver::apiclient
