/*
 * Checks the URL and revision rules with tables of inputs and expected results, one test for each
 * group of functions. Each loop puts the input in a SCOPED_TRACE, so a failure names the row it
 * came from. The rows sit mostly at the edges of the rules: lengths one off, repeated "@" signs or
 * suffixes, and text that does not parse.
 */
#include "util/git/url.h"

#include <gtest/gtest.h>

namespace vuvedu::git {
namespace {

TEST(URLTest, CommitSHAs) {
  // The last digit is a capital B, so the full-length row also covers mixed case.
  const std::string sha = "6c9b1a0e0f4e2d8b0c5a7f3e9d1b2a4c6e8f0a1B";
  struct Case {
    std::string text;
    bool full, truncated;
  };
  // Lengths 39 and 41 fail the full test but pass the truncated one, which has a lower bound of 7
  // and no upper bound. A single "g" fails both, whatever the length.
  const Case cases[] = {
      {sha, true, true},        {sha.substr(0, 39), false, true},
      {sha + "0", false, true}, {sha.substr(0, 39) + "g", false, false},
      {"abcdef1", false, true}, {"abcdef", false, false},
      {"HEAD", false, false},   {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsCommitSHA(c.text), c.full);
    EXPECT_EQ(IsTruncatedCommitSHA(c.text), c.truncated);
  }
}

TEST(URLTest, SSHAndHTTPSForms) {
  struct Case {
    std::string url;
    bool ssh;
    std::string user;
    bool https;
  };
  const Case cases[] = {
      {"git@github.com:org/repo.git", true, "git", false},
      {"ssh://git@github.com/org/repo.git", true, "git", false},
      {"ssh://github.com/org/repo.git", false, "", false},
      {"https://user@github.com/org/repo", false, "", true},
      {"https://github.com/org/repo", false, "", true},
      {"HTTPS://github.com/org/repo", false, "", false},
      {"http://github.com/org/repo", false, "", false},
      {"a@b@host:repo", true, "a@b", false},
      {"git@", false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = IsSSHURL(c.url);
    EXPECT_EQ(got.is_ssh, c.ssh);
    EXPECT_EQ(got.user, c.user);
    EXPECT_EQ(IsHTTPSURL(c.url), c.https);
  }
}

TEST(URLTest, NormalizeGitURL) {
  struct Case {
    std::string in;
    std::string normal;
    std::string allow_invalid;  // NormalizeGitURLAllowInvalid
  };
  // Only one ".git" goes, so ".git.git" keeps the other. A blank inside the path comes back as
  // "%20" because the parsed URL is written out again. The last three rows do not parse, for a bad
  // port, a scheme that starts with a digit and a broken escape, and there the two functions
  // differ.
  const Case cases[] = {
      {"git@github.com:org/repo.git", "git@github.com/org/repo", "git@github.com/org/repo"},
      {"ssh://git@github.com/org/repo.git", "git@github.com/org/repo", "git@github.com/org/repo"},
      {"  Git@GitHub.com:Org/Repo  ", "git@github.com/org/repo", "git@github.com/org/repo"},
      {"ssh://git@github.com:2222/org/repo", "git@github.com:2222/org/repo",
       "git@github.com:2222/org/repo"},
      {"https://github.com/Org/Repo.git", "https://github.com/org/repo",
       "https://github.com/org/repo"},
      {"https://github.com/org/repo.git.git", "https://github.com/org/repo.git",
       "https://github.com/org/repo.git"},
      {"https://github.com/org/*", "https://github.com/org/*", "https://github.com/org/*"},
      {"https://host/a b", "https://host/a%20b", "https://host/a%20b"},
      {"*", "*", "*"},
      {"ssh://git@host:notaport/repo", "", "ssh://git@host:notaport/repo"},
      {"1http://github.com/repo", "", "1http://github.com/repo"},
      {"https://github.com/%zz", "", "https://github.com/%zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeGitURL(c.in), c.normal);
    EXPECT_EQ(NormalizeGitURLAllowInvalid(c.in), c.allow_invalid);
  }
}

TEST(URLTest, SameURL) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // The scheme and the user are part of the normal form, so HTTPS and SSH addresses of one
  // repository differ. The "host:x" URLs do not parse and are compared as given, where letter case
  // counts.
  const Case cases[] = {
      {"https://GitHub.com/org/repo.git", "https://github.com/org/repo", true},
      {"git@github.com:org/repo.git", "ssh://git@github.com/org/repo", true},
      {"https://github.com/org/a", "https://github.com/org/b", false},
      {"https://github.com/org/repo", "git@github.com:org/repo", false},
      {"https://host:x/r", "https://host:x/r", true},  // compared as given
      {"https://host:x/r", "https://HOST:x/r", false},
      {"", "", false},
      {"", "https://github.com/org/repo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(SameURL(c.a, c.b), c.same);
  }
}

TEST(URLTest, Hostname) {
  EXPECT_EQ(*Hostname("https://git.example.com:8443/repo"), "git.example.com");
  EXPECT_EQ(*Hostname("protocol://[::1]:22/repo"), "::1");
  // Three slashes mean an empty authority, which gives an empty host and no error.
  EXPECT_EQ(*Hostname("file:///tmp/repo"), "");
  // The error text quotes the URL, so the expected message is compared whole.
  EXPECT_EQ(Hostname("https://host:x/").error().message(),
            R"(parse "https://host:x/": invalid port ":x" after host)");
}

// Both forms through one reader; the scp-like form keeps its letter case, unlike the
// normal form.
TEST(URLTest, ParseGitURL) {
  struct Case {
    std::string in;
    std::string scheme, user, host, path;
  } cases[] = {
      {"git@GitHub.com:Org/Repo.git", "ssh", "git", "GitHub.com", "/Org/Repo.git"},
      {"ssh://git@host:2222/org/repo", "ssh", "git", "host:2222", "/org/repo"},
      {"https://u:p@git.example.com/org/repo", "https", "u", "git.example.com", "/org/repo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = ParseGitURL(c.in);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme);
    // A URL without user information has no user object, so it is tested before the name is read.
    EXPECT_EQ(url->user ? url->user->username : "", c.user);
    // Unlike the result of Hostname, this field keeps the port, as in "host:2222".
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->path, c.path);
  }
  // A bad port is an error here, whereas NormalizeGitURL turns the same failure into empty text.
  EXPECT_FALSE(ParseGitURL("https://host:x/").has_value());
}

}  // namespace
}  // namespace vuvedu::git
