// The Kubernetes connection flags (kubeconfig path and the usual overrides) and the client
// configuration they describe, resolved when first used.
//
//   auto kube_config = cli::AddKubectlFlagsToCmd(*command);
//   ...  // after parsing, in the handler:
//   auto rest = kube_config->ClientConfig();
//   auto ns = kube_config->Namespace();
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/kube/config.h"
#include "util/errors/errors.h"

namespace vuvedu::platform::cli {
class Command;
class FlagSet;
}  // namespace vuvedu::platform::cli

namespace vuvedu::cli {

// The values the connection flags are bound to.
struct KubectlFlagValues {
  std::string kubeconfig;
  kube::ConfigOverrides overrides;
  bool insecure_skip_tls_verify = false;  // true overrides the kubeconfig
  bool disable_compression = false;
  std::string request_timeout = "0";
};

// Declares on `flags`, bound to a new record that is returned: `kubeconfig` ("Path to a kube
// config. Only required if out-of-cluster"), `client-certificate`, `client-key`, `token`, `as`,
// `as-uid`, `as-group` (repeatable), `username`, `password`, `server`,
// `certificate-authority`, `insecure-skip-tls-verify`, `tls-server-name`, `proxy-url`,
// `disable-compression`, `cluster`, `user`, `namespace` (short `n`), `context` and
// `request-timeout` (default "0"). Callers that must not take `server` copy the flags they
// want from a scratch set.
std::shared_ptr<KubectlFlagValues> BindKubectlFlags(platform::cli::FlagSet& flags);

// A client configuration resolved from the flags' values when first used: the file given by
// `kubeconfig`, else the standard search (KUBECONFIG, ~/.kube/config), the overrides applied,
// the in-cluster configuration when no kubeconfig exists.
class DeferredClientConfig {
 public:
  explicit DeferredClientConfig(std::shared_ptr<const KubectlFlagValues> values)
      : values_(std::move(values)) {}

  // The connection settings. Fails when the kubeconfig cannot be loaded or the
  // `request-timeout` value is not "0", a whole number of seconds or a duration.
  errors::Result<kube::RestConfig> ClientConfig() const;
  // The namespace: the flag's, else the context's, else "default"; `explicitly_set` tells
  // whether the flag or the context named it.
  errors::Result<std::string> Namespace(bool* explicitly_set = nullptr) const;
  // The merged kubeconfig as read.
  errors::Result<kube::KubeConfig> RawConfig() const;

 private:
  errors::Result<kube::ClientConfig> Loader() const;

  std::shared_ptr<const KubectlFlagValues> values_;
};

// The value of `request-timeout`: "0" (none), a whole number of seconds, or a duration text
// ("1m30s"). Fails with kubectl's "Invalid timeout value. ..." otherwise.
errors::Result<std::chrono::nanoseconds> ParseRequestTimeout(const std::string& text);

// BindKubectlFlags on `flags`; returns the configuration they describe.
std::shared_ptr<DeferredClientConfig> AddKubectlFlagsToSet(platform::cli::FlagSet& flags);

// The same on the command's persistent flags.
std::shared_ptr<DeferredClientConfig> AddKubectlFlagsToCmd(platform::cli::Command& command);

}  // namespace vuvedu::cli
