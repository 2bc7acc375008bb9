#include "test/fakeoidc/provider.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <nlohmann/json.hpp>

#include "util/base64/base64.h"

namespace vuvedu::fakeoidc {

namespace {

std::string BigNum(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

}  // namespace

struct Provider::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }

  std::string Sign(std::string_view input) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey);
    EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(md);
    sig.resize(len);
    return sig;
  }
};

Provider::Provider() : Provider(Behaviour{}) {}

Provider::Provider(Behaviour behaviour)
    : key_(std::make_unique<Key>()),
      server_([this](const loopback::Request& req, loopback::Conn& conn) { Serve(req, conn); }),
      behaviour_(behaviour) {
  key_->pkey = EVP_RSA_gen(2048);
}

Provider::~Provider() { server_.Stop(); }

errors::Status Provider::Start() { return server_.Start(); }

std::string Provider::issuer() const { return "http://" + server_.address(); }

std::string Provider::IssueIDToken(const std::string& subject, std::chrono::seconds valid_for,
                                   const std::string& nonce) const {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  nlohmann::json header{{"alg", "RS256"}, {"kid", "test-key"}, {"typ", "JWT"}};
  nlohmann::json claims{{"iss", issuer()},
                        {"sub", subject},
                        {"aud", "vorn-cd-cli"},
                        {"iat", now},
                        {"exp", now + valid_for.count()},
                        {"email", subject + "@example.com"}};
  if (!nonce.empty()) claims["nonce"] = nonce;
  std::string input =
      base64::EncodeRawURL(header.dump()) + "." + base64::EncodeRawURL(claims.dump());
  return input + "." + base64::EncodeRawURL(key_->Sign(input));
}

std::string Provider::AddRefreshToken(const std::string& subject) {
  std::lock_guard lock(mu_);
  std::string token = "refresh-" + std::to_string(++next_);
  refresh_tokens_[token] = subject;
  return token;
}

int Provider::refreshes() const {
  std::lock_guard lock(mu_);
  return refreshes_;
}

std::vector<std::string> Provider::client_ids() const {
  std::lock_guard lock(mu_);
  return client_ids_;
}

std::string Provider::last_id_token() const {
  std::lock_guard lock(mu_);
  return last_id_token_;
}

std::map<std::string, std::string> Provider::last_auth_request() const {
  std::lock_guard lock(mu_);
  return last_auth_;
}

void Provider::Serve(const loopback::Request& req, loopback::Conn& conn) {
  const std::string base = issuer();
  if (req.target == "/.well-known/openid-configuration") {
    nlohmann::json doc{
        {"issuer", base},
        {"authorization_endpoint", base + "/auth"},
        {"token_endpoint", base + "/token"},
        {"device_authorization_endpoint", base + "/device/code"},
        {"jwks_uri", base + "/keys"},
        {"response_types_supported",
         behaviour_.code_flow ? nlohmann::json{"code", "id_token"} : nlohmann::json{"id_token"}},
        {"subject_types_supported", {"public"}},
        {"id_token_signing_alg_values_supported", {"RS256"}},
        {"scopes_supported", {"openid", "profile", "email", "groups", "offline_access"}},
        {"token_endpoint_auth_methods_supported", {"client_secret_post"}}};
    conn.Write(loopback::Response(200, "application/json", doc.dump()));
    return;
  }
  if (req.target == "/keys") {
    nlohmann::json jwk{{"kty", "RSA"},
                       {"alg", "RS256"},
                       {"use", "sig"},
                       {"kid", "test-key"},
                       {"n", base64::EncodeRawURL(BigNum(key_->pkey, OSSL_PKEY_PARAM_RSA_N))},
                       {"e", base64::EncodeRawURL(BigNum(key_->pkey, OSSL_PKEY_PARAM_RSA_E))}};
    conn.Write(loopback::Response(200, "application/json", nlohmann::json{{"keys", {jwk}}}.dump()));
    return;
  }
  if (req.target.starts_with("/auth?")) {
    auto query = loopback::ParseForm(req.target.substr(6));
    std::string redirect = query["redirect_uri"];
    std::string location;
    if (query["response_type"] == "code") {
      std::lock_guard lock(mu_);
      last_auth_ = query;
      std::string code = "code-" + std::to_string(++next_);
      codes_[code] = {query["code_challenge"], redirect};
      location = redirect + "?code=" + code + "&state=" + query["state"];
    } else {
      std::string id_token = IssueIDToken("alice", std::chrono::hours(1), query["nonce"]);
      std::lock_guard lock(mu_);
      last_auth_ = query;
      last_id_token_ = id_token;
      location = redirect + "#id_token=" + id_token + "&state=" + query["state"];
    }
    conn.Write(loopback::Response(302, "text/plain", "", {"Location: " + location}));
    return;
  }
  if (req.target == "/token" && req.method == "POST" &&
      loopback::ParseForm(req.body)["grant_type"] == "authorization_code") {
    auto form = loopback::ParseForm(req.body);
    {
      std::lock_guard lock(mu_);
      client_ids_.push_back(form["client_id"]);
      auto it = codes_.find(form["code"]);
      bool ok = it != codes_.end() && it->second.redirect_uri == form["redirect_uri"];
      if (ok && !it->second.challenge.empty()) {
        unsigned char digest[32];
        EVP_Digest(form["code_verifier"].data(), form["code_verifier"].size(), digest, nullptr,
                   EVP_sha256(), nullptr);
        ok = base64::EncodeRawURL(std::string_view(reinterpret_cast<char*>(digest), 32)) ==
             it->second.challenge;
      }
      if (it != codes_.end()) codes_.erase(it);  // a code is good for one try
      if (!ok) {
        conn.Write(
            loopback::Response(400, "application/json",
                               R"({"error":"invalid_grant","error_description":"Invalid code"})"));
        return;
      }
    }
    nlohmann::json body{
        {"access_token", "access-code"}, {"token_type", "bearer"}, {"expires_in", 3600}};
    if (behaviour_.id_token) {
      std::string id_token = IssueIDToken("alice", std::chrono::hours(1));
      std::lock_guard lock(mu_);
      last_id_token_ = id_token;
      body["id_token"] = id_token;
    }
    if (behaviour_.refresh_token) body["refresh_token"] = AddRefreshToken("alice");
    conn.Write(loopback::Response(200, "application/json", body.dump()));
    return;
  }
  if (req.target == "/token" && req.method == "POST") {
    auto form = loopback::ParseForm(req.body);
    std::string subject;
    std::string next;
    {
      std::lock_guard lock(mu_);
      client_ids_.push_back(form["client_id"]);
      auto it = refresh_tokens_.find(form["refresh_token"]);
      if (form["grant_type"] != "refresh_token" || it == refresh_tokens_.end()) {
        conn.Write(loopback::Response(400, "application/json", R"({"error":"invalid_grant"})"));
        return;
      }
      subject = it->second;
      refresh_tokens_.erase(it);
      next = "refresh-" + std::to_string(++next_);
      refresh_tokens_[next] = subject;
      ++refreshes_;
    }
    std::string id_token = IssueIDToken(subject, std::chrono::hours(1));
    {
      std::lock_guard lock(mu_);
      last_id_token_ = id_token;
    }
    nlohmann::json body{{"access_token", "access-" + next},
                        {"token_type", "bearer"},
                        {"expires_in", 3600},
                        {"refresh_token", next},
                        {"id_token", id_token}};
    conn.Write(loopback::Response(200, "application/json", body.dump()));
    return;
  }
  conn.Write(loopback::Response(404, "text/plain", "not found"));
}

}  // namespace vuvedu::fakeoidc
