/*
 * Registers the repository flags, checks bearer-token combinations, loads key files and merges it
 * all into one repository record. Some flags write straight into opts.repo while the rest wait in
 * RepoOptions; once the command line is parsed, ReadRepoKeyFilesOrDie turns paths into contents
 * and CopyRepoFlags moves both into the record. The Validate functions share no state and hand
 * their errors to the caller, whereas the key reader ends the process on failure. Copying before
 * parsing would transfer only defaults.
 */
#include "cmd/util/repo.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "util/cli/fatal.h"
#include "util/git/url.h"
#include "util/gofmt/gofmt.h"
#include "util/http/http.h"
#include "util/http/url.h"
#include "util/io/io.h"
#include "util/log/log.h"

namespace vuvedu::cmd::util {
namespace {

std::string ReadOrDie(const std::string& path) {
  auto data = io::ReadFile(path);
  // CheckError has to end the process on a failed read, because the next line dereferences the
  // result unconditionally.
  cli::CheckError(data);
  return std::move(*data);
}

}  // namespace

void AddRepoFlags(pcli::Command& cmd, RepoOptions& opts) {
  auto& f = cmd.Flags();
  // This flag and the next five bind directly to opts.repo, so CopyRepoFlags does not mention
  // them. A new flag bound to RepoOptions itself needs its own line there, or its value does not
  // reach the record through that function.
  f.StringVar(&opts.repo.type, "type", "git",
              "type of the repository, \"git\", \"oci\" or \"helm\"");
  f.StringVar(&opts.repo.name, "name", "",
              "name of the repository, mandatory for repositories of type helm");
  f.StringVar(&opts.repo.project, "project", "", "project of the repository");
  f.StringVar(&opts.repo.username, "username", "", "username to the repository");
  f.StringVar(&opts.repo.password, "password", "", "password to the repository");
  f.StringVar(&opts.repo.bearer_token, "bearer-token", "",
              "bearer token to the Git BitBucket Data Center repository");
  f.StringVar(&opts.ssh_private_key_path, "ssh-private-key-path", "",
              "path to the private ssh key (e.g. ~/.ssh/id_rsa)");
  f.StringVar(&opts.tls_client_cert_path, "tls-client-cert-path", "",
              "path to the TLS client cert (must be PEM format)");
  f.StringVar(&opts.tls_client_cert_key_path, "tls-client-cert-key-path", "",
              "path to the TLS client cert's key (must be PEM format)");
  f.BoolVar(&opts.insecure_ignore_host_key, "insecure-ignore-host-key", false,
            "disables SSH strict host key checking (deprecated, use "
            "--insecure-skip-server-verification instead)");
  f.BoolVar(&opts.insecure_skip_server_verification, "insecure-skip-server-verification", false,
            "disables server certificate and host key checks");
  f.BoolVar(&opts.enable_lfs, "enable-lfs", false,
            "enable git-lfs (Large File Support) on this repository");
  f.BoolVar(&opts.enable_oci, "enable-oci", false,
            "enable helm-oci (Helm OCI-Based Repository) (only valid for helm type repositories)");
  // Zero doubles as "not given" for the two numeric IDs; nothing here separates an omitted flag
  // from an explicit 0.
  f.Int64Var(&opts.github_app_id, "github-app-id", 0, "id of the GitHub Application");
  f.Int64Var(&opts.github_app_installation_id, "github-app-installation-id", 0,
             "installation id of the GitHub Application (optional, will be auto-discovered if "
             "not provided)");
  f.StringVar(&opts.github_app_private_key_path, "github-app-private-key-path", "",
              "private key of the GitHub Application");
  f.StringVar(&opts.github_app_enterprise_base_url, "github-app-enterprise-base-url", "",
              "base url to use when using GitHub Enterprise (e.g. https://ghe.example.com/api/v3)");
  f.StringVar(&opts.proxy, "proxy", "", "use proxy to access repository");
  f.StringVar(&opts.no_proxy, "no-proxy", "", "don't access these targets via proxy");
  f.StringVar(&opts.gcp_service_account_key_path, "gcp-service-account-key-path", "",
              "service account key for the Google Cloud Platform");
  f.BoolVar(&opts.force_http_basic_auth, "force-http-basic-auth", false,
            "whether to force use of basic auth when connecting repository via HTTP");
  f.BoolVar(&opts.use_azure_workload_identity, "use-azure-workload-identity", false,
            "whether to use azure workload identity for authentication");
  f.BoolVar(&opts.insecure_oci_force_http, "insecure-oci-force-http", false,
            "Use http when accessing an OCI repository");
  f.Int64Var(&opts.depth, "depth", 0,
             "Specify a custom depth for git clone operations. Unless specified, a full clone is "
             "performed using the depth of 0");
}

errors::Status ValidateBearerTokenAndPasswordCombo(const std::string& bearer_token,
                                                   const std::string& password) {
  // Only the pair is refused: either one alone passes, and so do two empty strings.
  if (!bearer_token.empty() && !password.empty()) {
    return errors::Fail("only --bearer-token or --password is allowed, not both");
  }
  return {};
}

errors::Status ValidateRepoType(const std::string& type) {
  if (type.empty() || type == "git" || type == "helm" || type == "oci") return {};
  return errors::Fail(
      errors::Error(gofmt::Sprintf("--type %q is not supported: use git, helm or oci", type)));
}

errors::Status ValidateBearerTokenForGitOnly(const std::string& bearer_token,
                                             const std::string& type) {
  // An empty type fails here when a token is present, although ValidateRepoType accepts it. The
  // --type default of "git" spares commands that use AddRepoFlags from this; other callers must
  // fill in the type first.
  if (!bearer_token.empty() && type != "git") {
    return errors::Fail("--bearer-token is only supported for Git repositories");
  }
  return {};
}

errors::Status ValidateBearerTokenForHTTPSRepoOnly(const std::string& bearer_token, bool is_https) {
  // The caller decides whether the URL is HTTPS, as the URL itself is not seen here. Without a
  // token the answer makes no difference.
  if (!bearer_token.empty() && !is_https) {
    return errors::Fail("--bearer-token is only supported for HTTPS repositories");
  }
  return {};
}

RepoKeys ReadRepoKeyFilesOrDie(const std::string& url, const RepoKeyPaths& paths) {
  RepoKeys keys;
  // Worked out once for the three HTTPS-only keys below; the SSH key has its own URL test.
  const bool https = git::IsHTTPSURL(url);
  if (!paths.ssh_private_key.empty()) {
    if (!git::IsSSHURL(url).is_ssh) {
      cli::Fatal(cli::kErrorGeneric,
                 "--ssh-private-key-path is only supported for SSH repositories.");
    }
    auto data = io::ReadFile(paths.ssh_private_key);
    // The SSH key does not go through ReadOrDie because its read failure ends with a different
    // exit status; merging the two would change what scripts see.
    if (!data) log::Fatal(data.error().message());
    keys.ssh_private_key = std::move(*data);
  }
  // True when exactly one of the two paths is given: a certificate without a key compares false
  // with true and stops. Both or neither go on, so from here a certificate path implies a key
  // path.
  if (paths.tls_client_cert.empty() != paths.tls_client_cert_key.empty()) {
    cli::Fatal(cli::kErrorGeneric,
               "--tls-client-cert-path and --tls-client-cert-key-path must be specified together");
  }
  if (!paths.tls_client_cert.empty()) {
    // The URL is checked before the files are opened, so a key that does not suit the URL is
    // reported as such even if its file is missing too. The two blocks below keep the same order.
    if (!https) {
      cli::Fatal(cli::kErrorGeneric,
                 "--tls-client-cert-path is only supported for HTTPS repositories");
    }
    keys.tls_client_cert_data = ReadOrDie(paths.tls_client_cert);
    keys.tls_client_cert_key = ReadOrDie(paths.tls_client_cert_key);
  }
  // The key kinds do not exclude each other here; each path that is given is checked and read in
  // turn.
  if (!paths.github_app_private_key.empty()) {
    if (!https) {
      cli::Fatal(cli::kErrorGeneric,
                 "--github-app-private-key-path is only supported for HTTPS repositories");
    }
    keys.github_app_private_key = ReadOrDie(paths.github_app_private_key);
  }
  if (!paths.gcp_service_account_key.empty()) {
    if (!https) {
      cli::Fatal(cli::kErrorGeneric,
                 "--gcp-service-account-key-path is only supported for HTTPS repositories");
    }
    keys.gcp_service_account_key = ReadOrDie(paths.gcp_service_account_key);
  }
  return keys;
}

void CopyRepoFlags(RepoOptions& f, const RepoKeys& keys) {
  auto& repo = f.repo;
  // The test is on the path, not on the contents, so a key already in the record survives when its
  // flag was not given.
  if (!f.ssh_private_key_path.empty()) repo.ssh_private_key = keys.ssh_private_key;
  // The certificate path stands for both fields, relying on ReadRepoKeyFilesOrDie having refused
  // one without the other.
  if (!f.tls_client_cert_path.empty()) {
    repo.tls_client_cert_data = keys.tls_client_cert_data;
    repo.tls_client_cert_key = keys.tls_client_cert_key;
  }
  if (!f.github_app_private_key_path.empty()) {
    repo.github_app_private_key = keys.github_app_private_key;
  }
  if (!f.gcp_service_account_key_path.empty()) {
    repo.gcp_service_account_key = keys.gcp_service_account_key;
  }
  // From here on the copies are unconditional: a flag that was not given writes its default over
  // whatever the record held, for instance depth 0 or an empty proxy. Values from another source
  // must be set after this call.
  repo.insecure_ignore_host_key = f.insecure_ignore_host_key;
  repo.insecure = f.insecure_skip_server_verification;
  repo.enable_lfs = f.enable_lfs;
  repo.enable_oci = f.enable_oci;
  repo.github_app_id = f.github_app_id;
  repo.github_app_installation_id = f.github_app_installation_id;
  repo.github_app_enterprise_base_url = f.github_app_enterprise_base_url;
  repo.proxy = f.proxy;
  repo.no_proxy = f.no_proxy;
  repo.force_http_basic_auth = f.force_http_basic_auth;
  repo.use_azure_workload_identity = f.use_azure_workload_identity;
  repo.depth = f.depth;
}

void WarnOfPasswordInURL(std::string_view which, const std::string& url, std::string_view record,
                         std::string_view flag) {
  // Messages use this redacted form only, so the warning does not itself print the password.
  const std::string shown = http::RedactURL(url);
  // When the URL parses and has a user part, the password field decides: a user name alone, or one
  // with an empty password, gives no warning. In the other cases the test is whether redaction
  // changed the text, which is why the redacted copy is made first.
  auto parsed = http::ParseURL(url);
  // A URL that does not parse may still hide a password (one written with a raw "/").
  const bool password =
      parsed && parsed->user ? !parsed->user->password.value_or("").empty() : shown != url;
  if (!password) return;
  std::string text =
      gofmt::Sprintf("The %s URL %s holds a password, which everyone who may read the %s will see",
                     which, shown, record);
  if (!flag.empty()) text += gofmt::Sprintf(": give it with --%s instead", flag);
  // This only informs the user; control returns to the caller and the command goes on with the URL
  // unchanged.
  log::InputWarn(text);
}

}  // namespace vuvedu::cmd::util
