/*
 * Verifies tokens against a discovery document and signing keys that are fetched when first needed
 * and then shared by later calls. Verify chooses the audiences to try and runs VerifyOnce for
 * each; that takes the stored discovery from Get, checks the token and, after a signature failure,
 * checks once more against a new discovery. Discoveries and key sets are handed out as shared
 * pointers, so a thread can finish with an old one while another replaces it. The mutexes guard
 * just those stored pointers and are released before a request goes out.
 */
#include "util/oidc/provider.h"

#include <map>

#include "util/gofmt/gofmt.h"
#include "util/jsonread/jsonread.h"
#include "util/log/log.h"
#include "util/security/security.h"
#include "util/settings/record.h"

namespace vuvedu::oidc {

using errors::Result;

namespace {

// VerifyOnce searches error messages for this text to decide whether to discover again, so it has
// to match the wording of VerifyIDToken's signature error. Check puts it in front of key-fetch
// errors to send them down the same path.
constexpr std::string_view kSignatureFailure = "failed to verify signature";

// One discovery: the document and, once the first verification needed them, its keys.
class Discovered {
 public:
  Discovered(DiscoveredProvider meta, http::RoundTripperPtr client)
      : meta_(std::move(meta)), client_(std::move(client)) {
    // Entries that are not strings are dropped and do not fail the discovery.
    for (const auto& alg :
         jsonread::Array(meta_.document, "id_token_signing_alg_values_supported")) {
      if (alg.is_string()) algorithms_.push_back(alg.get<std::string>());
    }
  }

  const DiscoveredProvider& meta() const { return meta_; }
  const std::vector<std::string>& algorithms() const { return algorithms_; }

  // The key set of "jwks_uri", fetched on the first call that finds none.
  Result<std::shared_ptr<const KeySet>> Keys(const context::Context& ctx) {
    {
      std::lock_guard lock(mu_);
      if (keys_) return keys_;
    }
    const std::string url = jsonread::String(meta_.document, "jwks_uri");
    http::Request req{.method = "GET", .url = url, .ctx = ctx};
    req.header["Accept"] = {"application/json"};
    auto resp = client_->RoundTrip(req);
    // Each failure returns before `keys_` is set, so the next call fetches again.
    if (!resp) return std::unexpected(resp.error());
    if (resp->status != 200) {
      return errors::Fail("{} {}: {}", resp->status, http::StatusText(resp->status), resp->body);
    }
    auto keys = KeySet::Parse(resp->body);
    if (!keys) return std::unexpected(keys.error());
    std::lock_guard lock(mu_);
    // Callers that found no keys at the same moment may each have fetched; the last to finish sets
    // what later calls get.
    keys_ = *keys;
    return keys_;
  }

 private:
  DiscoveredProvider meta_;
  http::RoundTripperPtr client_;
  std::vector<std::string> algorithms_;
  std::mutex mu_;
  std::shared_ptr<const KeySet> keys_;
};

class ProviderImpl final : public Provider {
 public:
  ProviderImpl(std::string issuer_url, http::RoundTripperPtr client)
      : issuer_url_(std::move(issuer_url)), client_(std::move(client)) {}

  Result<oidc::Endpoint> Endpoint() override {
    auto p = Get();
    if (!p) return std::unexpected(p.error());
    return (*p)->meta().endpoint;
  }

  Result<OIDCConfiguration> ParseConfig() override {
    auto p = Get();
    if (!p) return std::unexpected(p.error());
    return oidc::ParseConfig((*p)->meta());
  }

  Result<IDToken> Verify(const context::Context& ctx, std::string_view token,
                         const settings::VuveDUSettings& settings) override {
    auto failed = [](const errors::Error& err) {
      return std::unexpected(errors::Wrap(err, "failed to verify provider token"));
    };
    auto has_aud = security::UnverifiedHasAudClaim(token);
    if (!has_aud) {
      return std::unexpected(
          errors::Wrap(has_aud.error(), "failed to determine whether the token has an aud claim"));
    }
    // Without an audience claim there is nothing to compare, so the client id is empty and the
    // setting alone decides whether the check is skipped.
    if (!*has_aud) {
      auto verified =
          VerifyOnce(ctx, "", token, settings.SkipAudienceCheckWhenTokenHasNoAudience());
      if (!verified) return failed(verified.error());
      return verified;
    }
    const std::vector<std::string> audiences = settings.OAuth2AllowedAudiences();
    if (audiences.empty()) {
      return errors::Fail("token has an audience claim, but no allowed audiences are configured");
    }
    // Sorted by audience, so the combined message lists them alphabetically and not in configured
    // order.
    std::map<std::string, errors::Error> by_audience;
    std::optional<errors::Error> last;
    for (const auto& aud : audiences) {
      auto verified = VerifyOnce(ctx, aud, token, false);
      if (verified) return verified;
      last = verified.error();
      // Another audience cannot make an expired token valid. The break comes before the error is
      // recorded, so if "a" mismatches and "b" reports the expiry, the final message names "a"
      // only.
      if (errors::Is(*last, ErrTokenExpired())) break;
      by_audience.emplace(aud, *last);
    }
    // An expiry found on the first audience stays the expiry; found after other audiences
    // failed, it reads as the audience failure.
    if (by_audience.empty()) return failed(*last);
    std::string text = "token verification failed for all audiences: ";
    bool first = true;
    for (const auto& [aud, err] : by_audience) {
      text += (first ? "" : ", ") + gofmt::Sprintf("error for aud %q: %v", aud, err);
      first = false;
    }
    return failed(errors::Error(text));
  }

 private:
  // The stored discovery, or a new one (stored on success).
  Result<std::shared_ptr<Discovered>> Get() {
    {
      std::lock_guard lock(mu_);
      if (discovered_) return discovered_;
    }
    auto fresh = Discover();
    if (!fresh) return std::unexpected(fresh.error());
    std::lock_guard lock(mu_);
    // If another thread stored its discovery first, that one is kept and returned, and this one is
    // dropped.
    if (!discovered_) discovered_ = *fresh;
    return discovered_;
  }

  Result<std::shared_ptr<Discovered>> Discover() {
    log::Info(gofmt::Sprintf("Initializing OIDC provider (issuer: %s)", issuer_url_));
    // Not cancelled with any request: the result serves every later one.
    auto meta = oidc::Discover(context::Background(), *client_, issuer_url_);
    if (!meta) {
      return std::unexpected(
          gofmt::Errorf("failed to query provider %q: %w", issuer_url_, meta.error()));
    }
    // Parsed for the log line only: a document that fails here is still stored, and the
    // ParseConfig method reports the error to its caller.
    if (auto config = oidc::ParseConfig(*meta)) {
      log::Info(gofmt::Sprintf("OIDC supported scopes: %v", config->scopes_supported));
    }
    return std::make_shared<Discovered>(std::move(*meta), client_);
  }

  Result<IDToken> Check(const context::Context& ctx, Discovered& p, const std::string& client_id,
                        std::string_view token, bool skip) {
    auto keys = p.Keys(ctx);
    if (!keys) {
      return std::unexpected(gofmt::Errorf("%s: failed to fetch the provider's keys: %v",
                                           std::string(kSignatureFailure), keys.error()));
    }
    // The expected issuer is the configured URL, not one taken from the discovery document.
    return VerifyIDToken(token, **keys,
                         {.issuer = issuer_url_,
                          .client_id = client_id,
                          .skip_client_id_check = skip,
                          .algorithms = p.algorithms()});
  }

  Result<IDToken> VerifyOnce(const context::Context& ctx, const std::string& client_id,
                             std::string_view token, bool skip) {
    auto p = Get();
    if (!p) return std::unexpected(p.error());
    auto verified = Check(ctx, **p, client_id, token, skip);
    // Success and errors such as an expiry or a wrong audience return here; new keys would not
    // change them.
    if (verified || verified.error().message().find(kSignatureFailure) == std::string::npos) {
      return verified;
    }
    // The provider may have new keys, or be another provider now.
    auto fresh = Discover();
    // The caller gets the original signature error, not the failure of the second discovery.
    if (!fresh) return verified;
    auto again = Check(ctx, **fresh, client_id, token, skip);
    if (!again) return again;
    log::Info("New OIDC settings detected");
    std::lock_guard lock(mu_);
    // Replaces whatever is stored, unlike Get. This happens only after the new discovery has
    // verified a token, so a token with a bad signature cannot displace working keys.
    discovered_ = *fresh;
    return again;
  }

  std::string issuer_url_;
  http::RoundTripperPtr client_;
  std::mutex mu_;
  std::shared_ptr<Discovered> discovered_;
};

}  // namespace

std::shared_ptr<Provider> NewOIDCProvider(std::string issuer_url, http::RoundTripperPtr client) {
  return std::make_shared<ProviderImpl>(std::move(issuer_url), std::move(client));
}

}  // namespace vuvedu::oidc
