/*
 * Checks the parsers for SSH known_hosts lines and PEM certificate bundles against literal input.
 * One test sends each table line through both the entry check and the key parser, then splits
 * single entries into tokens. The other follows certificate blocks from raw text to the X509
 * decoder. Several failures are compared by exact message, so rewording those errors breaks the
 * tests.
 */
#include "util/cert/parse.h"

#include <gtest/gtest.h>

namespace vuvedu::cert {
namespace {

const std::string kKey = "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

TEST(KnownHostsTest, LinesAndTokens) {
  struct Case {
    std::string line;
    bool valid;
    std::string hosts_error;  // the first host, or the error of KnownHostsLineToPublicKey
  };
  // The two checks may disagree: the six-field row passes the entry test but the key parser
  // refuses it, and the tab row does the reverse.
  const Case cases[] = {
      {"h ssh-ed25519 " + kKey, true, "h"},
      {"  # h ssh-ed25519 " + kKey, false, "EOF"},
      {"h\tssh-ed25519\t" + kKey, false, "h"},  // tabs do not separate fields of the entry test
      {"@cert-authority *.example.com ssh-ed25519 " + kKey, true, "*.example.com"},
      {"a b c d e f", true, "ssh: invalid entry in known_hosts data"},
      {"h ssh-ed25519 AAAA", true, "ssh: short read"},
      {"", false, "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(IsValidSSHKnownHostsEntry(c.line), c.valid);
    auto parsed = KnownHostsLineToPublicKey(c.line);
    EXPECT_EQ(parsed ? parsed->hosts.at(0) : parsed.error().message(), c.hosts_error);
  }
  auto tokens = TokenizeSSHKnownHostsEntry("a,b ssh-rsa KEY comment here");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(tokens->hosts, "a,b");
  EXPECT_EQ(tokens->key_type, "ssh-rsa");
  // Only the first two spaces split the entry; the rest, spaces included, is key data.
  EXPECT_EQ(tokens->key_data, "KEY comment here");
  EXPECT_FALSE(TokenizeSSHKnownHostsEntry("a ssh-rsa"));
}

TEST(TLSStreamTest, BlocksLimitsAndLineEndings) {
  auto blocks = ParseTLSCertificatesFromData(
      "x\r\n-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----\r\n"
      "-----BEGIN CERTIFICATE-----\nBB\n");  // the unfinished block is dropped
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ((*blocks)[0], "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(DecodePEMCertificateToX509((*blocks)[0]).error().message(),
            "could not parse X509 data from input");
  EXPECT_EQ(DecodePEMCertificateToX509("none").error().message(),
            "could not decode PEM data from input");
  // A line longer than 64 KiB ends the input where it stands.
  auto cut = ParseTLSCertificatesFromData(
      std::string(70000, 'x') + "\n-----BEGIN CERTIFICATE-----\nA\n-----END CERTIFICATE-----\n");
  // 70000 characters exceed 65536, so the scan stops before the block, yet the result is a success
  // with no blocks.
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->empty());
  EXPECT_FALSE(ParseTLSCertificatesFromPath("/nonexistent/certs.pem"));
}

}  // namespace
}  // namespace vuvedu::cert
