/*
 * Declares the connection flags on a flag set and turns what they hold into Kubernetes client
 * settings on demand. Parsing writes into one shared record, and DeferredClientConfig holds that
 * same record and reads it again at each call. Its public methods go through Loader, which builds
 * fresh loading rules and overrides and caches nothing, so a later parse shows up in the next
 * call. Calls made before parsing see only the defaults.
 */
#include "util/cli/kubectl_flags.h"

#include <charconv>

#include "platform/cli/command.h"
#include "platform/cli/flag.h"
#include "util/duration/duration.h"

namespace vuvedu::cli {

// Tries a bare integer first and duration text second: "5" gives 5 seconds, while "1m30s" stops
// the integer parser at the "m" and goes on to ParseDuration. Empty text counts as "0".
errors::Result<std::chrono::nanoseconds> ParseRequestTimeout(const std::string& text) {
  if (text.empty() || text == "0") return std::chrono::nanoseconds(0);
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be consumed, or "5m" would pass as 5 seconds. Negative numbers and those
  // too large for int64_t also fall through to the duration parser.
  if (ec == std::errc() && end == text.data() + text.size() && seconds >= 0) {
    return std::chrono::seconds(seconds);
  }
  auto d = duration::ParseDuration(text);
  // A negative duration such as "-1s" is refused with the same message as unreadable text;
  // ParseDuration's own error is dropped.
  if (!d || d->count() < 0) {
    return errors::Fail(
        "Invalid timeout value. Timeout must be a single integer in seconds, or an integer "
        "followed by a corresponding time unit (e.g. 1s | 2m | 3h)");
  }
  return *d;
}

// The flags are given the addresses of fields in one heap record, so that record must stay alive
// for as long as the flags can be parsed.
std::shared_ptr<KubectlFlagValues> BindKubectlFlags(platform::cli::FlagSet& flags) {
  auto v = std::make_shared<KubectlFlagValues>();
  auto& o = v->overrides;
  flags.StringVar(&v->kubeconfig, "kubeconfig", "",
                  "Path to a kube config. Only required if out-of-cluster");
  flags.StringVar(&o.client_certificate, "client-certificate", "",
                  "Path to a client certificate file for TLS");
  flags.StringVar(&o.client_key, "client-key", "", "Path to a client key file for TLS");
  flags.StringVar(&o.token, "token", "", "Bearer token for authentication to the API server");
  flags.StringVar(&o.impersonate, "as", "", "Username to impersonate for the operation");
  flags.StringVar(&o.impersonate_uid, "as-uid", "", "UID to impersonate for the operation");
  flags.StringArrayVar(&o.impersonate_groups, "as-group", {},
                       "Group to impersonate for the operation, this flag can be repeated to "
                       "specify multiple groups.");
  flags.StringVar(&o.username, "username", "",
                  "Username for basic authentication to the API server");
  flags.StringVar(&o.password, "password", "",
                  "Password for basic authentication to the API server");
  flags.StringVar(&o.server, "server", "", "The address and port of the Kubernetes API server");
  flags.StringVar(&o.certificate_authority, "certificate-authority", "",
                  "Path to a cert file for the certificate authority");
  flags.BoolVar(&v->insecure_skip_tls_verify, "insecure-skip-tls-verify", false,
                "If true, the server's certificate will not be checked for validity. This will "
                "make your HTTPS connections insecure");
  flags.StringVar(&o.tls_server_name, "tls-server-name", "",
                  "If provided, this name will be used to validate server certificate. If this "
                  "is not provided, hostname used to contact the server is used.");
  flags.StringVar(&o.proxy_url, "proxy-url", "",
                  "If provided, this URL will be used to connect via proxy");
  flags.BoolVar(&v->disable_compression, "disable-compression", false,
                "If true, opt-out of response compression for all requests to the server");
  flags.StringVar(&o.cluster, "cluster", "", "The name of the kubeconfig cluster to use");
  flags.StringVar(&o.user, "user", "", "The name of the kubeconfig user to use");
  flags.StringVarP(&o.namespace_, "namespace", "n", "",
                   "If present, the namespace scope for this CLI request");
  flags.StringVar(&o.current_context, "context", "", "The name of the kubeconfig context to use");
  // Bound as plain text, so a malformed value passes flag parsing and is reported only when Loader
  // runs.
  flags.StringVar(&v->request_timeout, "request-timeout", "0",
                  "The length of time to wait before giving up on a single server request. "
                  "Non-zero values should contain a corresponding time unit (e.g. 1s, 2m, 3h). A "
                  "value of zero means don't timeout requests.");
  return v;
}

// Works on a copy of the overrides, which leaves the shared record as the flags set it.
errors::Result<kube::ClientConfig> DeferredClientConfig::Loader() const {
  kube::LoadingRules rules = kube::DefaultLoadingRules();
  // Without the flag the path stays unset and the default search rules apply.
  if (!values_->kubeconfig.empty()) rules.explicit_path = values_->kubeconfig;
  kube::ConfigOverrides overrides = values_->overrides;
  // Only true is carried over; writing false would override a kubeconfig that turns verification
  // off itself.
  if (values_->insecure_skip_tls_verify) overrides.insecure_skip_tls_verify = true;
  // Checked for every caller, so a bad timeout also fails Namespace and RawConfig, which return no
  // timeout.
  auto timeout = ParseRequestTimeout(values_->request_timeout);
  if (!timeout) return errors::Fail(timeout.error());
  overrides.timeout = *timeout;
  return kube::ClientConfig(std::move(rules), std::move(overrides));
}

errors::Result<kube::RestConfig> DeferredClientConfig::ClientConfig() const {
  auto loader = Loader();
  if (!loader) return errors::Fail(loader.error());
  return loader->RestConfig();
}

// When Loader fails, `explicitly_set` is left untouched, so read it only after a successful
// result.
errors::Result<std::string> DeferredClientConfig::Namespace(bool* explicitly_set) const {
  auto loader = Loader();
  if (!loader) return errors::Fail(loader.error());
  return loader->Namespace(explicitly_set);
}

errors::Result<kube::KubeConfig> DeferredClientConfig::RawConfig() const {
  auto loader = Loader();
  if (!loader) return errors::Fail(loader.error());
  return loader->RawConfig();
}

// The returned object shares its record with `flags`, so values parsed after this call are still
// seen.
std::shared_ptr<DeferredClientConfig> AddKubectlFlagsToSet(platform::cli::FlagSet& flags) {
  return std::make_shared<DeferredClientConfig>(BindKubectlFlags(flags));
}

std::shared_ptr<DeferredClientConfig> AddKubectlFlagsToCmd(platform::cli::Command& command) {
  return AddKubectlFlagsToSet(command.PersistentFlags());
}

}  // namespace vuvedu::cli
