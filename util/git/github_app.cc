// GitHub App credentials: installation discovery, installation transports and tokens.

#include <mutex>

#include "engine/pkg/utils/text/text.h"
#include "platform/github/github.h"
#include "platform/scm/scm.h"
#include "platform/oauth2/oauth2.h"
#include "platform/ttlcache/ttlcache.h"
#include "util/env/env.h"
#include "util/git/client.h"
#include "util/git/creds.h"
#include "util/gofmt/gofmt.h"
#include "util/http/url.h"
#include "util/log/log.h"
#include "util/util.h"

namespace vuvedu::git {
namespace {

namespace github = platform::github;
namespace ttlcache = platform::ttlcache;

// Lifetime given for each stored transport and for installation IDs.
constexpr auto kAppCacheLifetime = std::chrono::minutes(60);
// Covers a whole discovery, that is, the listing of all its pages together, not each request by
// itself.
constexpr auto kDiscoveryTimeLimit = std::chrono::seconds(15);

// The cache is built on the first call, and the environment variable is read at that moment only.
// Changing the variable later has no effect on a running process.
ttlcache::Cache<std::shared_ptr<github::InstallationTransport>>& TransportCache() {
  static ttlcache::Cache<std::shared_ptr<github::InstallationTransport>> cache(
      std::chrono::minutes(
          env::ParseNumFromEnv("VUVEDU_GITHUB_APP_CREDS_EXPIRATION_DURATION", 60, 0, INT32_MAX)),
      std::chrono::minutes(1));
  return cache;
}

// Maps InstallationIDKey to an installation ID. One discovery fills in the entries of every usable
// account it lists, not just the one asked for.
ttlcache::Cache<int64_t>& InstallationIDCache() {
  static ttlcache::Cache<int64_t> cache(kAppCacheLifetime, kAppCacheLifetime);
  return cache;
}

// Held for the whole listing in DiscoverGitHubAppInstallationID, so that callers that miss the
// cache at the same time do not each page through the API. One mutex serves all apps and domains,
// so a listing for one makes the others wait.
std::mutex discovery_mu;

// The organisation is lower-cased here so that reads and writes agree whatever spelling they get:
// "ACME-corp" and "Acme-Corp" for app 12 on github.com both give "acme-corp:github.com:12".
std::string InstallationIDKey(std::string_view org, std::string_view domain, int64_t app_id) {
  return gofmt::Sprintf("%s:%s:%d", text::AsciiLower(org), domain, app_id);
}

// The API base URL: `base_url` without one trailing "/", or the public API.
std::string APIBaseURL(std::string_view base_url) {
  if (base_url.empty()) return platform::scm::PublicEndpoint(platform::scm::Service::kGitHub);
  if (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url);
}

// A REST client that addresses `base_url` when set, else the public API.
errors::Result<github::Client> RESTClient(http::RoundTripperPtr transport,
                                          std::string_view base_url) {
  // The choice rests on the stored text, so callers must pass the raw base_url. The result of
  // APIBaseURL is not empty for the public API and would select the enterprise client.
  if (base_url.empty()) return github::Client(std::move(transport));
  return github::Client::NewEnterpriseClient(std::move(transport), APIBaseURL(base_url));
}

// The path of a repository URL in URL or scp-like form.
errors::Result<std::string> RepoURLPath(std::string_view url) {
  if (url.find("://") != std::string_view::npos) {
    auto parsed = http::ParseURL(url);
    if (!parsed) return std::unexpected(parsed.error());
    return parsed->path;
  }
  // [user@]host:path, where the host part holds no "/".
  auto colon = url.find(':');
  auto slash = url.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash) &&
      colon > 0) {
    return std::string(url.substr(colon + 1));
  }
  // A local path.
  return std::string(url);
}

// GetRepoHTTPClient takes shared ownership, but its callers here hold only a reference. The copy
// does not depend on how long the caller's object lives, which matters because a cached transport
// can outlast it.
std::shared_ptr<const Creds> CopyOf(const GitHubAppCreds& creds) {
  return std::make_shared<GitHubAppCreds>(creds);
}

// Settles the installation ID first, then looks for a transport under the full key, and builds one
// only on a miss. Sharing the transport also shares the token it holds, so repeated calls need not
// request a new one. A failure on the way stores nothing.
errors::Result<std::shared_ptr<github::InstallationTransport>> InstallationTransportOf(
    const GitHubAppCreds& creds) {
  int64_t install_id = creds.app_install_id;
  // Zero means that no ID was configured. With any other value repo_url is never read and no
  // discovery takes place.
  if (install_id == 0) {
    auto org = ExtractOrgFromRepoURL(creds.repo_url);
    if (!org) {
      return errors::Fail(errors::Wrap(org.error(),
                                       "failed to extract organization from repository URL {} "
                                       "for GitHub App installation discovery",
                                       creds.repo_url));
    }
    if (org->empty()) {
      return errors::Fail(
          "could not extract organization from repository URL {}: the URL does not contain an "
          "organization/owner",
          creds.repo_url);
    }
    auto [ctx, cancel] = context::WithTimeout(context::Background(), kDiscoveryTimeLimit);
    auto id =
        DiscoverGitHubAppInstallationID(ctx, creds.app_id, creds.private_key, creds.base_url, *org);
    // The call has finished by now, so the context is released once for both the failure and the
    // success path.
    cancel();
    if (!id) {
      return errors::Fail(errors::Wrap(
          id.error(),
          "failed to discover GitHub App installation ID for organization {}: ensure the "
          "GitHub App (ID: {}) is installed for this organization",
          *org, creds.app_id));
    }
    install_id = *id;
    // This is logged for an ID found in the cache too, since discovery does not tell the two cases
    // apart.
    log::Infof("Auto-discovered GitHub App installation ID %d for org %s", install_id, *org);
  }

  // Every setting that changes how the API is reached is part of the key: a transport made
  // for one proxy, trust setting or client certificate must not serve another.
  std::string key = util::GenerateCacheKey(
      "%s %d %d %s %t %s %s %s %s", creds.private_key, creds.app_id, install_id, creds.base_url,
      creds.insecure, creds.proxy, creds.no_proxy, creds.client_cert_data, creds.client_cert_key);
  // The key uses the resolved ID, so a configured ID and the same ID found by discovery can share
  // a transport. It uses base_url as stored: with and without a trailing "/" are two entries,
  // although both reach the same address.
  if (auto hit = TransportCache().Get(key)) return *hit;

  std::string api = APIBaseURL(creds.base_url);
  auto client = GetRepoHTTPClient(api, creds.insecure, CopyOf(creds), creds.proxy, creds.no_proxy);
  auto transport =
      github::InstallationTransport::New(client, creds.app_id, install_id, creds.private_key);
  if (!transport) {
    return errors::Fail(
        errors::Wrap(transport.error(), "failed to initialize GitHub installation transport"));
  }
  (*transport)->SetBaseURL(api);
  // Stored only after the base URL is set, since from here on other threads can pick up this same
  // object.
  TransportCache().Set(key, *transport, kAppCacheLifetime);
  return *transport;
}

}  // namespace

// Nothing is checked here. A malformed key or an unusable repo_url shows up as an error from the
// later calls that need it. An app_install_id of 0 asks for discovery, and repo_url must then name
// the organisation.
std::shared_ptr<const Creds> NewGitHubAppCreds(
    int64_t app_id, int64_t app_install_id, std::string private_key, std::string base_url,
    std::string client_cert_data, std::string client_cert_key, bool insecure, std::string proxy,
    std::string no_proxy, std::shared_ptr<CredsStore> store, std::string repo_url) {
  auto creds = std::make_shared<GitHubAppCreds>();
  creds->app_id = app_id;
  creds->app_install_id = app_install_id;
  creds->private_key = std::move(private_key);
  creds->base_url = std::move(base_url);
  creds->client_cert_data = std::move(client_cert_data);
  creds->client_cert_key = std::move(client_cert_key);
  creds->insecure = insecure;
  creds->proxy = std::move(proxy);
  creds->no_proxy = std::move(no_proxy);
  creds->store = std::move(store);
  creds->repo_url = std::move(repo_url);
  return creds;
}

errors::Result<std::string> GitHubAppCreds::AccessToken() const {
  // The clock starts before the transport is resolved, so time spent on a discovery is taken from
  // what is left for the token request.
  auto [ctx, cancel] = context::WithTimeout(context::Background(), GitRequestTimeout());
  auto transport = InstallationTransportOf(*this);
  if (!transport) {
    cancel();
    return errors::Fail(
        errors::Wrap(transport.error(), "failed to create GitHub app installation transport"));
  }
  auto token = (*transport)->Token(ctx);
  cancel();
  return token;
}

errors::Result<CredsEnviron> GitHubAppCreds::Environ() const {
  auto token = AccessToken();
  if (!token) return std::unexpected(token.error());
  // The entries are those of HTTPS credentials whose password is the token.
  HTTPSCreds https;
  // GitHub accepts an installation token as the password of this fixed user name for Git over
  // HTTPS.
  https.username = "x-access-token";
  https.password = *token;
  https.insecure = insecure;
  https.client_cert_data = client_cert_data;
  https.client_cert_key = client_cert_key;
  https.store = store;
  return https.Environ();
}

// Needs two identities in turn. The app's own key authenticates the lookup of its slug, then an
// installation token authenticates the lookup of the bot user named after that slug.
errors::Result<UserInfo> GitHubAppCreds::GetUserInfo(const context::Context& ctx) const {
  std::string api = APIBaseURL(base_url);
  auto client = GetRepoHTTPClient(api, insecure, CopyOf(*this), proxy, no_proxy);
  // Unlike the installation transport, this one is not cached but built anew on each call.
  auto app_transport = github::AppTransport::New(client, app_id, private_key);
  if (!app_transport) {
    return errors::Fail(errors::Wrap(
        errors::Wrap(app_transport.error(), "failed to initialize GitHub installation transport"),
        "failed to create GitHub app transport"));
  }
  (*app_transport)->SetBaseURL(api);
  auto app_client = RESTClient(*app_transport, base_url);
  if (!app_client) {
    return errors::Fail(errors::Wrap(app_client.error(), "failed to get app info"));
  }
  auto app = app_client->GetApp(ctx);
  if (!app) return errors::Fail(errors::Wrap(app.error(), "failed to get app info"));

  auto transport = InstallationTransportOf(*this);
  if (!transport) {
    return errors::Fail(errors::Wrap(transport.error(), "failed to get app installation"));
  }
  auto installation_client = RESTClient(*transport, base_url);
  if (!installation_client) {
    return errors::Fail(errors::Wrap(installation_client.error(), "failed to get app user info"));
  }
  // GitHub names an app's user after its slug: "vuvedu-app" becomes "vuvedu-app[bot]". The number
  // in the email below is the ID of this user, not app_id.
  auto user = installation_client->GetUser(ctx, app->slug + "[bot]");
  if (!user) return errors::Fail(errors::Wrap(user.error(), "failed to get app user info"));
  return UserInfo{.name = user->login,
                  .email = std::to_string(user->id) + "+" + user->login + "@" +
                           std::string(github::kNoReplyDomain)};
}

// Looks in the cache, prepares a client, takes the lock, looks again, and only then lists. An
// empty enterprise_base_url selects the public API.
errors::Result<int64_t> DiscoverGitHubAppInstallationID(const context::Context& ctx, int64_t app_id,
                                                        std::string_view private_key,
                                                        std::string_view enterprise_base_url,
                                                        std::string_view org,
                                                        http::RoundTripperPtr client) {
  // The domain is part of the cache key because the same organisation name on another server is
  // another installation.
  auto domain = domainFromBaseURL(enterprise_base_url);
  if (!domain) {
    return errors::Fail(errors::Wrap(domain.error(), "failed to get domain from base URL"));
  }
  std::string key = InstallationIDKey(org, *domain, app_id);
  // This first look takes no lock, so known organisations are not held up by a listing in
  // progress.
  if (auto hit = InstallationIDCache().Get(key)) return *hit;

  http::RoundTripperPtr base = client ? client : platform::oauth2::DefaultTransport();
  auto transport = github::AppTransport::New(base, app_id, private_key);
  if (!transport) {
    return errors::Fail(errors::Wrap(
        errors::Wrap(transport.error(), "failed to initialize GitHub installation transport"),
        "failed to create GitHub app transport"));
  }
  // Optional because the two branches build the client differently and only the enterprise one can
  // fail.
  std::optional<github::Client> rest;
  if (!enterprise_base_url.empty()) {
    (*transport)->SetBaseURL(std::string(enterprise_base_url));
    auto enterprise = github::Client::NewEnterpriseClient(*transport, enterprise_base_url);
    if (!enterprise) {
      return errors::Fail(
          errors::Wrap(enterprise.error(), "failed to create GitHub enterprise client"));
    }
    rest.emplace(std::move(*enterprise));
  } else {
    rest.emplace(*transport);
  }

  std::lock_guard lock(discovery_mu);
  // A caller that waited for the lock may find that the previous holder has already stored its
  // organisation.
  if (auto hit = InstallationIDCache().Get(key)) return *hit;
  // Pages are gathered here and cached only after the last one arrived, so a failure on page 2
  // leaves no entries from page 1 behind.
  std::vector<github::Installation> all;
  // 100 is the largest page GitHub serves; 232 installations take three requests.
  github::ListOptions options{.per_page = 100, .page = 1};
  while (true) {
    auto page = rest->ListInstallations(ctx, options);
    if (!page) return errors::Fail(errors::Wrap(page.error(), "failed to list installations"));
    for (auto& installation : page->installations) all.push_back(std::move(installation));
    // A next_page of 0 marks the last page.
    if (page->next_page == 0) break;
    options.page = page->next_page;
  }
  for (const auto& installation : all) {
    // An entry without an account, login or account ID cannot be tied to an organisation and is
    // skipped.
    if (installation.account && !installation.account->login.empty() &&
        installation.account->id != 0) {
      InstallationIDCache().Set(InstallationIDKey(installation.account->login, *domain, app_id),
                                installation.id);
    }
  }
  // Reading back through the cache applies the same key rules as the writes, so no separate name
  // comparison is needed. A miss is not remembered: asking again for an unknown organisation lists
  // again.
  if (auto hit = InstallationIDCache().Get(key)) return *hit;
  return errors::Fail("installation not found for org: {}", text::AsciiLower(org));
}

// Reduces each accepted URL form to a path, trims it and returns the first segment in lower case.
errors::Result<std::string> ExtractOrgFromRepoURL(std::string_view repo_url) {
  if (repo_url.empty()) return errors::Fail("repo URL is empty");
  std::string url(repo_url);
  if (url.starts_with("ssh://git@")) {
    std::string rest = url.substr(std::string_view("ssh://").size());
    auto colon = rest.find(':');
    if (colon != std::string::npos) {
      std::string after = rest.substr(colon + 1);
      auto slash = after.find('/');
      bool scp_like = slash == std::string::npos;
      if (!scp_like) {
        std::string first = after.substr(0, slash);
        bool is_number = !first.empty() && std::all_of(first.begin(), first.end(),
                                                       [](char c) { return c >= '0' && c <= '9'; });
        scp_like = !first.empty() && !is_number;
      }
      // Without the scheme, RepoURLPath takes its host:path branch.
      if (scp_like) url = rest;
    }
  }
  auto path = RepoURLPath(url);
  if (!path) {
    return errors::Fail(
        errors::Wrap(path.error(), "failed to parse repository URL {}", gofmt::Sprintf("%q", url)));
  }
  // A view into path, which must stay alive until the return.
  std::string_view p = *path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Slashes go first, so that "repo.git/" loses its suffix too. A path of just "/.git" ends up
  // empty and fails below.
  if (p.ends_with(".git")) p.remove_suffix(4);
  if (p.empty()) {
    return errors::Fail("repository URL {} does not contain a path", gofmt::Sprintf("%q", url));
  }
  auto slash = p.find('/');
  if (slash == std::string_view::npos || slash == 0) {
    return errors::Fail(
        "could not extract organization from repository URL {}: path {} does not contain "
        "org/repo format",
        gofmt::Sprintf("%q", url), gofmt::Sprintf("%q", p));
  }
  // Further segments do not matter: "ACME/sub/repo" gives "acme".
  return text::AsciiLower(p.substr(0, slash));
}

// Gives the bare host for the installation ID key, without scheme, user, port or path.
errors::Result<std::string> domainFromBaseURL(std::string_view base_url) {
  if (base_url.empty()) return std::string(github::kDefaultDomain);
  if (base_url.find('@') != std::string_view::npos &&
      base_url.find(':') != std::string_view::npos &&
      base_url.find("://") == std::string_view::npos) {
    std::string_view host = base_url.substr(base_url.find('@') + 1);
    host = host.substr(0, host.find(':'));
    if (host.empty()) {
      return errors::Fail("failed to extract host from SSH-style URL: {}",
                          gofmt::Sprintf("%q", base_url));
    }
    return std::string(host);
  }
  std::string text(base_url);
  if (!text.starts_with("http://") && !text.starts_with("https://") &&
      !text.starts_with("ssh://")) {
    // A bare "ghe.example.com:8443" needs a scheme, or the parser could not tell its host from the
    // rest.
    text = "https://" + text;
  }
  auto url = http::ParseURL(text);
  if (!url) {
    return errors::Fail(
        errors::Wrap(url.error(), "failed to parse URL {}", gofmt::Sprintf("%q", text)));
  }
  if (url->host.empty()) {
    return errors::Fail("URL {} parsed but host is empty", gofmt::Sprintf("%q", text));
  }
  return url->Hostname();
}

}  // namespace vuvedu::git
