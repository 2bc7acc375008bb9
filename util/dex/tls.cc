/*
 * Prepares client connections to Dex: it derives TLS settings and a URL scheme from one
 * configuration, and stacks transports that act on them. A request enters the rewriting transport,
 * which swaps in Dex's scheme and host, and goes on to the transport it wraps. When that is the
 * one from NewDexTransport, libcurl sends the request and a pinning failure comes back under a
 * Dex-specific message.
 */
#include "util/dex/tls.h"

#include "util/gofmt/gofmt.h"

namespace vuvedu::dex {

namespace {

bool TLSOff(const DexTLSConfig* config) { return config == nullptr || config->disable_tls; }

// Names a pinning failure as the Dex server's.
class DexTransport final : public http::RoundTripper {
 public:
  explicit DexTransport(http::RoundTripperPtr inner) : inner_(std::move(inner)) {}
  errors::Result<http::Response> RoundTrip(http::Request& request) override {
    auto resp = inner_->RoundTrip(request);
    // Other errors, such as an untrusted chain, pass through unchanged. The pinning error is kept
    // as the cause.
    if (!resp && errors::Is(resp.error(), http::ErrCertificateNotPinned())) {
      return std::unexpected(
          errors::Error::WithCause(std::string(kCertificateMismatch), resp.error()));
    }
    return resp;
  }

 private:
  http::RoundTripperPtr inner_;
};

}  // namespace

std::optional<tls::ClientConfig> TLSConfig(const DexTLSConfig* config) {
  // This test also guards the dereferences below against a null config.
  if (TLSOff(config)) return std::nullopt;
  tls::ClientConfig out;
  if (!config->root_cas.empty()) out.roots = config->root_cas;
  if (config->strict_validation) out.pinned_certificate = config->certificate;
  return out;
}

std::string DexServerAddressWithProtocol(std::string_view address, const DexTLSConfig* config) {
  if (address.find("://") != std::string_view::npos) return std::string(address);
  return (TLSOff(config) ? "http://" : "https://") + std::string(address);
}

http::RoundTripperPtr NewDexTransport(const DexTLSConfig* config, http::CurlOptions base) {
  // With TLS off, `base` goes to libcurl as the caller built it.
  if (auto tls = TLSConfig(config)) http::ApplyTLSConfig(*tls, base);
  return std::make_shared<DexTransport>(std::make_shared<http::CurlTransport>(std::move(base)));
}

errors::Result<http::Response> DexRewriteURLRoundTripper::RoundTrip(http::Request& request) {
  // A bad address is reported on each request, not at construction. Parsing again recovers the
  // reason; an address that parses but names no host gets its own text.
  if (!dex_url_) {
    auto parsed = http::ParseURL(address_);
    return std::unexpected(
        gofmt::Errorf("invalid Dex server address %q: %v", address_,
                      parsed ? errors::Error("it has no host") : parsed.error()));
  }
  auto url = http::ParseURL(request.url);
  if (!url) return std::unexpected(url.error());
  url->scheme = dex_url_->scheme;
  url->host = dex_url_->host;
  // The caller's request is changed in place, so it holds the Dex URL after the call.
  request.url = url->String();
  // The host of the URL is the one sent.
  request.header.erase("Host");
  return t_->RoundTrip(request);
}

std::shared_ptr<DexRewriteURLRoundTripper> NewDexRewriteURLRoundTripper(
    const std::string& address, http::RoundTripperPtr transport) {
  std::optional<http::URL> dex_url;
  if (auto parsed = http::ParseURL(address); parsed && !parsed->host.empty()) {
    dex_url = std::move(*parsed);
  }
  return std::make_shared<DexRewriteURLRoundTripper>(std::move(dex_url), address,
                                                     std::move(transport));
}

}  // namespace vuvedu::dex
