/*
 * Runs two HTTPS servers on loopback for tests, one answering GitHub REST calls and one issuing
 * OAuth access tokens, with helpers that make certificates and keys and check RS256 signatures. A
 * TestCA gives its server certificate to a server's constructor and its CA certificate to the
 * client through Transport, so both sides need the same TestCA. Each request goes through Serve
 * with mu_ held throughout: an override may answer first, then the path picks the route. GitHub
 * checks later calls against the installation tokens it has issued, whereas TokenService just
 * keeps a list of its own.
 */
#include "test/fakecloud/fakecloud.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "test/fakekube/certs.h"
#include "util/base64/base64.h"
#include "util/duration/rfc3339.h"
#include "util/tls/tls.h"

namespace vuvedu::fakecloud {
namespace {

std::string JSONResponse(int status, const nlohmann::json& body,
                         std::initializer_list<std::string_view> extra = {}) {
  return loopback::Response(status, "application/json", body.dump(), extra);
}

std::string Unauthorized(std::string_view message) {
  return JSONResponse(401, {{"message", message}});
}

// The path without its query.
std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// Returns the value decoded by the form parser, or "" when the query or the name is absent, so
// callers cannot tell a missing parameter from an empty one.
std::string QueryValue(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  auto form = loopback::ParseForm(target.substr(q + 1));
  auto it = form.find(std::string(name));
  return it == form.end() ? "" : it->second;
}

// `scheme` must include its trailing space, as in "Bearer ", because exactly that many characters
// are cut off. The match is case-sensitive, and a missing header or another scheme gives "".
std::string Bearer(const loopback::Request& req, std::string_view scheme) {
  auto it = req.headers.find("authorization");
  if (it == req.headers.end() || !it->second.starts_with(scheme)) return "";
  return it->second.substr(scheme.size());
}

}  // namespace

errors::Result<TestCA> TestCA::Make() {
  auto certs = fakekube::GenerateCerts();
  return TestCA{.ca_cert_pem = certs.ca_cert,
                .server_cert_pem = certs.server_cert,
                .server_key_pem = certs.server_key};
}

// Uses the test CA as the root, which lets the client accept the certificate the fakes present.
http::RoundTripperPtr TestCA::Transport() const {
  http::CurlOptions options;
  options.roots = tls::CertPool{.certificates = tls::ParsePEMCertificates(ca_cert_pem)};
  return std::make_shared<http::CurlTransport>(std::move(options));
}

std::string NewRSAKeyPEM() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (key == nullptr) std::abort();
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text has to be copied into the string before
  // BIO_free.
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// Returns the decoded claims as JSON text, or nullopt if the shape, algorithm, key or signature is
// wrong. Judging the claims themselves is left to the callers, which compare "iss". It takes the
// private key because that also holds the public half, so a test needs to configure just one key.
std::optional<std::string> VerifyRS256(std::string_view jwt, std::string_view private_key_pem) {
  auto first = jwt.find('.');
  // Searching from both ends finds the two dots: in "a.b.c" they are at 1 and 3, and the claims
  // are the one character from index 2. A token with a single dot gives the same position twice
  // and is refused, as is an empty one.
  auto second = jwt.rfind('.');
  if (first == std::string_view::npos || second == first) return std::nullopt;
  // JWT parts use the URL alphabet of base64 and carry no padding.
  constexpr base64::DecodeOptions kRawURL{.padded = false, .url_alphabet = true};
  auto header = base64::Decode(jwt.substr(0, first), kRawURL);
  auto claims = base64::Decode(jwt.substr(first + 1, second - first - 1), kRawURL);
  auto signature = base64::Decode(jwt.substr(second + 1), kRawURL);
  if (!header || !claims || !signature) return std::nullopt;
  auto parsed = nlohmann::json::parse(*header, nullptr, false);
  // The is_object check comes first because value() throws on other JSON types.
  if (parsed.is_discarded() || !parsed.is_object() || parsed.value("alg", "") != "RS256") {
    return std::nullopt;
  }
  BIO* bio = BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size()));
  // With no callback given, OpenSSL takes the last argument as the passphrase instead of asking
  // for one at the terminal.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(""));
  BIO_free(bio);
  if (key == nullptr) return std::nullopt;
  // The signature covers the encoded header and claims with the dot between them, exactly as sent,
  // so the decoded forms cannot be used here.
  std::string_view signed_part = jwt.substr(0, second);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Both calls can report errors with values other than 0, so success is tested as exactly 1.
  // OpenSSL's default padding for RSA keys is PKCS #1 v1.5, the one RS256 specifies.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature->data()),
                             signature->size(),
                             reinterpret_cast<const unsigned char*>(signed_part.data()),
                             signed_part.size()) == 1;
  // Both objects are freed before the result is looked at, so neither return below leaks them.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  if (!ok) return std::nullopt;
  return *claims;
}

std::string ErrorResponse(int status, std::string_view json_body) {
  return loopback::Response(status, "application/json", json_body);
}

// ---------------------------------------------------------------------------------------------
// GitHub

GitHub::GitHub(const TestCA& ca, Options options)
    : options_(std::move(options)),
      server_([this](const loopback::Request& req, loopback::Conn& conn) { Handle(req, conn); },
              {.tls_cert_pem = ca.server_cert_pem, .tls_key_pem = ca.server_key_pem}) {}

errors::Status GitHub::Start() { return server_.Start(); }

std::string GitHub::api_url() const {
  return "https://" + server_.address() + options_.path_prefix;
}

// Returns a copy in order of issue; the last element is the newest token.
std::vector<std::string> GitHub::tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

GitHub::Stats GitHub::GetStats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

// The override runs inside Serve with mu_ held, so it must not call tokens(), GetStats() or
// set_override(), which would lock again. Returning nullopt passes the request on to the normal
// routes.
void GitHub::set_override(Override o) {
  std::lock_guard lock(mu_);
  override_ = std::move(o);
}

void GitHub::Handle(const loopback::Request& req, loopback::Conn& conn) { conn.Write(Serve(req)); }

// The order of the routes matters because each group authenticates differently: repository calls
// do their own check, user lookups need an issued token, and what remains needs a JWT signed with
// the app's key.
std::string GitHub::Serve(const loopback::Request& req) {
  std::lock_guard lock(mu_);
  {
    auto auth = req.headers.find("authorization");
    // Done before the override and the authentication checks, so overridden and refused requests
    // are in the list as well.
    stats_.requests.push_back(
        Recorded{.method = req.method,
                 .target = req.target,
                 .authorization = auth == req.headers.end() ? "" : auth->second});
  }
  if (override_) {
    if (auto response = override_(req)) return *response;
  }
  std::string_view path = PathOf(req.target);
  if (!path.starts_with(options_.path_prefix)) return JSONResponse(404, {{"message", "Not Found"}});
  // The routes below are written without the prefix. With a prefix of "/api/v3", "/api/v3/app"
  // becomes "/app".
  path.remove_prefix(options_.path_prefix.size());
  if (auto answer = ServeRepos(req, path)) return *answer;

  if (path.starts_with("/users/")) {
    ++stats_.user_requests;
    stats_.last_user_path = std::string(path);
    // Accepts only tokens this fake has issued, sent with the "token " scheme; the configured
    // personal tokens do not count here. user_requests has already been raised, so it includes
    // refused lookups.
    std::string token = Bearer(req, "token ");
    if (std::find(tokens_.begin(), tokens_.end(), token) == tokens_.end()) {
      return Unauthorized("Bad credentials");
    }
    std::string login(path.substr(std::string_view("/users/").size()));
    // The login comes escaped; "[bot]" is the only escaped part these tests use.
    for (auto [from, to] : {std::pair{"%5B", "["}, std::pair{"%5D", "]"}}) {
      // Each escape is three characters long and its replacement contains no "%", so the search
      // can restart from the beginning and still end. "ci%5Bbot%5D" becomes "ci[bot]".
      for (size_t at = login.find(from); at != std::string::npos; at = login.find(from)) {
        login.replace(at, 3, to);
      }
    }
    return JSONResponse(200, {{"id", options_.bot_user_id}, {"login", login}});
  }

  // Everything else is the app's own: it needs a valid app token.
  auto claims_text = VerifyRS256(Bearer(req, "Bearer "), options_.private_key_pem);
  // A missing header arrives here as an empty token, which has no dots and so fails verification.
  if (!claims_text) return Unauthorized("A JSON web token could not be decoded");
  auto claims = nlohmann::json::parse(*claims_text, nullptr, false);
  if (claims.is_discarded() || claims.value("iss", "") != std::to_string(options_.app_id)) {
    return Unauthorized("'Issuer' claim ('iss') must be an Integer");
  }

  if (path == "/app" && req.method == "GET") {
    // Raised after the token check, so this counter and the two for listing and token creation
    // leave out requests refused for a bad JWT.
    ++stats_.app_requests;
    return JSONResponse(
        200, {{"id", options_.app_id}, {"slug", options_.slug}, {"name", options_.slug}});
  }
  if (path == "/app/installations" && req.method == "GET") {
    ++stats_.list_requests;
    int per_page = 30;
    int page = 1;
    if (auto v = QueryValue(req.target, "per_page"); !v.empty()) per_page = std::stoi(v);
    if (auto v = QueryValue(req.target, "page"); !v.empty()) page = std::stoi(v);
    stats_.pages.push_back(page);
    nlohmann::json items = nlohmann::json::array();
    // Pages count from 1: page 2 with 30 per page starts at index 30. Both values are used as
    // sent, without the limits that PageOf applies.
    size_t begin = static_cast<size_t>(page - 1) * per_page;
    for (size_t i = begin; i < options_.installations.size() && i < begin + per_page; ++i) {
      const auto& inst = options_.installations[i];
      nlohmann::json item = {{"id", inst.id}, {"app_id", options_.app_id}};
      // An installation without a login is sent without an "account" object. The account id is
      // derived as ten times the installation id, so installation 5 gets account 50.
      if (!inst.login.empty()) item["account"] = {{"login", inst.login}, {"id", inst.id * 10}};
      items.push_back(std::move(item));
    }
    // With 65 installations and 30 per page, page 2 ends at 60 and links to page 3; page 3 would
    // end at 90 and carries no link, which tells the client to stop.
    if (begin + per_page < options_.installations.size()) {
      std::string link = "Link: <" + api_url() +
                         "/app/installations?per_page=" + std::to_string(per_page) +
                         "&page=" + std::to_string(page + 1) + ">; rel=\"next\"";
      return JSONResponse(200, items, {link});
    }
    return JSONResponse(200, items);
  }
  constexpr std::string_view kInstallations = "/app/installations/";
  if (path.starts_with(kInstallations) && path.ends_with("/access_tokens") &&
      req.method == "POST") {
    ++stats_.token_requests;
    // 14 is the length of "/access_tokens". For "/app/installations/42/access_tokens" that leaves
    // 35 - 19 - 14 = 2 characters, "42".
    std::string id(path.substr(kInstallations.size(), path.size() - kInstallations.size() - 14));
    bool known = false;
    // Ids are compared as text, so "042" does not match installation 42.
    for (const auto& inst : options_.installations) known |= std::to_string(inst.id) == id;
    if (!known) return JSONResponse(404, {{"message", "Not Found"}});
    // The running number keeps tokens distinct even for the same installation: the first issued
    // for 42 is "ghs_42_1", the next "ghs_42_2".
    std::string token = "ghs_" + id + "_" + std::to_string(tokens_.size() + 1);
    tokens_.push_back(token);
    // The expiry is only reported to the client. tokens_ stores no times, so the fake goes on
    // accepting the token after that moment.
    auto expires = std::chrono::system_clock::now() + options_.token_lifetime;
    return JSONResponse(
        201, {{"token", token},
              {"expires_at", duration::FormatRFC3339(
                                 std::chrono::time_point_cast<std::chrono::seconds>(expires))}});
  }
  return JSONResponse(404, {{"message", "Not Found"}});
}

namespace {

// The items of one page of `all` (1-based `page`), and the Link header naming the next one.
template <typename T>
std::pair<std::vector<const T*>, std::string> PageOf(const std::vector<T>& all,
                                                     const std::string& target,
                                                     const std::string& base) {
  // Defaults to 30 per page and limits the value to 1 through 100, so "per_page=500" yields 100.
  // The returned items point into `all`, which must outlive them; callers pass lists held in
  // options_ while mu_ is locked.
  int per_page = 30;
  int page = 1;
  if (auto v = QueryValue(target, "per_page"); !v.empty())
    per_page = std::clamp(std::stoi(v), 1, 100);
  if (auto v = QueryValue(target, "page"); !v.empty()) page = std::max(1, std::stoi(v));
  std::vector<const T*> items;
  const size_t begin = static_cast<size_t>(page - 1) * per_page;
  for (size_t i = begin; i < all.size() && i < begin + per_page; ++i) items.push_back(&all[i]);
  std::string link;
  if (begin + per_page < all.size()) {
    // The request's other parameters stay in the links, as GitHub keeps them.
    std::string prefix = base + std::string(PathOf(target)) + "?";
    if (auto q = target.find('?'); q != std::string::npos) {
      std::string_view query(target);
      query.remove_prefix(q + 1);
      // Takes one "name=value" pair at a time. The last pair has no "&" after it, and std::min
      // keeps remove_prefix from going past the end.
      while (!query.empty()) {
        std::string_view pair = query.substr(0, query.find('&'));
        query.remove_prefix(std::min(query.size(), pair.size() + 1));
        // Paging parameters are dropped because fresh ones are appended below: "page=2&state=open"
        // keeps just "state=open&".
        if (!pair.starts_with("page=") && !pair.starts_with("per_page=")) {
          prefix += std::string(pair) + "&";
        }
      }
    }
    prefix += "per_page=" + std::to_string(per_page) + "&page=";
    // Rounds up: 45 items at 20 per page give (45 + 19) / 20 = 3 as the last page.
    const size_t last = (all.size() + per_page - 1) / per_page;
    link = "Link: <" + prefix + std::to_string(page + 1) + ">; rel=\"next\", <" + prefix +
           std::to_string(last) + ">; rel=\"last\"";
  }
  return {std::move(items), std::move(link)};
}

// Borrows the form decoder by making the text the value of a single field "x".
std::string Unescape(std::string_view text) {
  return loopback::ParseForm("x=" + std::string(text))["x"];
}

}  // namespace

// Returns nullopt for other paths and for methods other than GET, and Serve then tries its
// remaining routes. Once the path is accepted, it always gives a response, a 404 if nothing fits.
// Serve already holds mu_, so it must not be locked here.
std::optional<std::string> GitHub::ServeRepos(const loopback::Request& req, std::string_view path) {
  const bool orgs = path.starts_with("/orgs/");
  if (!(orgs || path.starts_with("/repos/")) || req.method != "GET") return std::nullopt;
  ++calls_;
  const std::string host = "https://" + server_.address();
  const std::string base = host;  // Link URLs are absolute, with the prefix in the path
  // Built after the call is counted, so with a limit of 60 the third call reports 57 remaining and
  // 3 used. Remaining stops at 0, but calls beyond the limit are still answered. The reset time is
  // one hour from now and so moves with each call.
  std::vector<std::string> rate = {
      "X-RateLimit-Limit: " + std::to_string(options_.rate_limit),
      "X-RateLimit-Remaining: " +
          std::to_string(std::max<int64_t>(0, options_.rate_limit - calls_)),
      "X-RateLimit-Used: " + std::to_string(calls_),
      "X-RateLimit-Reset: " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() +
                         3600),
      "X-RateLimit-Resource: core"};
  auto answer = [&](int status, const nlohmann::json& body, const std::string& link = "") {
    std::string extra;
    // `link`, when not empty, is a complete header line as built by PageOf.
    std::vector<std::string> headers = rate;
    if (!link.empty()) headers.push_back(link);
    std::string response = loopback::Response(status, "application/json", body.dump());
    // Insert the extra headers after the status line.
    auto eol = response.find("\r\n");
    for (const auto& h : headers) extra += h + "\r\n";
    // The first line break ends the status line, so eol + 2 is where the headers start. The number
    // of headers varies at run time, which an initializer list like JSONResponse's cannot express.
    response.insert(eol + 2, extra);
    return response;
  };
  auto auth = req.headers.find("authorization");
  // A call without the header is served as anonymous, but one that sends credentials must send
  // known ones. Both schemes are accepted, and so are issued installation tokens and configured
  // personal ones.
  if (auth != req.headers.end()) {
    std::string token = Bearer(req, "Bearer ");
    if (token.empty()) token = Bearer(req, "token ");
    const bool known = std::find(tokens_.begin(), tokens_.end(), token) != tokens_.end() ||
                       std::find(options_.personal_tokens.begin(), options_.personal_tokens.end(),
                                 token) != options_.personal_tokens.end();
    if (!known) return answer(401, {{"message", "Bad credentials"}});
  }
  // Puts back the prefix that Serve removed, so the paging links lead to a path this server
  // accepts.
  const std::string full_target =
      options_.path_prefix + std::string(path) +
      (req.target.find('?') == std::string::npos ? "" : req.target.substr(req.target.find('?')));
  std::vector<std::string> parts;
  // Parts are unescaped after splitting, so "feature%2Fx" stays one part, "feature/x". The <=
  // keeps the empty part after a trailing slash: "/orgs/" gives "orgs" and "", which is why
  // parts[1] can be read below without a size check.
  for (size_t pos = 1; pos <= path.size();) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    parts.push_back(Unescape(path.substr(pos, slash - pos)));
    pos = slash + 1;
  }
  auto not_found = [&] { return answer(404, {{"message", "Not Found"}}); };
  const std::string api = host + options_.path_prefix;
  if (orgs) {
    auto org = options_.orgs.find(parts[1]);
    if (org == options_.orgs.end()) return not_found();
    if (parts.size() == 2) {
      return answer(200, {{"login", org->first},
                          {"id", 1000},
                          {"type", "Organization"},
                          {"url", api + "/orgs/" + org->first},
                          {"repos_url", api + "/orgs/" + org->first + "/repos"}});
    }
    if (parts.size() != 3 || parts[2] != "repos") return not_found();
    auto [items, link] = PageOf(org->second, full_target, base);
    nlohmann::json body = nlohmann::json::array();
    // A repository without its own URLs gets defaults made from the owner and name. The default
    // clone URL is on this server's host but without the API prefix.
    for (const Repo* repo : items) {
      body.push_back({{"id", repo->id},
                      {"name", repo->name},
                      {"full_name", org->first + "/" + repo->name},
                      {"url", api + "/repos/" + org->first + "/" + repo->name},
                      {"owner", {{"login", org->first}, {"type", "Organization"}}},
                      {"default_branch", repo->default_branch},
                      {"topics", repo->topics},
                      {"clone_url", repo->clone_url.empty()
                                        ? host + "/" + org->first + "/" + repo->name + ".git"
                                        : repo->clone_url},
                      {"ssh_url", repo->ssh_url.empty()
                                      ? "git@127.0.0.1:" + org->first + "/" + repo->name + ".git"
                                      : repo->ssh_url}});
    }
    return answer(200, body, link);
  }
  // /repos/<owner>/<repo>/...
  if (parts.size() < 4) return not_found();
  const std::string& owner = parts[1];
  const std::string& name = parts[2];
  if (parts[3] == "pulls" && parts.size() == 4) {
    // Looked up by "OWNER/NAME" apart from options_.orgs, so the repository need not be listed
    // there. A missing entry is a 404, while an entry with no pull requests is an empty list.
    auto pulls = options_.pulls.find(owner + "/" + name);
    if (pulls == options_.pulls.end()) return not_found();
    auto [items, link] = PageOf(pulls->second, full_target, base);
    nlohmann::json body = nlohmann::json::array();
    for (const PullRequest* pr : items) {
      nlohmann::json labels = nlohmann::json::array();
      for (const auto& label : pr->labels) labels.push_back({{"name", label}, {"color", "ededed"}});
      // The state is fixed as "open", and a state parameter in the query does not filter the list.
      body.push_back(
          {{"number", pr->number},
           {"url", api + "/repos/" + owner + "/" + name + "/pulls/" + std::to_string(pr->number)},
           {"state", "open"},
           {"title", pr->title},
           {"user", {{"login", pr->user}}},
           {"labels", labels},
           {"head", {{"ref", pr->head_ref}, {"sha", pr->head_sha}}},
           {"base", {{"ref", pr->base_ref}}}});
    }
    return answer(200, body, link);
  }
  const Repo* repo = nullptr;
  if (auto org = options_.orgs.find(owner); org != options_.orgs.end()) {
    // The loop does not stop at a match, so if two repositories share a name the later one is
    // used.
    for (const auto& r : org->second) {
      if (r.name == name) repo = &r;
    }
  }
  if (repo == nullptr) return not_found();
  auto branch_json = [](const Branch& b) {
    return nlohmann::json{{"name", b.name}, {"commit", {{"sha", b.sha}}}, {"protected", false}};
  };
  if (parts[3] == "branches" && parts.size() == 4) {
    auto [items, link] = PageOf(repo->branches, full_target, base);
    nlohmann::json body = nlohmann::json::array();
    for (const Branch* b : items) body.push_back(branch_json(*b));
    return answer(200, body, link);
  }
  if (parts[3] == "branches" && parts.size() >= 5) {
    std::string wanted = parts[4];
    // Branch names may contain slashes, so the remaining parts are joined again:
    // "branches/release/1.2" looks for "release/1.2", the same as its escaped form.
    for (size_t i = 5; i < parts.size(); ++i) wanted += "/" + parts[i];
    for (const auto& b : repo->branches) {
      if (b.name == wanted) return answer(200, branch_json(b));
    }
    return not_found();
  }
  // `files` holds full paths, and directories exist only as prefixes of them. The same files are
  // served whatever ref the query names.
  if (parts[3] == "contents") {
    std::string wanted;
    for (size_t i = 4; i < parts.size(); ++i) wanted += (wanted.empty() ? "" : "/") + parts[i];
    nlohmann::json listing = nlohmann::json::array();
    for (const auto& file : repo->files) {
      if (file == wanted) return answer(200, {{"type", "file"}, {"path", file}, {"name", file}});
      // The added "/" stops "a" from matching "ab/x". The listing includes files at every depth,
      // so "a" returns both "a/b.txt" and "a/c/d.txt"; an empty path returns them all.
      if (wanted.empty() || file.starts_with(wanted + "/")) {
        listing.push_back({{"type", "file"}, {"path", file}});
      }
    }
    // A directory with no files under it is a 404, and so is the root of a repository without
    // files.
    if (!listing.empty()) return answer(200, listing);
    return not_found();
  }
  return not_found();
}

// ---------------------------------------------------------------------------------------------
// Token service

TokenService::TokenService(const TestCA& ca, Options options)
    : options_(std::move(options)),
      server_(
          [this](const loopback::Request& req, loopback::Conn& conn) { conn.Write(Serve(req)); },
          {.tls_cert_pem = ca.server_cert_pem, .tls_key_pem = ca.server_key_pem}) {}

errors::Status TokenService::Start() { return server_.Start(); }

std::string TokenService::google_token_url() const {
  return "https://" + server_.address() + "/token";
}

// Ends in a slash because the tenant follows directly: Serve expects "/TENANT/oauth2/v2.0/token".
std::string TokenService::authority_host() const { return "https://" + server_.address() + "/"; }

// Google and Azure tokens share this one list, in order of issue.
std::vector<std::string> TokenService::tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

TokenService::Stats TokenService::GetStats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

// Called with mu_ held, so it must not use this object's locking methods. Requests it answers are
// not counted in the stats, because Serve asks it before counting.
void TokenService::set_override(Override o) {
  std::lock_guard lock(mu_);
  override_ = std::move(o);
}

// Applies to tokens issued from now on. This is why options_.expires_in is read under mu_.
void TokenService::set_expires_in(int64_t seconds) {
  std::lock_guard lock(mu_);
  options_.expires_in = seconds;
}

std::string TokenService::Serve(const loopback::Request& req) {
  std::lock_guard lock(mu_);
  if (override_) {
    if (auto response = override_(req)) return *response;
  }
  auto invalid = [](std::string_view code, std::string_view description) {
    return JSONResponse(400, {{"error", code}, {"error_description", description}});
  };
  // Looking up a missing field with [] gives an empty value, so absent fields go through the same
  // comparisons below as wrong ones.
  auto form = loopback::ParseForm(req.body);
  std::string_view path = PathOf(req.target);
  // Checked before the path, so a GET is a 405 even for an unknown path.
  if (req.method != "POST") return JSONResponse(405, {{"error", "invalid_request"}});

  if (path == "/token") {
    // Raised before the checks, so refused attempts count too; the Azure counter works the same
    // way. last_scope, by contrast, changes only when a token is issued.
    ++stats_.google_requests;
    if (form["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      return invalid("unsupported_grant_type", "Invalid grant_type");
    }
    // The assertion must be signed with the configured service account key, and its issuer must be
    // the configured client email.
    auto claims_text = VerifyRS256(form["assertion"], options_.google_private_key_pem);
    if (!claims_text) return invalid("invalid_grant", "Invalid JWT Signature.");
    auto claims = nlohmann::json::parse(*claims_text, nullptr, false);
    if (claims.is_discarded() || claims.value("iss", "") != options_.google_client_email) {
      return invalid("invalid_grant", "Invalid issuer");
    }
    stats_.last_scope = claims.value("scope", "");
    // Numbered by the shared list: a first Google token is "ya29.1", and an Azure token issued
    // after it is "eyAzure.2".
    std::string token = "ya29." + std::to_string(tokens_.size() + 1);
    tokens_.push_back(token);
    return JSONResponse(
        200,
        {{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", options_.expires_in}});
  }
  // The tenant is part of the path, so a request for another tenant ends at the 404 below instead
  // of in an OAuth error.
  if (path == "/" + options_.azure_tenant + "/oauth2/v2.0/token") {
    ++stats_.azure_requests;
    if (form["grant_type"] != "client_credentials" ||
        form["client_assertion_type"] != "urn:ietf:params:oauth:client-assertion-type:jwt-bearer") {
      return invalid("invalid_request", "unsupported grant");
    }
    // The client id is checked before the assertion, so when both are wrong the client sees
    // "unauthorized_client".
    if (form["client_id"] != options_.azure_client_id) {
      return invalid("unauthorized_client", "Application not found in the directory.");
    }
    // The federated token is compared as text with the configured one and is not decoded.
    if (form["client_assertion"] != options_.azure_federated_token) {
      return invalid("invalid_client", "The client assertion could not be validated.");
    }
    stats_.last_scope = form["scope"];
    std::string token = "eyAzure." + std::to_string(tokens_.size() + 1);
    tokens_.push_back(token);
    return JSONResponse(
        200,
        {{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", options_.expires_in}});
  }
  return JSONResponse(404, {{"error", "not_found"}});
}

}  // namespace vuvedu::fakecloud
