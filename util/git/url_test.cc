#include "util/git/url.h"

#include <gtest/gtest.h>

namespace vuvedu::git {
namespace {

TEST(URLTest, NormalizeGitURL) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"git@github.com:org/repo.git", "git@github.com/org/repo"},
      {"ssh://git@github.com/org/repo.git", "git@github.com/org/repo"},
      {"  Git@GitHub.com:Org/Repo  ", "git@github.com/org/repo"},
      {"https://github.com/Org/Repo.git", "https://github.com/org/repo"},
      {"https://github.com/org/*", "https://github.com/org/*"},
      {"*", "*"},
      {"https://host:notaport/repo", ""},
      {"1http://github.com/repo", ""},
      {"https://github.com/%zz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormalizeGitURL(c.in), c.want);
  }
}

TEST(URLTest, IsSSHURLAndHostname) {
  EXPECT_TRUE(IsSSHURL("git@github.com:org/repo").is_ssh);
  EXPECT_EQ(IsSSHURL("ssh://deploy@host/repo").user, "deploy");
  EXPECT_FALSE(IsSSHURL("https://user@github.com/repo").is_ssh);

  EXPECT_EQ(*Hostname("https://git.example.com:8443/repo"), "git.example.com");
  EXPECT_EQ(*Hostname("protocol://[::1]:22/repo"), "::1");
  EXPECT_EQ(*Hostname("file:///tmp/repo"), "");
  EXPECT_FALSE(Hostname("https://host:x/"));
}

TEST(URLTest, SameURLAndIsHTTPSURL) {
  EXPECT_TRUE(SameURL("https://GitHub.com/org/repo.git", "https://github.com/org/repo"));
  EXPECT_TRUE(SameURL("git@github.com:org/repo.git", "ssh://git@github.com/org/repo"));
  EXPECT_FALSE(SameURL("https://github.com/org/a", "https://github.com/org/b"));
  EXPECT_TRUE(SameURL("https://host:x/r", "https://host:x/r"));  // kept as given
  EXPECT_FALSE(SameURL("", ""));
  EXPECT_TRUE(IsHTTPSURL("https://host/r"));
  EXPECT_FALSE(IsHTTPSURL("http://host/r"));
  EXPECT_FALSE(IsHTTPSURL(" https://host/r"));
}

}  // namespace
}  // namespace vuvedu::git
