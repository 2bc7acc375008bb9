/*
 * Checks how the scheme is chosen, how the server certificate is verified and how requests are
 * redirected to Dex. The fixture starts a loopback HTTPS server with a freshly generated
 * certificate and echoes the Host and target it receives, so one response body proves where a
 * request went and what it asked for. Get builds the same transport stack for each case from that
 * case's settings alone.
 */
#include "util/dex/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/loopback/server.h"

namespace vuvedu::dex {
namespace {

using ::testing::HasSubstr;

TEST(DexAddress, SchemeFromTheTLSSettings) {
  DexTLSConfig tls;
  DexTLSConfig off{.disable_tls = true};
  EXPECT_EQ(DexServerAddressWithProtocol("dex:5556", nullptr), "http://dex:5556");
  EXPECT_EQ(DexServerAddressWithProtocol("dex:5556", &off), "http://dex:5556");
  EXPECT_EQ(DexServerAddressWithProtocol("dex:5556", &tls), "https://dex:5556");
  // In these two cases the scheme in the address contradicts the settings, and the address must
  // win.
  EXPECT_EQ(DexServerAddressWithProtocol("http://dex:5556", &tls), "http://dex:5556");
  EXPECT_EQ(DexServerAddressWithProtocol("https://dex:5556", &off), "https://dex:5556");
  EXPECT_FALSE(TLSConfig(nullptr).has_value());
  EXPECT_FALSE(TLSConfig(&off).has_value());
}

// A Dex server over HTTPS with its own certificate, answering with the request's Host and
// target.
class DexTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = tls::GenerateX509KeyPair({.hosts = {"127.0.0.1"}, .organization = "Dex"});
    ASSERT_TRUE(pair.has_value());
    cert_ = pair->certificates.front();
    // The second certificate names the same host, so only the pin, not the host name check, can
    // tell the two apart.
    auto other = tls::GenerateX509KeyPair({.hosts = {"127.0.0.1"}, .organization = "Other"});
    ASSERT_TRUE(other.has_value());
    other_cert_ = other->certificates.front();
    loopback::ServerOptions options;
    std::tie(options.tls_cert_pem, options.tls_key_pem) = tls::EncodeX509KeyPair(*pair);
    server_ = std::make_unique<loopback::Server>(
        [](const loopback::Request& req, loopback::Conn& conn) {
          conn.Write(
              loopback::Response(200, "text/plain", req.headers.at("host") + " " + req.target));
        },
        options);
    ASSERT_TRUE(server_->Start());
  }

  errors::Result<http::Response> Get(const DexTLSConfig& tls, const std::string& url) {
    // The address and the transport use the same settings, which keeps the scheme and the TLS
    // options in step.
    auto transport = NewDexRewriteURLRoundTripper(
        DexServerAddressWithProtocol(server_->address(), &tls), NewDexTransport(&tls, {}));
    http::Request req{.url = url};
    return transport->RoundTrip(req);
  }

  std::string cert_, other_cert_;
  std::unique_ptr<loopback::Server> server_;
};

// Each case changes the roots or the pin while the server stays the same. An expected error of
// "SSL" matches libcurl's text for a failed chain check, while the pinning case expects Dex's own
// message.
TEST_F(DexTLSTest, TheServerCertificateIsVerified) {
  const tls::CertPool dex_root{.certificates = {cert_}};
  // With both roots trusted the chain check passes, so the failure in the case that expects the
  // other certificate can come only from the pin.
  const tls::CertPool both{.certificates = {other_cert_, cert_}};
  struct Case {
    std::string name;
    DexTLSConfig tls;
    std::string error;  // empty: answered
  };
  // The last case pins the right certificate but configures no roots: a matching pin must not
  // stand in for a trusted chain.
  const std::vector<Case> cases = {
      {"system roots do not know it", {}, "SSL"},
      {"configured roots", {.root_cas = dex_root}, ""},
      {"strict, the expected certificate",
       {.strict_validation = true, .root_cas = dex_root, .certificate = cert_},
       ""},
      {"strict, another certificate expected",
       {.strict_validation = true, .root_cas = both, .certificate = other_cert_},
       "dex server certificate does not match"},
      {"strict verifies the chain too", {.strict_validation = true, .certificate = cert_}, "SSL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The issuer URL names the public server; the request goes to Dex.
    auto resp = Get(c.tls, "https://cd.example.com/api/dex/keys?x=1");
    if (c.error.empty()) {
      ASSERT_TRUE(resp.has_value()) << resp.error().message();
      // The public host is gone from the echoed Host, while path and query are intact.
      EXPECT_EQ(resp->body, server_->address() + " /api/dex/keys?x=1");
    } else {
      ASSERT_FALSE(resp.has_value());
      EXPECT_THAT(resp.error().message(), HasSubstr(c.error));
    }
  }
}

// Construction accepts the malformed address; the error appears on the first RoundTrip, before
// anything is sent.
TEST(DexRewrite, AnAddressThatDoesNotParse) {
  auto transport =
      NewDexRewriteURLRoundTripper("http://[bad", std::make_shared<http::CurlTransport>());
  http::Request req{.url = "http://x/y"};
  auto resp = transport->RoundTrip(req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_THAT(resp.error().message(), HasSubstr("invalid Dex server address \"http://[bad\""));
}

}  // namespace
}  // namespace vuvedu::dex
