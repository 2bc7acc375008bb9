// Git credentials of a repository, handed to the external tools that fetch from Git (a
// Kustomize build with remote bases, a config management plugin) as environment entries and
// temporary files.
//
// A repository record picks the kind that applies (Repository::GetGitCreds) and builds it with
// the constructors below: HTTPS (password, bearer token or client certificate), SSH (private
// key), GitHub App, Google Cloud, Azure workload identity, or NopCreds. Credential values are
// immutable and may be shared between threads.
//
//   auto creds = repo.GetGitCreds(store);
//   auto environ = creds->Environ();                       // writes key files, if any
//   if (!environ) return errors::Fail(environ.error());    // nothing is left behind
//   cmd.env->insert(cmd.env->end(), environ->env.begin(), environ->env.end());
//   auto out = exec::Run(cmd);
//   io::Close(*environ->closer);                           // removes the files, exactly once
//
// The entries each kind adds, in order:
//   HTTPSCreds:  GIT_SSL_NO_VERIFY=true (insecure); GIT_SSL_CERT=<file>, GIT_SSL_KEY=<file>
//                (client certificate and key, both given); VUVEDU_GIT_AUTH_HEADER=<basic
//                header> (password with forced basic auth) or else
//                VUVEDU_GIT_BEARER_AUTH_HEADER=<bearer header> (bearer token); then the
//                store's entries for the user name (or "x-access-token") and password.
//   SSHCreds:    GIT_SSL_CAINFO=<CA path> (when set); GIT_SSH_COMMAND=ssh -i <key file> with
//                strict host key checking against the known-hosts file (or none when
//                insecure) and, with a proxy, a SOCKS5 ProxyCommand through connect-proxy;
//                SOCKS5_USER and SOCKS5_PASSWD from the proxy URL's user information.
//   NopCreds:    nothing.
//
// Temporary files are created owner-only with random names in the shared temporary directory
// (/dev/shm when it exists) and removed by the closer; when Environ fails, the files it had
// made are removed before it returns. Every argument of GIT_SSH_COMMAND is quoted for the shell
// that runs it, and the proxy's host and port are checked to be a plain host name or address
// and a number.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/googleauth/googleauth.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/http/http.h"
#include "util/io/io.h"
#include "util/workloadidentity/workloadidentity.h"

namespace vuvedu::git {

// Keeps user names and passwords for the tools that fetch from Git and hands out environment
// entries through which a tool obtains them.
class CredsStore {
 public:
  virtual ~CredsStore() = default;
  // Stores the pair; returns an identifier.
  virtual std::string Add(std::string_view username, std::string_view password) = 0;
  // The entries through which a tool obtains the pair stored under `id`.
  virtual std::vector<std::string> Environ(std::string_view id) = 0;
  // Forgets the pair stored under `id`.
  virtual void Remove(std::string_view id) = 0;
};

// The store that keeps nothing and hands out no entries. It is the only store of this
// program, so no user name or password reaches a tool through a store.
class NoopCredsStore final : public CredsStore {
 public:
  std::string Add(std::string_view, std::string_view) override { return ""; }
  std::vector<std::string> Environ(std::string_view) override { return {}; }
  void Remove(std::string_view) override {}
};

// What Environ gives a tool: entries ("NAME=value") to append to its environment, and the
// closer to call once the tool has run (or the step has failed).
struct CredsEnviron {
  std::unique_ptr<io::Closer> closer;
  std::vector<std::string> env;
};

struct UserInfo {
  std::string name;
  std::string email;
};

// Credentials of some kind.
class Creds {
 public:
  virtual ~Creds() = default;
  // The entries the credentials add to a tool's environment, writing the temporary files they
  // need. On success the caller must Close the closer exactly once; on failure nothing is left
  // to close or remove.
  virtual errors::Result<CredsEnviron> Environ() const = 0;
  // The user name and e-mail address of the credentials (either may be empty).
  virtual errors::Result<UserInfo> GetUserInfo(const context::Context& ctx) const = 0;
};

// Credentials that may present a TLS client certificate; the repository HTTP client uses it.
class GenericHTTPSCreds : public Creds {
 public:
  virtual std::string GetClientCertData() const = 0;
  virtual std::string GetClientCertKey() const = 0;
  // True when both the certificate and its key are given.
  bool HasClientCert() const { return !GetClientCertData().empty() && !GetClientCertKey().empty(); }
};

// No credentials: no entries, and a closer that does nothing.
class NopCreds final : public Creds {
 public:
  errors::Result<CredsEnviron> Environ() const override;
  errors::Result<UserInfo> GetUserInfo(const context::Context& ctx) const override;
};

class HTTPSCreds final : public GenericHTTPSCreds {
 public:
  std::string username;
  std::string password;
  std::string bearer_token;
  bool insecure = false;         // skip TLS verification
  std::string client_cert_data;  // PEM client certificate
  std::string client_cert_key;   // PEM key of that certificate
  std::shared_ptr<CredsStore> store;
  bool force_basic_auth = false;  // send the user name and password as a basic header

  errors::Result<CredsEnviron> Environ() const override;
  // The user name and an empty e-mail address.
  errors::Result<UserInfo> GetUserInfo(const context::Context& ctx) const override;
  std::string GetClientCertData() const override { return client_cert_data; }
  std::string GetClientCertKey() const override { return client_cert_key; }
  // "Authorization: Basic " and the Base64 of "<username>:<password>".
  std::string BasicAuthHeader() const;
  // "Authorization: Bearer " and the token.
  std::string BearerAuthHeader() const;
};

class SSHCreds final : public Creds {
 public:
  std::string ssh_private_key;
  std::string ca_path;    // CA bundle for the host; may be empty
  bool insecure = false;  // no host key checking
  std::string proxy;      // SOCKS5 proxy URL; may be empty

  // Errors: the temporary key file's creation or write error, and "failed to set environment
  // variables related to socks5 proxy, could not parse proxy URL '<proxy>': <cause>" for a
  // proxy that does not parse or whose host or port could change the proxy command (the
  // proxy's password masked).
  errors::Result<CredsEnviron> Environ() const override;
  // Two empty texts.
  errors::Result<UserInfo> GetUserInfo(const context::Context& ctx) const override;
};

// Authenticates as an installation of a GitHub App: Environ obtains the installation's
// access token from the GitHub API (the installation found through
// DiscoverGitHubAppInstallationID when app_install_id is 0) and hands it to the tool through
// the store as the password of "x-access-token".
//
// Installation transports are kept process-wide for 60 minutes, keyed by the private key, the
// app and installation IDs, the base URL and the connection settings (proxy, no-proxy list,
// TLS verification, client certificate), so a transport is only reused by repositories that
// would reach the API the same way. The token never appears in a log line or an error text.
class GitHubAppCreds final : public GenericHTTPSCreds {
 public:
  int64_t app_id = 0;
  int64_t app_install_id = 0;  // 0: discover it from repo_url's organisation
  std::string private_key;     // PEM
  std::string base_url;        // enterprise API base URL; empty for the public service
  std::string client_cert_data;
  std::string client_cert_key;
  bool insecure = false;
  std::string proxy;
  std::string no_proxy;
  std::shared_ptr<CredsStore> store;
  std::string repo_url;

  // Entries as HTTPSCreds gives them for a user "x-access-token" whose password is the
  // installation token (no authorisation header). Errors (the token fetch, under
  // VUVEDU_GIT_REQUEST_TIMEOUT): "failed to create GitHub app installation transport: ...",
  // the discovery errors below, and the token request's own.
  errors::Result<CredsEnviron> Environ() const override;
  // The app's bot user: name "<slug>[bot]", e-mail "<user id>+<slug>[bot]@" and the no-reply
  // domain. The calls go to base_url when it is set. Errors: "failed to create GitHub app
  // transport: ...", "failed to get app info: ...", "failed to get app installation: ...",
  // "failed to get app user info: ...".
  errors::Result<UserInfo> GetUserInfo(const context::Context& ctx) const override;
  std::string GetClientCertData() const override { return client_cert_data; }
  std::string GetClientCertKey() const override { return client_cert_key; }

  // The access token of the installation (for tests and the application-set generator).
  errors::Result<std::string> AccessToken() const;
};

// The installation ID of the app in `org` (any letter case). Installation IDs are kept
// process-wide for 60 minutes per (organisation, domain of `enterprise_base_url`, app ID); a
// miss lists all the app's installations (100 a page, under a process-wide lock) and keeps the
// IDs of every organisation listed. `client` supplies the transport when given; otherwise the
// default transport is used. Errors: "failed to get domain from base URL: ...", "failed to
// create GitHub app transport: ...", "failed to create GitHub enterprise client: ...",
// "failed to list installations: ...", "installation not found for org: <org>".
errors::Result<int64_t> DiscoverGitHubAppInstallationID(const context::Context& ctx,
                                                        int64_t app_id,
                                                        std::string_view private_key,
                                                        std::string_view enterprise_base_url,
                                                        std::string_view org,
                                                        http::RoundTripperPtr client = nullptr);

// The lower-cased owner of a repository URL in any form git accepts ("https://h/Org/repo",
// "git@h:Org/repo.git", "ssh://git@h:22/Org/repo"). Errors: "repo URL is empty", "failed to
// parse repository URL %q: ...", "repository URL %q does not contain a path", "could not
// extract organization from repository URL %q: path %q does not contain org/repo format".
errors::Result<std::string> ExtractOrgFromRepoURL(std::string_view repo_url);

// The host name, without port, of a GitHub API base URL ("https://ghe.example.com:8443/api/v3",
// "ghe.example.com", "git@ghe.example.com:org/repo"); "github.com" for an empty one. Errors:
// "failed to extract host from SSH-style URL: %q", "failed to parse URL %q: ...", "URL %q
// parsed but host is empty".
errors::Result<std::string> domainFromBaseURL(std::string_view base_url);

// Google Cloud Source repositories: a service-account key yields an OAuth access token (for
// the cloud-platform scope), handed to the tool through the store with the service account's
// e-mail address as the user name. Token sources are kept process-wide per key text, so every
// credentials value of one key shares one source and its token.
class GoogleCloudCreds final : public Creds {
 public:
  // The key and its token source; absent when the key could not be read.
  std::optional<platform::googleauth::Credentials> creds;
  std::shared_ptr<CredsStore> store;

  // The store's entries for (e-mail address, token); nothing else. Errors: "failed to get
  // username from creds: ...", "failed to get access token from creds: ..." (both with
  // "credentials for Google Cloud Source repositories are invalid" for an unread key).
  errors::Result<CredsEnviron> Environ() const override;
  // The service account's e-mail address (may be empty) and an empty e-mail.
  errors::Result<UserInfo> GetUserInfo(const context::Context& ctx) const override;
  // The access token. Errors: "credentials for Google Cloud Source repositories are invalid",
  // "failed to get token from Google Cloud token source: ...".
  errors::Result<std::string> AccessToken() const;
};

// Azure DevOps repositories: the workload identity yields a bearer token for Azure DevOps,
// handed to the tool as VUVEDU_GIT_BEARER_AUTH_HEADER. Tokens are kept process-wide per scope
// until five minutes before they expire.
class AzureWorkloadIdentityCreds final : public Creds {
 public:
  std::shared_ptr<CredsStore> store;
  std::shared_ptr<workloadidentity::TokenProvider> token_provider;

  // The store's entries for (empty user, token), then
  // "VUVEDU_GIT_BEARER_AUTH_HEADER=Authorization: Bearer <token>". Errors: "failed to get
  // Azure access token: ...".
  errors::Result<CredsEnviron> Environ() const override;
  // "00000000-0000-0000-0000-000000000000" and an empty e-mail; never fails.
  errors::Result<UserInfo> GetUserInfo(const context::Context& ctx) const override;
  // A token for the Azure DevOps scope.
  errors::Result<std::string> GetAzureDevOpsAccessToken() const;
};

// The scope of Azure DevOps tokens.
inline constexpr std::string_view kAzureDevopsEntraResourceScope =
    "499b84ac-1321-427f-aa17-267ca6975798/.default";

// Forgets the Azure tokens the process keeps, as if it had just started: for tests, which
// share one process and each meet the token service afresh.
void ForgetAzureTokens();

std::shared_ptr<const GenericHTTPSCreds> NewHTTPSCreds(std::string username, std::string password,
                                                       std::string bearer_token,
                                                       std::string client_cert_data,
                                                       std::string client_cert_key, bool insecure,
                                                       std::shared_ptr<CredsStore> store,
                                                       bool force_basic_auth);

std::shared_ptr<const SSHCreds> NewSSHCreds(std::string ssh_private_key, std::string ca_path,
                                            bool insecure, std::string proxy);

std::shared_ptr<const Creds> NewGitHubAppCreds(
    int64_t app_id, int64_t app_install_id, std::string private_key, std::string base_url,
    std::string client_cert_data, std::string client_cert_key, bool insecure, std::string proxy,
    std::string no_proxy, std::shared_ptr<CredsStore> store, std::string repo_url);

// Reads `key_json` as a Google Cloud service-account key for the cloud-platform scope. A key
// that cannot be read is logged at error level ("Failed reading credentials from JSON: ...")
// and the credentials then hold no key; construction itself never fails.
std::shared_ptr<const Creds> NewGoogleCloudCreds(std::string_view key_json,
                                                 std::shared_ptr<CredsStore> store);

std::shared_ptr<const Creds> NewAzureWorkloadIdentityCreds(
    std::shared_ptr<CredsStore> store,
    std::shared_ptr<workloadidentity::TokenProvider> token_provider);

// The temporary files of credentials, one step at a time, so that tests can make any step
// fail. Production code never changes them.
struct CredsFileOps {
  // Creates a new empty owner-only file with a random name in the shared temporary directory
  // and returns its path.
  std::function<errors::Result<std::string>()> create;
  // Writes `data` into the file and closes it. A failed close is logged, not returned.
  std::function<errors::Status(const std::string& path, std::string_view data)> write;
  // Removes the file.
  std::function<errors::Status(const std::string& path)> remove;
};
CredsFileOps& CredsFiles();

}  // namespace vuvedu::git
