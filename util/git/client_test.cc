/*
 * Tests GetRepoHTTPClient from the far side of the connection: loopback servers answer with what
 * they saw, and the tests read it from the response body. CertEchoServer echoes the subject of the
 * client certificate, and the fixture gives each test a fresh server, client key pair and
 * certificate directory. Stored certificates are read when a client is built, so tests that change
 * them build a new client afterwards.
 */
#include "util/git/client.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "test/env/scoped_env.h"
#include "test/gitserver/gitserver.h"
#include "test/loopback/server.h"
#include "util/log/log.h"
#include "util/tls/tls.h"

namespace vuvedu::git {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// An HTTPS server on loopback that asks every client for a certificate (accepting any) and
// answers "client=<subject>" or "client=none"; "/redirect" answers 302.
class CertEchoServer {
 public:
  CertEchoServer() : tls_(asio::ssl::context::tls_server) {
    auto pair = tls::GenerateX509KeyPair({.hosts = {"127.0.0.1"}, .organization = "repo host"});
    auto [cert, key] = tls::EncodeX509KeyPair(*pair);
    cert_pem_ = cert;
    tls_.use_certificate_chain(asio::buffer(cert));
    tls_.use_private_key(asio::buffer(key), asio::ssl::context::pem);
    // SSL_VERIFY_PEER makes the server ask for a certificate, but a client without one may still
    // connect. The callback returns 1 for whatever is presented, so self-signed test certificates
    // pass.
    SSL_CTX_set_verify(tls_.native_handle(), SSL_VERIFY_PEER,
                       [](int, X509_STORE_CTX*) { return 1; });
    acceptor_.open(tcp::v4());
    // Port 0 lets the system choose a free port; URL() reads the chosen one back from the
    // acceptor.
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    // Started last, when the TLS context and the listening socket that Loop uses are ready.
    thread_ = std::thread([this] { Loop(); });
  }
  ~CertEchoServer() {
    // The flag alone would not wake a thread blocked in accept, so a throwaway connection follows
    // it. Loop then sees the flag and returns, and join can finish before the members are
    // destroyed.
    stopping_ = true;
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string URL(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  const std::string& cert_pem() const { return cert_pem_; }

 private:
  // Serves one connection at a time, one request on each. That is enough because the client opens
  // a new connection for every request.
  void Loop() {
    while (!stopping_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
      stream.handshake(asio::ssl::stream_base::server, ec);
      // Expected in the tests where the client distrusts the server; the loop has to go on and
      // serve the next attempt.
      if (ec) continue;  // the client refused our certificate
      asio::streambuf buf;
      // Reads up to the blank line after the headers; the GET requests used here have no body.
      asio::read_until(stream, buf, "\r\n\r\n", ec);
      std::string request(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
      std::string body = "client=none";
      // SSL_get_peer_certificate hands over a reference that must be released with X509_free, and
      // gives null when the client sent no certificate.
      if (X509* peer = SSL_get_peer_certificate(stream.native_handle())) {
        char name[256];
        X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name);
        body = std::string("client=") + name;
        X509_free(peer);
      }
      std::string response =
          request.starts_with("GET /redirect ")
              ? loopback::Response(302, "text/plain", "moved", {"Location: /elsewhere"})
              : loopback::Response(200, "text/plain", body);
      asio::write(stream, asio::buffer(response), ec);
      stream.shutdown(ec);
    }
  }

  asio::io_context io_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_{io_};
  std::string cert_pem_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

errors::Result<http::Response> Get(const http::RoundTripperPtr& client, const std::string& url) {
  http::Request req{.url = url};
  return client->RoundTrip(req);
}

class RepoHTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = testgit::ScratchDir::Make();
    ASSERT_TRUE(dir);
    dir_ = std::move(*dir);
    // Points the certificate directory at the scratch directory, so certificates stored on the
    // machine cannot affect the result.
    tls_data_ = std::make_unique<testenv::ScopedEnv>("VUVEDU_TLS_DATA_PATH", dir_->path());
    // The organization "tool" is what the server later reports as "/O=tool".
    auto pair = tls::GenerateX509KeyPair({.hosts = {"client"}, .organization = "tool"});
    auto [cert, key] = tls::EncodeX509KeyPair(*pair);
    client_cert_ = cert;
    client_key_ = key;
  }
  // Stores `pem` as the certificates of 127.0.0.1.
  void Store(const std::string& pem) { std::ofstream(dir_->path() + "/127.0.0.1") << pem; }

  std::unique_ptr<testgit::ScratchDir> dir_;
  std::unique_ptr<testenv::ScopedEnv> tls_data_;
  std::string client_cert_, client_key_;
  CertEchoServer server_;
};

TEST_F(RepoHTTPClientTest, StoredCertificatesReplaceTheSystemRoots) {
  auto creds = NewHTTPSCreds("", "", "", client_cert_, client_key_, false,
                             std::make_shared<NoopCredsStore>(), false);
  // Nothing stored: the system's roots, which do not know the server.
  auto resp = Get(GetRepoHTTPClient(server_.URL("/"), false, creds, "", ""), server_.URL("/"));
  ASSERT_FALSE(resp);

  // Another certificate stored: still refused, the system's roots no longer apply either.
  auto other = tls::GenerateX509KeyPair({.hosts = {"127.0.0.1"}, .organization = "other"});
  // This certificate names the same host but has another key, so a match by name alone would
  // wrongly let the connection through.
  Store(tls::EncodeX509KeyPair(*other).first);
  resp = Get(GetRepoHTTPClient(server_.URL("/"), false, creds, "", ""), server_.URL("/"));
  ASSERT_FALSE(resp);

  // The server's certificate is self-signed, so storing it is enough to make it the trusted root.
  Store(server_.cert_pem());
  resp = Get(GetRepoHTTPClient(server_.URL("/"), false, creds, "", ""), server_.URL("/"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "client=/O=tool");
}

TEST_F(RepoHTTPClientTest, InsecureAcceptsAnyServerAndStillPresentsTheCertificate) {
  auto creds = NewHTTPSCreds("", "", "", client_cert_, client_key_, true,
                             std::make_shared<NoopCredsStore>(), false);
  auto client = GetRepoHTTPClient(server_.URL("/"), true, creds, "", "");
  auto resp = Get(client, server_.URL("/"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "client=/O=tool");

  // Redirects come back as they are.
  resp = Get(client, server_.URL("/redirect"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(http::HeaderGet(resp->header, "Location"), "/elsewhere");

  // Credentials of other kinds, or without a certificate, present none.
  for (const auto& none : std::vector<std::shared_ptr<const Creds>>{
           std::make_shared<NopCreds>(),
           NewHTTPSCreds("u", "p", "", client_cert_, "", true, nullptr, false)}) {
    resp = Get(GetRepoHTTPClient(server_.URL("/"), true, none, "", ""), server_.URL("/"));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "client=none");
  }
}

TEST_F(RepoHTTPClientTest, CertificateAndKeyThatDoNotMatchAreLoggedAndLeftOut) {
  auto stranger = tls::GenerateX509KeyPair({.hosts = {"x"}, .organization = "x"});
  // The certificate belongs to the fixture's key and the key to the stranger, so each is valid but
  // they form no pair.
  auto creds = NewHTTPSCreds("", "", "", client_cert_, tls::EncodeX509KeyPair(*stranger).second,
                             true, nullptr, false);
  std::ostringstream logs;
  log::SetOutput(&logs);
  auto resp = Get(GetRepoHTTPClient(server_.URL("/"), true, creds, "", ""), server_.URL("/"));
  // Reset before the first ASSERT, which could return early and leave the logger writing to a
  // destroyed stream.
  log::SetOutput(nullptr);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "client=none");
  EXPECT_NE(logs.str().find("Could not load Client Certificate: tls: private key does not match"),
            std::string::npos)
      << logs.str();
}

TEST_F(RepoHTTPClientTest, ProxyChosenPerRequest) {
  std::vector<std::string> seen;
  std::mutex mu;
  loopback::Server proxy([&](const loopback::Request& req, loopback::Conn& conn) {
    // The handler may run on a thread of the server while the test reads `seen`, so both sides
    // take the mutex.
    std::lock_guard lock(mu);
    seen.push_back(req.target);
    conn.Write(loopback::Response(200, "text/plain", "via proxy"));
  });
  ASSERT_TRUE(proxy.Start());
  loopback::Server direct([](const loopback::Request&, loopback::Conn& conn) {
    conn.Write(loopback::Response(200, "text/plain", "direct"));
  });
  ASSERT_TRUE(direct.Start());

  auto client = GetRepoHTTPClient("http://repo.example", false, std::make_shared<NopCreds>(),
                                  "http://" + proxy.address(), "skip.example");
  // The name repo.example need not resolve: the client connects to the proxy and sends it the full
  // URL, which is why `seen` holds an absolute address.
  auto resp = Get(client, "http://repo.example/api");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "via proxy");
  // Loopback addresses are never proxied.
  resp = Get(client, "http://" + direct.address() + "/api");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "direct");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, std::vector<std::string>{"http://repo.example/api"});
}

}  // namespace
}  // namespace vuvedu::git
