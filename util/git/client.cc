/*
 * Builds the HTTP transport for one repository from its URL, credentials and proxy settings.
 * Stored certificates and the client certificate are read while the client is being built, so a
 * later change to them needs a new client; the proxy is picked again for each request.
 */
#include "util/git/client.h"

#include <limits>

#include "util/cert/cert.h"
#include "util/env/env.h"
#include "util/http/url.h"
#include "util/log/log.h"
#include "util/proxy/proxy.h"
#include "util/tls/tls.h"

namespace vuvedu::git {

duration::Duration GitRequestTimeout() {
  // Initialized once, even with several threads calling, so a later change of the variable has no
  // effect in this process.
  static const duration::Duration timeout =
      env::ParseDurationFromEnv("VUVEDU_GIT_REQUEST_TIMEOUT", std::chrono::seconds(15),
                                duration::Duration::zero(), duration::Duration::max());
  return timeout;
}

http::RoundTripperPtr GetRepoHTTPClient(std::string_view repo_url, bool insecure,
                                        const std::shared_ptr<const Creds>& creds,
                                        std::string_view proxy_url, std::string_view no_proxy) {
  http::CurlOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(GitRequestTimeout());
  options.follow_redirects = false;
  // Each request of the transport runs on a connection of its own, closed when it ends.
  proxy::Callback pick = proxy::GetCallback(proxy_url, no_proxy);
  options.proxy_func =
      [pick](const http::Request& request) -> errors::Result<std::optional<std::string>> {
    auto url = pick(&request);
    if (!url) return std::unexpected(url.error());
    if (!*url) return std::nullopt;
    return (*url)->String();
  };

  // With insecure set, stored certificates are not even looked up. A URL that does not parse, or a
  // host with nothing stored, leaves options.roots unset.
  if (insecure) {
    options.insecure = true;
  } else if (auto url = http::ParseURL(repo_url)) {
    auto pem = cert::GetCertificateForConnect(url->host);
    if (pem && !pem->empty()) {
      tls::CertPool roots;
      for (auto& c : cert::GetCertPoolFromPEMData(*pem).certs) {
        roots.certificates.push_back(std::move(c.der));
      }
      options.roots = std::move(roots);
    }
  }

  // The cast gives null for null credentials and for other kinds, and both skip the client
  // certificate.
  if (auto* https = dynamic_cast<const GenericHTTPSCreds*>(creds.get());
      https != nullptr && https->HasClientCert()) {
    std::string cert = https->GetClientCertData();
    std::string key = https->GetClientCertKey();
    // The pair is checked before either half is moved into the options, so both are set or neither
    // is.
    if (auto pair = tls::ParseX509KeyPair(cert, key)) {
      options.client_cert_pem = std::move(cert);
      options.client_key_pem = std::move(key);
    } else {
      log::Errorf("Could not load Client Certificate: %v", pair.error());
    }
  }
  return std::make_shared<http::CurlTransport>(std::move(options));
}

}  // namespace vuvedu::git
