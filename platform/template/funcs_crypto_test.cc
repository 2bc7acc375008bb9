// The cryptographic functions, checked by real tools: htpasswd verifies the password hashes and
// openssl reads the keys and verifies the certificate chains.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/template/template.h"
#include "test/env/temp_dir.h"

namespace vuvedu::tmpl {
namespace {

using nlohmann::json;

errors::Result<std::string> RenderCrypto(const std::string& text,
                                         const json& data = json::object()) {
  Template t("crypto");
  t.Funcs(GenericFunctions());
  if (auto st = t.Parse(text); !st) return errors::Fail(st.error());
  return t.Execute(data);
}

int Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

bool HaveTools() { return Shell("command -v openssl") == 0 && Shell("command -v htpasswd") == 0; }

TEST(CryptoFunctions, PasswordHashesVerifyWithHtpasswd) {
  if (!HaveTools()) GTEST_SKIP() << "openssl or htpasswd is not installed";
  testenv::TempDir dir;
  auto line = RenderCrypto("{{ htpasswd \"ann\" \"open sesame\" }}");
  ASSERT_TRUE(line.has_value()) << line.error().message();
  EXPECT_TRUE(line->starts_with("ann:$2a$10$")) << *line;
  std::string file = dir.Write("passwords", *line + "\n");
  EXPECT_EQ(Shell("htpasswd -vb '" + file + "' ann 'open sesame'"), 0);
  EXPECT_NE(Shell("htpasswd -vb '" + file + "' ann 'wrong'"), 0);

  auto hash = RenderCrypto("{{ bcrypt \"pw\" }}");
  ASSERT_TRUE(hash.has_value());
  file = dir.Write("bare", "bob:" + *hash + "\n");
  EXPECT_EQ(Shell("htpasswd -vb '" + file + "' bob pw"), 0);

  auto refused = RenderCrypto("{{ htpasswd \"a:b\" \"pw\" }}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("must not contain \":\""), std::string::npos);
}

TEST(CryptoFunctions, KeysAndCertificateChainsReadByOpenSSL) {
  if (!HaveTools()) GTEST_SKIP() << "openssl or htpasswd is not installed";
  testenv::TempDir dir;
  for (const char* type : {"rsa", "ecdsa", "ed25519"}) {
    SCOPED_TRACE(type);
    auto key = RenderCrypto(std::string("{{ genPrivateKey \"") + type + "\" }}");
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(Shell("openssl pkey -noout -in '" + dir.Write("key.pem", *key) + "'"), 0);
  }
  auto unknown = RenderCrypto("{{ genPrivateKey \"rot13\" }}");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().message().find("unknown private key type \"rot13\""),
            std::string::npos);

  // A CA, a certificate it signs for names and addresses, and one with a key of our own.
  auto chain = RenderCrypto(
      "{{ $ca := genCA \"vorn-ca\" 30 }}"
      "{{ $cert := genSignedCert \"web\" (list \"10.0.0.1\") (list \"web.example\") 7 $ca }}"
      "{{ $key := genPrivateKey \"ecdsa\" }}"
      "{{ $own := genSignedCertWithKey \"api\" nil (list \"api.example\") 7 $ca $key }}"
      "{{ $self := genSelfSignedCert \"solo\" nil nil 1 }}"
      "{{ toJson (dict \"ca\" $ca \"cert\" $cert \"own\" $own \"key\" $key \"self\" $self) }}");
  ASSERT_TRUE(chain.has_value()) << chain.error().message();
  json got = json::parse(*chain);
  std::string ca = dir.Write("ca.pem", got["ca"]["Cert"].get<std::string>());
  std::string cert = dir.Write("cert.pem", got["cert"]["Cert"].get<std::string>());
  std::string own = dir.Write("own.pem", got["own"]["Cert"].get<std::string>());
  std::string self = dir.Write("self.pem", got["self"]["Cert"].get<std::string>());
  EXPECT_EQ(Shell("openssl verify -CAfile '" + ca + "' '" + cert + "'"), 0);
  EXPECT_EQ(Shell("openssl verify -CAfile '" + ca + "' '" + own + "'"), 0);
  EXPECT_NE(Shell("openssl verify -CAfile '" + ca + "' '" + self + "'"), 0);
  EXPECT_EQ(Shell("openssl verify -CAfile '" + self + "' '" + self + "'"), 0);
  EXPECT_EQ(Shell("openssl x509 -noout -in '" + cert +
                  "' -checkhost web.example -checkip 10.0.0.1 | grep -c 'does match' | grep -qx 2"),
            0);
  EXPECT_EQ(got["own"]["Key"], got["key"]);
  // The certificate carries the key it was given.
  std::string own_key = dir.Write("own-key.pem", got["key"].get<std::string>());
  EXPECT_EQ(Shell("test \"$(openssl x509 -noout -pubkey -in '" + own +
                  "')\" = \"$(openssl pkey -pubout -in '" + own_key + "')\""),
            0);

  // buildCustomCert takes base64 of PEM texts back into the same map.
  json data = {{"cert", got["cert"]["Cert"]}, {"key", got["cert"]["Key"]}};
  auto rebuilt =
      RenderCrypto("{{ (buildCustomCert (b64enc .cert) (b64enc .key)).Cert | eq .cert }}", data);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message();
  EXPECT_EQ(*rebuilt, "true");
  auto broken = RenderCrypto("{{ buildCustomCert (b64enc \"not a cert\") (b64enc .key) }}", data);
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().message().find("no PEM certificate found"), std::string::npos);
}

TEST(CryptoFunctions, AESRoundTrip) {
  auto round = RenderCrypto("{{ encryptAES \"secret\" \"the text\" | decryptAES \"secret\" }}");
  ASSERT_TRUE(round.has_value()) << round.error().message();
  EXPECT_EQ(*round, "the text");
  // A fresh IV each time: the same text encrypts differently.
  auto twice = RenderCrypto("{{ eq (encryptAES \"k\" \"x\") (encryptAES \"k\" \"x\") }}");
  EXPECT_EQ(twice.value_or(""), "false");
  for (const char* text : {"{{ encryptAES \"secret\" \"t\" | decryptAES \"other\" }}",
                           "{{ decryptAES \"k\" \"not base64!\" }}"}) {
    SCOPED_TRACE(text);
    auto bad = RenderCrypto(text);
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().message().find("error calling decryptAES"), std::string::npos);
  }
}

}  // namespace
}  // namespace vuvedu::tmpl
