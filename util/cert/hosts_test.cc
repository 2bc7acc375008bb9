#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "util/cert/cert.h"
#include "util/io/io.h"

namespace vuvedu::cert {
namespace {

TEST(IsValidHostname, Modes) {
  struct Case {
    const char* name;
    bool plain, fqdn;
  };
  for (const auto& c : std::vector<Case>{
           {"git.example.com", true, false},
           {"git.example.com.", true, true},
           {"my_host", true, false},
           {"-bad.example.com", false, false},
           {"fe80::1", true, false},
           {"x::y", true, false},  // two adjacent colons hold an IPv6 address
           {"", false, false},
           {"a b", false, false},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidHostname(c.name, false), c.plain);
    EXPECT_EQ(IsValidHostname(c.name, true), c.fqdn);
  }
  // The exact form refuses text around an address.
  EXPECT_TRUE(IsValidHostnameExact("fe80::1"));
  EXPECT_TRUE(IsValidHostnameExact("git.example.com"));
  EXPECT_FALSE(IsValidHostnameExact("x::y"));
  EXPECT_FALSE(IsValidHostnameExact("fe80::1\n@cert-authority *"));
}

TEST(MatchHostName, Patterns) {
  struct Case {
    const char* name;
    const char* pattern;
    bool match;
  };
  for (const auto& c : std::vector<Case>{
           {"anything", "", true},
           {"git.example.com", "*.example.com", true},
           {"git.example.com", "git.example.co?", true},
           {"git.example.org", "*.example.com", false},
           {"[git.example.com]:2222", "[git.example.com]:*", true},
           {"a/b", "*", false},
           {"a/b", "a?b", false},
           {"git.example.com", "git\\.example.com", true},
           {"git.example.com", "git.example.com\\", false},  // malformed
           {"ab", "a*b*", true},
       }) {
    SCOPED_TRACE(std::string(c.name) + " ~ " + c.pattern);
    EXPECT_EQ(MatchHostName(c.name, c.pattern), c.match);
  }
}

TEST(SSHFingerprint, MatchesSSHKeygen) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "fp-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  fs::path key = fs::path(pattern) / "id";
  std::string cmd = "ssh-keygen -q -t ed25519 -N '' -C me@host -f " + key.string() +
                    " && ssh-keygen -lf " + key.string() + ".pub > " + pattern + "/fp";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto pub = io::ReadFile(key.string() + ".pub");
  auto listed = io::ReadFile(pattern + "/fp");
  ASSERT_TRUE(pub && listed);
  // "256 SHA256:<fp> me@host (ED25519)"
  std::string want = listed->substr(listed->find("SHA256:") + 7);
  want = want.substr(0, want.find(' '));
  std::string line = pub->substr(0, pub->find('\n'));
  EXPECT_EQ(SSHFingerprintSHA256FromString(line), want);
  // A host in front of the key text, as known-hosts entries are written.
  std::string data = line.substr(line.find(' ') + 1);
  EXPECT_EQ(SSHFingerprintSHA256FromString("git.example.com " + data), want);
  EXPECT_EQ(want.size(), 43u);
  EXPECT_EQ(SSHFingerprintSHA256FromString("not a key"), "");
  fs::remove_all(pattern);
}

TEST(ServerNameWithoutPort, Names) {
  EXPECT_EQ(ServerNameWithoutPort("git.example.com:22"), "git.example.com");
  EXPECT_EQ(ServerNameWithoutPort("git.example.com"), "git.example.com");
  EXPECT_EQ(GetSSHKnownHostsDataPath().ends_with("/ssh_known_hosts"), true);
}

}  // namespace
}  // namespace vuvedu::cert
