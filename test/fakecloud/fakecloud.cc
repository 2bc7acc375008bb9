#include "test/fakecloud/fakecloud.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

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

std::string QueryValue(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  auto form = loopback::ParseForm(target.substr(q + 1));
  auto it = form.find(std::string(name));
  return it == form.end() ? "" : it->second;
}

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
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(size));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

std::optional<std::string> VerifyRS256(std::string_view jwt, std::string_view private_key_pem) {
  auto first = jwt.find('.');
  auto second = jwt.rfind('.');
  if (first == std::string_view::npos || second == first) return std::nullopt;
  constexpr base64::DecodeOptions kRawURL{.padded = false, .url_alphabet = true};
  auto header = base64::Decode(jwt.substr(0, first), kRawURL);
  auto claims = base64::Decode(jwt.substr(first + 1, second - first - 1), kRawURL);
  auto signature = base64::Decode(jwt.substr(second + 1), kRawURL);
  if (!header || !claims || !signature) return std::nullopt;
  auto parsed = nlohmann::json::parse(*header, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || parsed.value("alg", "") != "RS256") {
    return std::nullopt;
  }
  BIO* bio = BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(""));
  BIO_free(bio);
  if (key == nullptr) return std::nullopt;
  std::string_view signed_part = jwt.substr(0, second);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature->data()),
                             signature->size(),
                             reinterpret_cast<const unsigned char*>(signed_part.data()),
                             signed_part.size()) == 1;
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

std::vector<std::string> GitHub::tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

GitHub::Stats GitHub::GetStats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void GitHub::set_override(Override o) {
  std::lock_guard lock(mu_);
  override_ = std::move(o);
}

void GitHub::Handle(const loopback::Request& req, loopback::Conn& conn) { conn.Write(Serve(req)); }

std::string GitHub::Serve(const loopback::Request& req) {
  std::lock_guard lock(mu_);
  if (override_) {
    if (auto response = override_(req)) return *response;
  }
  std::string_view path = PathOf(req.target);
  if (!path.starts_with(options_.path_prefix)) return JSONResponse(404, {{"message", "Not Found"}});
  path.remove_prefix(options_.path_prefix.size());

  if (path.starts_with("/users/")) {
    ++stats_.user_requests;
    stats_.last_user_path = std::string(path);
    std::string token = Bearer(req, "token ");
    if (std::find(tokens_.begin(), tokens_.end(), token) == tokens_.end()) {
      return Unauthorized("Bad credentials");
    }
    std::string login(path.substr(std::string_view("/users/").size()));
    // The login comes escaped; "[bot]" is the only escaped part these tests use.
    for (auto [from, to] : {std::pair{"%5B", "["}, std::pair{"%5D", "]"}}) {
      for (size_t at = login.find(from); at != std::string::npos; at = login.find(from)) {
        login.replace(at, 3, to);
      }
    }
    return JSONResponse(200, {{"id", options_.bot_user_id}, {"login", login}});
  }

  // Everything else is the app's own: it needs a valid app token.
  auto claims_text = VerifyRS256(Bearer(req, "Bearer "), options_.private_key_pem);
  if (!claims_text) return Unauthorized("A JSON web token could not be decoded");
  auto claims = nlohmann::json::parse(*claims_text, nullptr, false);
  if (claims.is_discarded() || claims.value("iss", "") != std::to_string(options_.app_id)) {
    return Unauthorized("'Issuer' claim ('iss') must be an Integer");
  }

  if (path == "/app" && req.method == "GET") {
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
    size_t begin = static_cast<size_t>(page - 1) * per_page;
    for (size_t i = begin; i < options_.installations.size() && i < begin + per_page; ++i) {
      const auto& inst = options_.installations[i];
      nlohmann::json item = {{"id", inst.id}, {"app_id", options_.app_id}};
      if (!inst.login.empty()) item["account"] = {{"login", inst.login}, {"id", inst.id * 10}};
      items.push_back(std::move(item));
    }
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
    std::string id(path.substr(kInstallations.size(), path.size() - kInstallations.size() - 14));
    bool known = false;
    for (const auto& inst : options_.installations) known |= std::to_string(inst.id) == id;
    if (!known) return JSONResponse(404, {{"message", "Not Found"}});
    std::string token = "ghs_" + id + "_" + std::to_string(tokens_.size() + 1);
    tokens_.push_back(token);
    auto expires = std::chrono::system_clock::now() + options_.token_lifetime;
    return JSONResponse(
        201, {{"token", token},
              {"expires_at", duration::FormatRFC3339(
                                 std::chrono::time_point_cast<std::chrono::seconds>(expires))}});
  }
  return JSONResponse(404, {{"message", "Not Found"}});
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

std::string TokenService::authority_host() const { return "https://" + server_.address() + "/"; }

std::vector<std::string> TokenService::tokens() const {
  std::lock_guard lock(mu_);
  return tokens_;
}

TokenService::Stats TokenService::GetStats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void TokenService::set_override(Override o) {
  std::lock_guard lock(mu_);
  override_ = std::move(o);
}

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
  auto form = loopback::ParseForm(req.body);
  std::string_view path = PathOf(req.target);
  if (req.method != "POST") return JSONResponse(405, {{"error", "invalid_request"}});

  if (path == "/token") {
    ++stats_.google_requests;
    if (form["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      return invalid("unsupported_grant_type", "Invalid grant_type");
    }
    auto claims_text = VerifyRS256(form["assertion"], options_.google_private_key_pem);
    if (!claims_text) return invalid("invalid_grant", "Invalid JWT Signature.");
    auto claims = nlohmann::json::parse(*claims_text, nullptr, false);
    if (claims.is_discarded() || claims.value("iss", "") != options_.google_client_email) {
      return invalid("invalid_grant", "Invalid issuer");
    }
    stats_.last_scope = claims.value("scope", "");
    std::string token = "ya29." + std::to_string(tokens_.size() + 1);
    tokens_.push_back(token);
    return JSONResponse(
        200,
        {{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", options_.expires_in}});
  }
  if (path == "/" + options_.azure_tenant + "/oauth2/v2.0/token") {
    ++stats_.azure_requests;
    if (form["grant_type"] != "client_credentials" ||
        form["client_assertion_type"] != "urn:ietf:params:oauth:client-assertion-type:jwt-bearer") {
      return invalid("invalid_request", "unsupported grant");
    }
    if (form["client_id"] != options_.azure_client_id) {
      return invalid("unauthorized_client", "Application not found in the directory.");
    }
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
