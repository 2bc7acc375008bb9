#include "util/cert/cert.h"
#include "util/cert/parse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "util/tls/tls.h"

namespace vuvedu::cert {
namespace {

TEST(CertTest, BundlePathForRepository) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / "vuvedu-cert-test";
  fs::create_directories(dir);
  auto pair = tls::GenerateX509KeyPair({.hosts = {"git.example.com"}, .organization = "test"});
  ASSERT_TRUE(pair) << pair.error().message();
  std::ofstream(dir / "git.example.com") << tls::EncodeX509KeyPairString(*pair).first;
  std::ofstream(dir / "plain.example.com") << "no certificate";
  setenv("VUVEDU_TLS_DATA_PATH", dir.c_str(), 1);

  struct Case {
    std::string server;
    std::string want;
  };
  const Case cases[] = {
      {"git.example.com:8443", (dir / "git.example.com").string()},
      {"git.example.com", (dir / "git.example.com").string()},
      {"plain.example.com", ""},
      {"missing.example.com", ""},
      {"../git.example.com", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    auto path = GetCertBundlePathForRepository(c.server);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, c.want);
  }
  unsetenv("VUVEDU_TLS_DATA_PATH");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vuvedu::cert

namespace vuvedu::cert {
namespace {

TEST(CertTest, PEMBlocksFromData) {
  const std::string block =
      "-----BEGIN CERTIFICATE-----\nMIIB\nAAAA\n-----END CERTIFICATE-----\n";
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
  EXPECT_EQ(lines.error().message(),
            "maximum number of lines exceeded during certificate parsing");

  auto missing = ParseTLSCertificatesFromPath("/nonexistent/ca.crt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open /nonexistent/ca.crt: no such file or directory");
}

}  // namespace
}  // namespace vuvedu::cert
