/*
 * Talks to the GitHub REST API through transports that put a credential on each request and a
 * client that turns the JSON answers into plain structs. Client::Get sends a request through
 * whichever transport the client was given and turns a bad status into an error, after which the
 * calling method checks the shape of the JSON. The installation transport uses the app transport
 * to trade a signed JWT for an installation token, which it keeps under a mutex and reuses until
 * it nears its expiry. A transport masks its own credential in the body or error it hands back.
 * Lists come one page at a time, with the next page number taken from the Link header.
 */
#include "platform/github/github.h"

#include <nlohmann/json.hpp>

#include "platform/scm/scm.h"
#include "util/duration/rfc3339.h"
#include "util/http/url.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::platform::github {
namespace {

using Clock = std::chrono::system_clock;

// A transport failure as the caller may see it: `secret` masked in its text. The failure itself
// stays what it was (its code, and the causes it wraps, such as a server gone silent or an
// ended context), whole when its text holds no secret, else through its innermost cause.
errors::Error Scrubbed(const errors::Error& err, const std::string& secret) {
  if (secret.empty() || err.message().find(secret) == std::string::npos) return err;
  std::string text = oauth2::Scrub(err.message(), {secret});
  const errors::Error* root = &err;
  while (root->Unwrap() != nullptr) root = root->Unwrap();
  // With A wrapping B wrapping C, only C is tested and attached; B is dropped, since its text may
  // quote the secret too. When C holds the secret, or err wraps nothing, the new error keeps just
  // the code and the masked text.
  if (root != &err && root->message().find(secret) == std::string::npos) {
    return errors::Error::WithCause(std::move(text), *root);
  }
  return errors::Error(errors::CodeOf(err), std::move(text));
}

constexpr std::string_view kAcceptHeader = "application/vnd.github+json";

// Removes every trailing slash, so that Token can append "/app/installations/..." without
// producing a double one.
std::string TrimSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The body as a JSON value, or an error that does not quote it (it may hold a token).
errors::Result<nlohmann::json> ParseBody(std::string_view what, const http::Response& response) {
  auto body = jsonread::Parse(response.body);
  if (!body) return errors::Fail("{}: the response is not JSON", what);
  return std::move(*body);
}

// "?per_page=..&page=.." of a list request ("" when both are 0).
std::string ListQuery(const ListOptions& options) {
  std::string query;
  // The first parameter written takes '?', a later one '&': page 2 with 100 per page gives
  // "?page=2&per_page=100", and per_page alone "?per_page=100". A value of 0 or less is left out,
  // which leaves the choice to the server.
  char separator = '?';
  if (options.page > 0) {
    query += separator;
    query += "page=" + std::to_string(options.page);
    separator = '&';
  }
  if (options.per_page > 0) {
    query += separator;
    query += "per_page=" + std::to_string(options.per_page);
  }
  return query;
}

// A member that is missing, null or not a text gives "" here. The type is tested first because
// get<std::string>() throws on any other type, and one odd field should not lose a whole page.
std::string Str(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The member `name` of an object member `outer` ("head.ref"), or "".
std::string Str(const nlohmann::json& object, const char* outer, const char* name) {
  auto it = object.find(outer);
  return it != object.end() && it->is_object() ? Str(*it, name) : std::string();
}

std::string Segment(std::string_view text) { return scm::PathEscape(text); }

// A path of several segments ("apps/dev"): each escaped, the "/" kept.
std::string PathSegments(std::string_view path) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t slash = path.find('/', pos);
    // For the last segment slash is npos, so the count is huge and substr cuts it to what is left.
    // "apps/dev" gives "apps" (pos 0, slash 4) and then "dev" (pos 5); an empty path gives one
    // empty segment.
    out += scm::PathEscape(path.substr(pos, slash - pos));
    if (slash == std::string_view::npos) break;
    out += '/';
    pos = slash + 1;
  }
  return out;
}

// 0 stands for a missing member or one that is not a number, so a caller cannot tell these from a
// real 0.
int64_t IntMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return 0;
  return it->get<int64_t>();
}

}  // namespace

int NextPage(std::string_view link_header) { return scm::NextPage(link_header); }

// ---------------------------------------------------------------------------------------------
// App transport

errors::Result<std::shared_ptr<AppTransport>> AppTransport::New(http::RoundTripperPtr base,
                                                                int64_t app_id,
                                                                std::string_view private_key_pem) {
  // The key is read here, so an unusable PEM fails when the transport is made and not at the first
  // request.
  auto signer = oauth2::RSASigner::New(private_key_pem);
  if (!signer) return std::unexpected(signer.error());
  if (!base) base = oauth2::DefaultTransport();
  auto transport =
      std::shared_ptr<AppTransport>(new AppTransport(std::move(base), app_id, *signer));
  transport->base_url_ = scm::PublicEndpoint(scm::Service::kGitHub);
  return transport;
}

// Changes where installation tokens are asked for. RoundTrip does not read it: a request goes to
// the URL it already carries.
void AppTransport::SetBaseURL(std::string url) {
  std::lock_guard lock(mu_);
  base_url_ = std::move(url);
}

// Returns a copy made under the lock, so the caller's text stays whole when another thread calls
// SetBaseURL.
std::string AppTransport::BaseURL() const {
  std::lock_guard lock(mu_);
  return base_url_;
}

// Signs a new token on each call and caches nothing. iat is set a minute back so that a server
// whose clock runs slightly behind does not see a token from the future, and exp stays under
// GitHub's limit of ten minutes ahead. At second 10000 they are 9940 and 10540.
errors::Result<std::string> AppTransport::JWT() const {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch());
  nlohmann::json claims = {
      {"iat", (now - std::chrono::seconds(60)).count()},
      {"exp", (now + std::chrono::minutes(9)).count()},
      {"iss", std::to_string(app_id_)},
  };
  return signer_->Sign(R"({"alg":"RS256","typ":"JWT"})", claims.dump());
}

errors::Result<http::Response> AppTransport::RoundTrip(http::Request& request) {
  auto jwt = JWT();
  if (!jwt) return std::unexpected(jwt.error());
  // Replaces an Authorization header the caller may have set. The request is changed in place, so
  // it still carries the credential after this returns.
  request.header["Authorization"] = {"Bearer " + *jwt};
  if (request.header.find("Accept") == request.header.end()) {
    request.header["Accept"] = {std::string(kAcceptHeader)};
  }
  auto response = base_->RoundTrip(request);
  // Whatever comes back may be shown to a user; a server that echoes the request must not
  // hand the app's credential on.
  if (!response) return errors::Fail(Scrubbed(response.error(), *jwt));
  response->body = oauth2::Scrub(std::move(response->body), {*jwt});
  return response;
}

// ---------------------------------------------------------------------------------------------
// Installation transport

errors::Result<std::shared_ptr<InstallationTransport>> InstallationTransport::New(
    http::RoundTripperPtr base, int64_t app_id, int64_t installation_id,
    std::string_view private_key_pem) {
  // The default is filled in before AppTransport::New because the same base serves twice: inside
  // app for the token request, and here for the requests themselves. It is copied into app first
  // and moved only afterwards.
  if (!base) base = oauth2::DefaultTransport();
  auto app = AppTransport::New(base, app_id, private_key_pem);
  if (!app) return std::unexpected(app.error());
  return std::shared_ptr<InstallationTransport>(
      new InstallationTransport(*app, std::move(base), installation_id));
}

// The address is kept in app_ alone, under that object's own mutex, so there is no second copy to
// keep in step.
void InstallationTransport::SetBaseURL(std::string url) { app_->SetBaseURL(std::move(url)); }

errors::Result<std::string> InstallationTransport::Token(const context::Context& ctx) {
  // Held across the network call on purpose of sharing its result: threads that arrive during a
  // refresh wait here and then find the new token, instead of each asking for one.
  std::lock_guard lock(mu_);
  if (token_.Valid(Clock::now(), std::chrono::minutes(1))) return token_.access_token;
  // Gives every failure below the same opening with the installation id. Only the text of the
  // cause is passed in, not its error code.
  auto fail = [&](const std::string& cause) {
    return errors::Fail("could not refresh installation id {}'s token: {}", installation_id_,
                        cause);
  };
  std::string url = TrimSlash(app_->BaseURL()) + "/app/installations/" +
                    std::to_string(installation_id_) + "/access_tokens";
  // Uses the context of the caller that happened to need the refresh. If that context ends, this
  // fetch fails, and the next thread waiting on the lock makes its own attempt.
  http::Request request{.method = "POST", .url = url, .ctx = ctx};
  // Goes through app_ because GitHub grants installation tokens only to a request that carries the
  // app's JWT.
  auto response = app_->RoundTrip(request);
  if (!response) return fail(response.error().message());
  if (response->status != 201 && response->status != 200) {
    return fail(oauth2::ResponseError("POST " + url, *response, {}));
  }
  auto body = ParseBody("POST " + url, *response);
  if (!body) return fail(body.error().message());
  if (!body->is_object() || oauth2::StringMember(*body, "token").empty()) {
    return fail("POST " + url + ": the response has no token");
  }
  // Without a readable expiry there would be no telling when to refresh, so such an answer is
  // refused even though it holds a token.
  auto expires = duration::ParseRFC3339(oauth2::StringMember(*body, "expires_at"));
  if (!expires) return fail("POST " + url + ": the response has no valid expires_at");
  // Stored only after every check has passed; a failed refresh leaves token_ as it was, and the
  // next call tries again.
  token_ = oauth2::Token{.access_token = oauth2::StringMember(*body, "token"), .expiry = *expires};
  return token_.access_token;
}

errors::Result<http::Response> InstallationTransport::RoundTrip(http::Request& request) {
  // May itself send a request and wait for it. If no token can be had, the caller's request is
  // never sent.
  auto token = Token(request.ctx);
  if (!token) return std::unexpected(token.error());
  request.header["Authorization"] = {"token " + *token};
  if (request.header.find("Accept") == request.header.end()) {
    request.header["Accept"] = {std::string(kAcceptHeader)};
  }
  auto response = base_->RoundTrip(request);
  // Masks with the local copy that was sent, so a refresh by another thread in the meantime does
  // not change which token is looked for.
  if (!response) return errors::Fail(Scrubbed(response.error(), *token));
  response->body = oauth2::Scrub(std::move(response->body), {*token});
  return response;
}

// ---------------------------------------------------------------------------------------------
// REST client

std::shared_ptr<TokenTransport> TokenTransport::New(std::string token, http::RoundTripperPtr base) {
  if (!base) base = scm::DefaultTransport();
  return std::shared_ptr<TokenTransport>(new TokenTransport(std::move(token), std::move(base)));
}

errors::Result<http::Response> TokenTransport::RoundTrip(http::Request& request) {
  // An empty token means anonymous access: no header is added, and one set by the caller stays.
  // Otherwise the caller's header is replaced.
  if (!token_.empty()) request.header["Authorization"] = {"Bearer " + token_};
  if (request.header.find("Accept") == request.header.end()) {
    request.header["Accept"] = {std::string(kAcceptHeader)};
  }
  auto response = base_->RoundTrip(request);
  // With no token there is nothing to mask, so both answers and errors pass through untouched.
  if (token_.empty()) return response;
  if (!response) return errors::Fail(Scrubbed(response.error(), token_));
  response->body = oauth2::Scrub(std::move(response->body), {token_});
  return response;
}

// Works because Get puts this code on a 404 answer and the list and lookup methods pass its error
// on. GitHub also answers 404 for a private repository the credential may not see, so "not found"
// can mean "no access".
bool IsNotFound(const errors::Error& err) { return errors::HasCode(err, errors::Code::kNotFound); }

// base_url_ has to end in "/", since Get appends paths such as "app" that start without one.
Client::Client(http::RoundTripperPtr transport)
    : transport_(std::move(transport)),
      base_url_(scm::PublicEndpoint(scm::Service::kGitHub) + "/") {}

errors::Result<Client> Client::NewEnterpriseClient(http::RoundTripperPtr transport,
                                                   std::string_view base_url) {
  auto url = http::ParseURL(base_url);
  if (!url) return std::unexpected(url.error());
  // A text can parse as a URL and still name no host; refusing it here keeps the mistake from
  // surfacing at the first request.
  if (url->host.empty()) return errors::Fail("enterprise base URL \"{}\" has no host", base_url);
  Client client(std::move(transport));
  client.base_url_ = std::string(base_url);
  if (!client.base_url_.ends_with('/')) client.base_url_ += '/';
  if (!client.base_url_.ends_with("/api/v3/")) client.base_url_ += "api/v3/";
  return client;
}

errors::Result<http::Response> Client::Get(const context::Context& ctx,
                                           const std::string& path) const {
  std::string url = base_url_ + path;
  http::Request request{.method = "GET", .url = url, .ctx = ctx};
  auto response = transport_->RoundTrip(request);
  if (!response) return std::unexpected(response.error());
  // Anything outside 200 to 299 is an error, redirects that reach this point included, so callers
  // can go straight to the body without looking at the status.
  if (response->status < 200 || response->status > 299) {
    errors::Error err(oauth2::ResponseError("GET " + url, *response, {}));
    if (response->status == 404) err = err.WithCode(errors::Code::kNotFound);
    return errors::Fail(std::move(err));
  }
  return response;
}

// GitHub answers this only for the app's own JWT, so the client has to be built on an
// AppTransport; the same holds for ListInstallations.
errors::Result<App> Client::GetApp(const context::Context& ctx) const {
  auto response = Get(ctx, "app");
  if (!response) return std::unexpected(response.error());
  auto body = ParseBody("GET " + base_url_ + "app", *response);
  if (!body) return std::unexpected(body.error());
  if (!body->is_object())
    return errors::Fail("GET {}app: the response is not an object", base_url_);
  return App{.id = IntMember(*body, "id"),
             .slug = oauth2::StringMember(*body, "slug"),
             .name = oauth2::StringMember(*body, "name")};
}

errors::Result<InstallationPage> Client::ListInstallations(const context::Context& ctx,
                                                           const ListOptions& options) const {
  std::string path = "app/installations" + ListQuery(options);
  auto response = Get(ctx, path);
  if (!response) return std::unexpected(response.error());
  auto body = ParseBody("GET " + base_url_ + path, *response);
  if (!body) return std::unexpected(body.error());
  if (!body->is_array()) {
    return errors::Fail("GET {}{}: the response is not a list", base_url_, path);
  }
  InstallationPage page;
  for (const auto& item : *body) {
    // An entry that is not an object is passed over, so one odd item does not fail the page.
    if (!item.is_object()) continue;
    Installation installation{.id = IntMember(item, "id")};
    auto account = item.find("account");
    if (account != item.end() && account->is_object()) {
      installation.account = Account{.id = IntMember(*account, "id"),
                                     .login = oauth2::StringMember(*account, "login")};
    }
    page.installations.push_back(std::move(installation));
  }
  // Taken from the header and not worked out from the number of items, which can be smaller than
  // the page because entries may have been skipped.
  page.next_page = NextPage(http::HeaderGet(response->header, "Link"));
  return page;
}

errors::Result<User> Client::GetUser(const context::Context& ctx, std::string_view login) const {
  // Escaped because the login of a bot carries brackets, as in "my-app[bot]".
  std::string path = "users/" + http::QueryEscape(login);
  auto response = Get(ctx, path);
  if (!response) return std::unexpected(response.error());
  auto body = ParseBody("GET " + base_url_ + path, *response);
  if (!body) return std::unexpected(body.error());
  if (!body->is_object()) {
    return errors::Fail("GET {}{}: the response is not an object", base_url_, path);
  }
  return User{.id = IntMember(*body, "id"), .login = oauth2::StringMember(*body, "login")};
}

// ---------------------------------------------------------------------------------------------
// Repositories and pull requests

namespace {

// The JSON list of a page answer, or an error naming the request.
errors::Result<nlohmann::json> ListBody(const std::string& what, const http::Response& response) {
  auto body = ParseBody(what, response);
  if (!body) return std::unexpected(body.error());
  if (!body->is_array()) return errors::Fail("{}: the response is not a list", what);
  return std::move(*body);
}

// Shared by ListBranches and GetBranch, whose answers both keep the commit id one level down, in
// commit.sha.
Branch BranchOf(const nlohmann::json& item) {
  return Branch{.name = Str(item, "name"), .commit_sha = Str(item, "commit", "sha")};
}

// The page a list request (`what`) answered: each object of its JSON list through `decode`
// (other entries are skipped), and the next page its Link header names.
template <typename T, typename Decode>
errors::Result<Page<T>> DecodePage(const std::string& what,
                                   const errors::Result<http::Response>& response, Decode decode) {
  // Takes the result of Get as it is, so callers need no check of their own; its error leaves
  // unchanged and IsNotFound still works on it.
  if (!response) return std::unexpected(response.error());
  auto body = ListBody(what, *response);
  if (!body) return std::unexpected(body.error());
  Page<T> page;
  page.items.reserve(body->size());
  for (const auto& item : *body) {
    if (item.is_object()) page.items.push_back(decode(item));
  }
  page.next_page = NextPage(http::HeaderGet(response->header, "Link"));
  return page;
}

}  // namespace

errors::Result<Page<Repository>> Client::ListOrgRepos(const context::Context& ctx,
                                                      std::string_view org,
                                                      const ListOptions& options) const {
  const std::string path = "orgs/" + Segment(org) + "/repos" + ListQuery(options);
  return DecodePage<Repository>(
      "GET " + base_url_ + path, Get(ctx, path), [](const nlohmann::json& item) {
        Repository repo{.id = IntMember(item, "id"),
                        .name = Str(item, "name"),
                        .owner_login = Str(item, "owner", "login"),
                        .default_branch = Str(item, "default_branch"),
                        .clone_url = Str(item, "clone_url"),
                        .ssh_url = Str(item, "ssh_url")};
        // A repository without a topics list keeps an empty one, and entries that are not texts
        // are dropped.
        if (auto topics = item.find("topics"); topics != item.end() && topics->is_array()) {
          for (const auto& topic : *topics) {
            if (topic.is_string()) repo.topics.push_back(topic.get<std::string>());
          }
        }
        return repo;
      });
}

errors::Result<Page<Branch>> Client::ListBranches(const context::Context& ctx,
                                                  std::string_view owner, std::string_view repo,
                                                  const ListOptions& options) const {
  const std::string path =
      "repos/" + Segment(owner) + "/" + Segment(repo) + "/branches" + ListQuery(options);
  return DecodePage<Branch>("GET " + base_url_ + path, Get(ctx, path), BranchOf);
}

errors::Result<Branch> Client::GetBranch(const context::Context& ctx, std::string_view owner,
                                         std::string_view repo, std::string_view branch) const {
  // The branch is passed as a single segment, not through PathSegments: "feature/x" is one name,
  // not two levels of the path.
  const std::string path =
      "repos/" + Segment(owner) + "/" + Segment(repo) + "/branches/" + Segment(branch);
  auto response = Get(ctx, path);
  if (!response) return std::unexpected(response.error());
  auto body = ParseBody("GET " + base_url_ + path, *response);
  if (!body) return std::unexpected(body.error());
  if (!body->is_object()) {
    return errors::Fail("GET {}{}: the response is not an object", base_url_, path);
  }
  return BranchOf(*body);
}

// Serves as an existence check: the body is thrown away, and only success or the error of Get
// comes back, which IsNotFound can test. A directory succeeds as well as a file.
errors::Status Client::GetContents(const context::Context& ctx, std::string_view owner,
                                   std::string_view repo, std::string_view path,
                                   std::string_view ref) const {
  std::string request_path =
      "repos/" + Segment(owner) + "/" + Segment(repo) + "/contents/" + PathSegments(path);
  // Without a ref GitHub looks at the repository's default branch. The value sits in the query, so
  // it gets the query's escaping and not that of a path.
  if (!ref.empty()) request_path += "?ref=" + http::QueryEscape(ref);
  auto response = Get(ctx, request_path);
  if (!response) return std::unexpected(response.error());
  return {};
}

// No state is sent, and GitHub then lists open pull requests only.
errors::Result<Page<PullRequest>> Client::ListPullRequests(const context::Context& ctx,
                                                           std::string_view owner,
                                                           std::string_view repo,
                                                           const ListOptions& options) const {
  const std::string path =
      "repos/" + Segment(owner) + "/" + Segment(repo) + "/pulls" + ListQuery(options);
  return DecodePage<PullRequest>(
      "GET " + base_url_ + path, Get(ctx, path), [](const nlohmann::json& item) {
        // The nested reads accept a null or missing outer member: with "user": null, user_login is
        // "".
        PullRequest pr{.number = IntMember(item, "number"),
                       .title = Str(item, "title"),
                       .head_ref = Str(item, "head", "ref"),
                       .head_sha = Str(item, "head", "sha"),
                       .base_ref = Str(item, "base", "ref"),
                       .user_login = Str(item, "user", "login")};
        if (auto labels = item.find("labels"); labels != item.end() && labels->is_array()) {
          for (const auto& label : *labels) {
            // find is called only on an object. For any other label, the first test below is
            // already false, so name is not looked at.
            auto name = label.is_object() ? label.find("name") : label.end();
            if (label.is_object() && name != label.end() && name->is_string()) {
              pr.labels.emplace_back(name->get<std::string>());
            } else {
              // A label without a usable name keeps its place as an empty entry instead of being
              // dropped, unlike the topics of a repository: [{"name": "bug"}, 5, {}] gives "bug"
              // and two empty entries.
              pr.labels.emplace_back(std::nullopt);
            }
          }
        }
        return pr;
      });
}

}  // namespace vuvedu::platform::github
