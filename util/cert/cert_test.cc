#include "util/cert/cert.h"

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
