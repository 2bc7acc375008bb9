// The repository flags of `repo add` (and of the command that generates repository secrets),
// the bearer-token checks that every command adding credentials runs, and the reading of the
// key files those commands accept.
//
//   RepoOptions opts;
//   AddRepoFlags(cmd, opts);
//   ...
//   auto keys = ReadRepoKeyFilesOrDie(url, paths);   // before connecting
//   cli::CheckError(ValidateBearerTokenAndPasswordCombo(token, password));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/apis/application/v1alpha1/repository.h"
#include "platform/cli/command.h"
#include "util/errors/errors.h"

namespace vuvedu::cmd::util {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace pcli = ::vuvedu::platform::cli;

// The values of the repository flags. The first six flags write into `repo` directly; the
// others are copied into it by `repo add`.
struct RepoOptions {
  v1alpha1::Repository repo;
  bool upsert = false;
  std::string ssh_private_key_path;
  bool insecure_oci_force_http = false;
  bool insecure_ignore_host_key = false;
  bool insecure_skip_server_verification = false;
  std::string tls_client_cert_path;
  std::string tls_client_cert_key_path;
  bool enable_lfs = false;
  bool enable_oci = false;
  int64_t github_app_id = 0;
  int64_t github_app_installation_id = 0;
  std::string github_app_private_key_path;
  std::string github_app_enterprise_base_url;
  std::string proxy;
  std::string no_proxy;
  std::string gcp_service_account_key_path;
  bool force_http_basic_auth = false;
  bool use_azure_workload_identity = false;
  int64_t depth = 0;
};

// Registers the repository flags on the command's own flag set, bound to `opts`.
void AddRepoFlags(pcli::Command& cmd, RepoOptions& opts);

// The repository types the system knows: "git" (also when empty), "helm" and "oci". Error:
// `--type "bogus" is not supported: use git, helm or oci`.
errors::Status ValidateRepoType(const std::string& type);

// "only --bearer-token or --password is allowed, not both".
errors::Status ValidateBearerTokenAndPasswordCombo(const std::string& bearer_token,
                                                   const std::string& password);
// "--bearer-token is only supported for Git repositories" (type other than exactly "git").
errors::Status ValidateBearerTokenForGitOnly(const std::string& bearer_token,
                                             const std::string& type);
// "--bearer-token is only supported for HTTPS repositories".
errors::Status ValidateBearerTokenForHTTPSRepoOnly(const std::string& bearer_token, bool is_https);

// The paths of the key files a repository or credential template may take.
struct RepoKeyPaths {
  std::string ssh_private_key;
  std::string tls_client_cert;
  std::string tls_client_cert_key;
  std::string github_app_private_key;
  std::string gcp_service_account_key;
};

// The contents of those files (empty where no path was given).
struct RepoKeys {
  std::string ssh_private_key;
  std::string tls_client_cert_data;
  std::string tls_client_cert_key;
  std::string github_app_private_key;
  std::string gcp_service_account_key;
};

// Checks each given path against the kind of `url` and reads the file, in the order SSH key,
// TLS certificate and key, GitHub App key, Google Cloud key. An SSH key for a URL that is not an
// SSH URL, a TLS path without its partner, and an HTTPS-only key for another URL end the
// process with status 20; an unreadable SSH key with status 1, other unreadable files with 20.
RepoKeys ReadRepoKeyFilesOrDie(const std::string& url, const RepoKeyPaths& paths);

// Copies into `opts.repo` what the flags give beyond the six bound to it: the keys read (each
// only when its path was given), host-key checking and server verification off, LFS, OCI, the
// GitHub App identifiers and enterprise URL, proxy and no-proxy list, forced basic
// authentication, Azure workload identity and depth. Plain-HTTP OCI is left to the caller.
void CopyRepoFlags(RepoOptions& opts, const RepoKeys& keys);

// Warns the user (log::InputWarn) when `url` holds a password: the URL is the record's key and
// comes back whole to everyone who may read the record, while the credential flags fill fields
// that are kept secret. The warning: "The <which> URL <url, password hidden> holds a password,
// which everyone who may read the <record> will see", followed by ": give it with --<flag>
// instead" when `flag` is not empty. A URL whose password holds a raw "/" counts too.
void WarnOfPasswordInURL(std::string_view which, const std::string& url, std::string_view record,
                         std::string_view flag);

}  // namespace vuvedu::cmd::util
