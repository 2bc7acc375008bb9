#include "util/cert/cert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "util/cert/parse.h"
#include "util/tls/tls.h"

namespace vuvedu::cert {
namespace {

// A private folder per test: tests run in parallel.
std::filesystem::path MakeTempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "cert-test-XXXXXX").string();
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
  return pattern;
}

TEST(CertTest, CertificatesOfAServer) {
  namespace fs = std::filesystem;
  fs::path root = MakeTempDir();
  fs::path dir = root / "tls";
  fs::create_directories(dir);
  fs::create_directories(root / "tls-other");
  auto pair = tls::GenerateX509KeyPair({.hosts = {"git.example.com"}, .organization = "test"});
  ASSERT_TRUE(pair) << pair.error().message();
  std::string pem = tls::EncodeX509KeyPairString(*pair).first;
  std::ofstream(dir / "git.example.com") << pem;
  std::ofstream(dir / "plain.example.com") << "no certificate";
  std::ofstream(root / "tls-other" / "x") << pem;
  setenv("VUVEDU_TLS_DATA_PATH", dir.c_str(), 1);

  struct Case {
    std::string server;
    std::string bundle;  // GetCertBundlePathForRepository
    std::string error;   // GetCertificateForConnect; "" when it succeeds
    size_t certs = 0;
  };
  const Case cases[] = {
      {"git.example.com:8443", (dir / "git.example.com").string(), "", 1},
      {"git.example.com", (dir / "git.example.com").string(), "", 1},
      {"plain.example.com", "", "no certificates found in existing file"},
      {"missing.example.com", "", "", 0},
      {"../git.example.com", "", "could not get certificate for host ../git.example.com"},
      // A sibling folder whose name begins with the data folder's name is outside it too.
      {"../tls-other/x", "", "could not get certificate for host ../tls-other/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto path = GetCertBundlePathForRepository(c.server);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, c.bundle);
    auto certs = GetCertificateForConnect(c.server);
    if (c.error.empty()) {
      ASSERT_TRUE(certs) << certs.error().message();
      EXPECT_EQ(certs->size(), c.certs);
    } else {
      ASSERT_FALSE(certs);
      EXPECT_EQ(certs.error().message(), c.error);
    }
  }
  auto pool = GetCertPoolFromPEMData({pem + pem, "junk", ""});
  EXPECT_EQ(pool.certs.size(), 2u);
  unsetenv("VUVEDU_TLS_DATA_PATH");
  fs::remove_all(root);
}

}  // namespace
}  // namespace vuvedu::cert

namespace vuvedu::cert {
namespace {

TEST(CertTest, PEMBlocksFromData) {
  const std::string block = "-----BEGIN CERTIFICATE-----\nMIIB\nAAAA\n-----END CERTIFICATE-----\n";
  auto two = ParseTLSCertificatesFromData("junk\n" + block + "between\r\n" + block +
                                          "-----BEGIN CERTIFICATE-----\nunfinished\n");
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(*two, (std::vector<std::string>{block, block}));

  std::string many;
  for (int i = 0; i < 257; ++i) many += block;
  auto limit = ParseTLSCertificatesFromData(many);
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error().message(), "limit exceeded");

  std::string longest = "-----BEGIN CERTIFICATE-----\n";
  for (int i = 0; i < 128; ++i) longest += "AAAA\n";
  auto lines = ParseTLSCertificatesFromData(longest + "-----END CERTIFICATE-----\n");
  ASSERT_FALSE(lines);
  EXPECT_EQ(lines.error().message(), "maximum number of lines exceeded during certificate parsing");

  // 128 lines (markers included) and 256 blocks are the most that is read.
  std::string at_limit = "-----BEGIN CERTIFICATE-----\n";
  for (int i = 0; i < 126; ++i) at_limit += "AAAA\n";
  auto ok_lines = ParseTLSCertificatesFromData(at_limit + "-----END CERTIFICATE-----\n");
  ASSERT_TRUE(ok_lines);
  EXPECT_EQ(ok_lines->size(), 1u);
  std::string blocks256;
  for (int i = 0; i < 256; ++i) blocks256 += block;
  auto ok_blocks = ParseTLSCertificatesFromData(blocks256);
  ASSERT_TRUE(ok_blocks);
  EXPECT_EQ(ok_blocks->size(), 256u);
  // Blocks of other types are not certificates and are passed over.
  auto other = ParseTLSCertificatesFromData(
      "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + block);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, std::vector<std::string>{block});

  auto missing = ParseTLSCertificatesFromPath("/nonexistent/ca.crt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /nonexistent/ca.crt: no such file or directory");
}

}  // namespace
}  // namespace vuvedu::cert
