// The GitHub REST API: authenticating as a GitHub App (a JSON Web Token signed with the app's
// private key), as one of its installations (an installation access token, obtained and renewed
// through the app) or with a personal token, and the calls the program makes: the authenticated
// app, the app's installations, a user, an organisation's repositories, a repository's branches,
// one branch, the contents at a path, and a repository's pull requests. Lists come a page at a
// time with the number of the next page from the Link header.
//
//   auto app = github::AppTransport::New(base, app_id, private_key_pem);
//   auto installation = github::InstallationTransport::New(base, app_id, install_id, key_pem);
//   (*installation)->SetBaseURL("https://ghe.example.com/api/v3");
//   auto token = (*installation)->Token(ctx);               // renewed a minute before expiry
//
//   github::Client client(*app);                             // the public API
//   auto ghe = github::Client::NewEnterpriseClient(*app, "https://ghe.example.com/api/v3");
//   auto page = client.ListInstallations(ctx, {.per_page = 100, .page = 1});
//   // page->installations, page->next_page (0 after the last page)
//
//   github::Client pat(github::TokenTransport::New(token, transport));   // "" goes anonymous
//   auto repos = pat.ListOrgRepos(ctx, "acme", {.per_page = 100, .page = 1});
//   auto branch = pat.GetBranch(ctx, "acme", "api", "main");
//   if (!branch && github::IsNotFound(branch.error())) ...               // the API's 404
//
// The public API is scm::PublicEndpoint(scm::Service::kGitHub) (tests point it at a fake).
// Tokens and the app's JSON Web Token never appear in an error text: API failures report the
// method, the URL, the status line and the API's "message" with any token masked; bodies that
// do not parse are reported without their content. Transports and clients may be shared
// between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/oauth2/oauth2.h"
#include "util/context/context.h"
#include "util/errors/errors.h"
#include "util/http/http.h"

namespace vuvedu::platform::github {

// The public GitHub API (as scm::PublicEndpoint gives it unless a test overrides it), the public
// GitHub domain, and the domain of the users' no-reply
// e-mail addresses.
inline constexpr std::string_view kDefaultBaseURL = "https://api.github.com";
inline constexpr std::string_view kDefaultDomain = "github.com";
inline constexpr std::string_view kNoReplyDomain = "users.noreply.github.com";

// Sends requests as the app: each gets "Authorization: Bearer <app JWT>", a token valid for
// nine minutes from one minute ago (GitHub allows at most ten and some clock drift).
class AppTransport final : public http::RoundTripper {
 public:
  // Errors: the private key's (oauth2::RSASigner::New); never the key itself.
  static errors::Result<std::shared_ptr<AppTransport>> New(http::RoundTripperPtr base,
                                                           int64_t app_id,
                                                           std::string_view private_key_pem);
  errors::Result<http::Response> RoundTrip(http::Request& request) override;

  // The API base URL of the app's own calls (installation tokens); kDefaultBaseURL unless set.
  void SetBaseURL(std::string url);
  std::string BaseURL() const;
  // A fresh app JWT.
  errors::Result<std::string> JWT() const;

 private:
  AppTransport(http::RoundTripperPtr base, int64_t app_id,
               std::shared_ptr<const oauth2::RSASigner> signer)
      : base_(std::move(base)), app_id_(app_id), signer_(std::move(signer)) {}
  http::RoundTripperPtr base_;
  int64_t app_id_;
  std::shared_ptr<const oauth2::RSASigner> signer_;
  mutable std::mutex mu_;
  std::string base_url_;
};

// Sends requests as one installation of the app: each gets "Authorization: token <access
// token>". The access token is obtained from "<base>/app/installations/<id>/access_tokens"
// with the app's JWT and renewed when less than a minute of it remains.
class InstallationTransport final : public http::RoundTripper {
 public:
  static errors::Result<std::shared_ptr<InstallationTransport>> New(
      http::RoundTripperPtr base, int64_t app_id, int64_t installation_id,
      std::string_view private_key_pem);
  errors::Result<http::Response> RoundTrip(http::Request& request) override;

  // The API base URL of the token requests; kDefaultBaseURL unless set.
  void SetBaseURL(std::string url);
  // The current access token, obtained or renewed as needed within `ctx`. Errors:
  //   "could not refresh installation id <id>'s token: <cause>", the cause being the
  //   transport's error, the response's status line and message, or a response without
  //   "token" or with an unreadable "expires_at".
  errors::Result<std::string> Token(const context::Context& ctx);

 private:
  InstallationTransport(std::shared_ptr<AppTransport> app, http::RoundTripperPtr base,
                        int64_t installation_id)
      : app_(std::move(app)), base_(std::move(base)), installation_id_(installation_id) {}
  std::shared_ptr<AppTransport> app_;
  http::RoundTripperPtr base_;
  int64_t installation_id_;
  std::mutex mu_;
  oauth2::Token token_;
};

struct App {
  int64_t id = 0;
  std::string slug;
  std::string name;
};

struct Account {
  int64_t id = 0;
  std::string login;
};

struct Installation {
  int64_t id = 0;
  // Absent when the API gave none; its fields are empty/0 when the API left them out.
  std::optional<Account> account;
};

struct User {
  int64_t id = 0;
  std::string login;
};

// Sends requests with "Authorization: Bearer <token>", or as they are for an empty token.
class TokenTransport final : public http::RoundTripper {
 public:
  static std::shared_ptr<TokenTransport> New(std::string token, http::RoundTripperPtr base);
  errors::Result<http::Response> RoundTrip(http::Request& request) override;

 private:
  TokenTransport(std::string token, http::RoundTripperPtr base)
      : token_(std::move(token)), base_(std::move(base)) {}
  std::string token_;
  http::RoundTripperPtr base_;
};

struct Repository {
  int64_t id = 0;
  std::string name;
  std::string owner_login;  // owner.login
  std::string default_branch;
  std::string clone_url;  // HTTPS
  std::string ssh_url;
  std::vector<std::string> topics;
};

struct Branch {
  std::string name;
  std::string commit_sha;  // commit.sha; empty when the answer lacks it
};

struct PullRequest {
  int64_t number = 0;
  std::string title;
  std::string head_ref;
  std::string head_sha;
  std::string base_ref;
  std::string user_login;
  // The labels' names in order; nullopt for a label without one.
  std::vector<std::optional<std::string>> labels;
};

template <typename T>
struct Page {
  std::vector<T> items;
  int next_page = 0;  // from the Link header; 0 after the last page
};

// Whether a call failed on the API's 404 answer.
bool IsNotFound(const errors::Error& err);

struct ListOptions {
  int per_page = 0;  // 0: the API's default
  int page = 0;      // 0: the first page
};

struct InstallationPage {
  std::vector<Installation> installations;
  // The page after this one, from the response's Link header; 0 when this is the last.
  int next_page = 0;
};

// Calls of the REST API over a transport that authenticates them.
class Client {
 public:
  // The public API.
  explicit Client(http::RoundTripperPtr transport);
  // An enterprise server whose API (and upload address) is `base_url`; a URL whose path does not
  // end in "/api/v3" gets it appended, where GitHub Enterprise Server serves its REST API.
  // Error: the URL's own parse error, or "enterprise base URL %q has no host".
  static errors::Result<Client> NewEnterpriseClient(http::RoundTripperPtr transport,
                                                    std::string_view base_url);

  // GET app: the app the transport authenticates as.
  errors::Result<App> GetApp(const context::Context& ctx) const;
  // GET app/installations, one page.
  errors::Result<InstallationPage> ListInstallations(const context::Context& ctx,
                                                     const ListOptions& options) const;
  // GET users/<login>.
  errors::Result<User> GetUser(const context::Context& ctx, std::string_view login) const;

  // GET orgs/<org>/repos, one page.
  errors::Result<Page<Repository>> ListOrgRepos(const context::Context& ctx, std::string_view org,
                                                const ListOptions& options) const;
  // GET repos/<owner>/<repo>/branches, one page.
  errors::Result<Page<Branch>> ListBranches(const context::Context& ctx, std::string_view owner,
                                            std::string_view repo,
                                            const ListOptions& options) const;
  // GET repos/<owner>/<repo>/branches/<branch>; redirects (a renamed branch) are not followed.
  errors::Result<Branch> GetBranch(const context::Context& ctx, std::string_view owner,
                                   std::string_view repo, std::string_view branch) const;
  // GET repos/<owner>/<repo>/contents/<path>?ref=<ref>: success when a file or directory is
  // there (the answer itself is not read).
  errors::Status GetContents(const context::Context& ctx, std::string_view owner,
                             std::string_view repo, std::string_view path,
                             std::string_view ref) const;
  // GET repos/<owner>/<repo>/pulls, one page, with no state or sort parameter.
  errors::Result<Page<PullRequest>> ListPullRequests(const context::Context& ctx,
                                                     std::string_view owner, std::string_view repo,
                                                     const ListOptions& options) const;

  // The API address requests go to, ending in "/".
  const std::string& base_url() const { return base_url_; }

 private:
  // The answer to GET base+path when its status is 2xx; a 404 carries Code::kNotFound.
  errors::Result<http::Response> Get(const context::Context& ctx, const std::string& path) const;
  http::RoundTripperPtr transport_;
  std::string base_url_;
};

// The page numbers of a Link header's rel="next" entry ("<...?page=3>; rel=\"next\"" gives
// 3), or 0.
int NextPage(std::string_view link_header);

}  // namespace vuvedu::platform::github
