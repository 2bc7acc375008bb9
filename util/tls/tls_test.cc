#include "util/tls/tls.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vuvedu::tls {
namespace {

TEST(GenerateX509KeyPair, DefaultsGiveRSA2048ForAYear) {
  auto pair = GenerateX509KeyPair({.hosts = {"localhost", "127.0.0.1"}, .organization = "Acme"});
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_EQ(pair->key_type, KeyType::kRSA);
  auto [cert_pem, key_pem] = EncodeX509KeyPairString(*pair);
  EXPECT_TRUE(cert_pem.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(key_pem.starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  auto info = DescribeCertificate(pair->certificates.at(0));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->key_bits, 2048);
  EXPECT_EQ(info->dns_names, std::vector<std::string>{"localhost"});
  EXPECT_EQ(info->ip_addresses, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(info->organizations, std::vector<std::string>{"Acme"});
  EXPECT_FALSE(info->is_ca);
  auto days = std::chrono::duration_cast<std::chrono::hours>(info->not_after - info->not_before);
  EXPECT_EQ(days.count(), 365 * 24);
  EXPECT_LE(std::chrono::system_clock::now() - info->not_before, std::chrono::minutes(1));
}

TEST(GenerateX509KeyPair, ECDSACurvesAndCA) {
  struct Case {
    std::string curve;
    std::string nist;
  };
  for (const Case& c : std::vector<Case>{{"P224", "P-224"}, {"P256", "P-256"}, {"P384", "P-384"},
                                         {"P521", "P-521"}}) {
    SCOPED_TRACE(c.curve);
    auto pair = GenerateX509KeyPair(
        {.hosts = {"example.com"}, .organization = "Acme", .is_ca = true, .ecdsa_curve = c.curve});
    ASSERT_TRUE(pair) << pair.error().message();
    EXPECT_TRUE(EncodeX509KeyPair(*pair).second.starts_with("-----BEGIN EC PRIVATE KEY-----"));
    auto info = DescribeCertificate(pair->certificates.at(0));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->curve, c.nist);
    EXPECT_TRUE(info->is_ca);
  }
}

TEST(GenerateX509KeyPair, Errors) {
  struct Case {
    CertOptions options;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{.organization = "Acme"}, "error generating X509 key pair: hosts not supplied"},
           {{.hosts = {"a"}, .organization = "Acme", .ecdsa_curve = "P-256"},
            "error generating X509 key pair: unrecognized elliptic curve: \"P-256\""},
           {{.hosts = {"a"}, .ecdsa_curve = "P256"},
            "error generating X509 key pair: organization not supplied"},
       }) {
    SCOPED_TRACE(c.want);
    auto pair = GenerateX509KeyPair(c.options);
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().message(), c.want);
  }
}

TEST(LoadX509CertPool, SkipsMissingFilesAndRejectsGarbage) {
  auto dir = std::filesystem::temp_directory_path() / ("tlspool-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto pair = GenerateX509KeyPair({.hosts = {"a"}, .organization = "Acme"});
  ASSERT_TRUE(pair);
  std::ofstream(dir / "ca.pem") << EncodeX509KeyPair(*pair).first;
  std::ofstream(dir / "bad.pem") << "not a certificate";

  auto pool = LoadX509CertPool({(dir / "missing.pem").string(), (dir / "ca.pem").string()});
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_EQ(pool->certificates, pair->certificates);

  auto bad = LoadX509CertPool({(dir / "bad.pem").string()});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid cert data in " + (dir / "bad.pem").string());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vuvedu::tls
