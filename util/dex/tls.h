// The client side of the connection to Dex, the OpenID Connect server the service can put in
// front of other identity providers: its TLS settings, its address with a scheme, and a
// transport that takes every request to the Dex server whatever URL it names (the issuer URL
// names the public server URL followed by "/api/dex", which the API server would otherwise
// proxy back to Dex).
//
//   dex::DexTLSConfig tls{.root_cas = pool};                          // verified by default
//   std::string addr = dex::DexServerAddressWithProtocol("dex:5556", &tls);  // "https://dex:5556"
//   auto transport = dex::NewDexRewriteURLRoundTripper(addr, dex::NewDexTransport(&tls, {}));
//   // GET https://cd.example.com/api/dex/keys  ->  GET https://dex:5556/api/dex/keys
//
// The Dex server's certificate is always verified, against the configured roots or the system
// store; strict validation also pins its leaf certificate.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/errors/errors.h"
#include "util/http/http.h"
#include "util/http/url.h"
#include "util/tls/tls.h"

namespace vuvedu::dex {

// How the API server reaches Dex. Absent (a null pointer) counts as TLS disabled.
struct DexTLSConfig {
  // Dex is reached over plain HTTP.
  bool disable_tls = false;
  // The Dex server's leaf certificate must also be exactly `certificate`.
  bool strict_validation = false;
  // Trusted roots; empty: the system store.
  tls::CertPool root_cas;
  // The expected Dex server (leaf) certificate, DER.
  std::string certificate;
};

// The message of a strictly validated Dex server that presents another certificate.
inline constexpr std::string_view kCertificateMismatch = "dex server certificate does not match";

// No settings or TLS disabled: none (plain connections). Otherwise TLS settings that verify
// the server's chain and name against `root_cas` (the system store when it is empty) and, with
// strict validation, also pin `certificate` as the only acceptable leaf.
std::optional<tls::ClientConfig> TLSConfig(const DexTLSConfig* config);

// `address` unchanged when it holds "://"; otherwise "http://" (no settings or TLS disabled)
// or "https://" in front of it.
std::string DexServerAddressWithProtocol(std::string_view address, const DexTLSConfig* config);

// A libcurl transport with `base` and the TLS settings of TLSConfig(config). A strictly
// validated server that presents another certificate fails the request with
// kCertificateMismatch.
http::RoundTripperPtr NewDexTransport(const DexTLSConfig* config, http::CurlOptions base);

// Sends every request to the scheme and host of the Dex server (the Host header too), path and
// query unchanged.
class DexRewriteURLRoundTripper final : public http::RoundTripper {
 public:
  DexRewriteURLRoundTripper(std::optional<http::URL> dex_url, std::string address,
                            http::RoundTripperPtr transport)
      : dex_url_(std::move(dex_url)), address_(std::move(address)), t_(std::move(transport)) {}
  // Fails with "invalid Dex server address %q: %v" when the address did not parse, and with
  // the request URL's parse error.
  errors::Result<http::Response> RoundTrip(http::Request& request) override;

 private:
  std::optional<http::URL> dex_url_;
  std::string address_;
  http::RoundTripperPtr t_;
};

// Parses `address` (with its scheme) for the rewriting transport over `transport`.
std::shared_ptr<DexRewriteURLRoundTripper> NewDexRewriteURLRoundTripper(
    const std::string& address, http::RoundTripperPtr transport);

}  // namespace vuvedu::dex
