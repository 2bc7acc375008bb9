/*
 * Checks how a pushed reference is shortened, when a push changes what a source follows, and which
 * repository URLs name the same repository as a web URL. The tests call free functions only, so
 * they need neither a handler nor a cluster. Each walks a table with EXPECT checks, so one failing
 * row does not hide the rows after it.
 */
#include <gtest/gtest.h>

#include "util/webhook/webhook.h"

namespace vuvedu::webhook {
namespace {

TEST(ParseRevisionTest, KeepsTheLastOfAtMostThreeParts) {
  // The third part keeps its own slashes: refs/heads/release/1.2 splits into refs, heads and
  // release/1.2.
  const std::pair<std::string, std::string> cases[] = {
      {"refs/heads/release/1.2", "release/1.2"},
      {"refs/heads/feature/x", "feature/x"},
      {"refs/tags/2.0", "2.0"},
      {"main", "main"},
      {"origin/HEAD", "HEAD"},
      {"", ""},
  };
  for (const auto& [ref, want] : cases) EXPECT_EQ(ParseRevision(ref), want) << ref;
}

TEST(RevisionMatchTest, FollowsTheSourcesTargetRevision) {
  struct Case {
    std::string target;
    std::string pushed;
    bool touched_head;
    bool want;
  };
  // Pushed revisions are in the shortened form that ParseRevision gives. touched_head decides for
  // HEAD, origin/HEAD and an empty target; main against main2 shows that it does not help a named
  // branch. ~1.2 admits 1.2.7, while main is no version and so cannot satisfy 1.x.
  const Case cases[] = {
      {"refs/heads/release/1.2", "release/1.2", false, true},
      {"release/1.2", "release/1.2", false, true},
      {"HEAD", "feature", true, true},
      {"HEAD", "main", false, false},
      {"", "main", true, true},
      {"", "main", false, false},
      {"origin/HEAD", "main", true, true},
      {"origin/HEAD", "main", false, false},
      {">= 1.0.0", "1.2.0", false, true},
      {">= 1.0.0", "0.9.0", false, false},
      {"refs/tags/v1.2.0", "v1.2.0", false, true},
      {"~1.2", "1.2.7", false, true},
      {"1.x", "main", false, false},
      {"main", "main2", true, false},
      {"main", "main", false, true},
      {"refs/heads/main", "main", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " / " + c.pushed);
    v1alpha1::ApplicationSource source;
    source.repo_url = "https://example.com/org/repo";
    source.target_revision = c.target;
    EXPECT_EQ(SourceRevisionHasChanged(source, c.pushed, c.touched_head), c.want);
  }
}

TEST(WebURLRegexTest, MatchesTheUsualWaysOfNamingARepository) {
  auto regex = GetWebURLRegex("https://git.example.com/org/repo");
  // An ASSERT, because the regex is dereferenced below.
  ASSERT_TRUE(regex) << regex.error().message();
  struct Case {
    std::string url;
    bool want;
  };
  // The rejected rows show that the whole URL must match, with nothing extra after the repository,
  // the host or before the path, and that a dot stands only for itself.
  const Case cases[] = {
      {"https://git.example.com/org/repo.git", true},
      {"https://git.example.com/org/repo", true},
      {"git@git.example.com:org/repo", true},
      {"ssh://git@git.example.com/org/repo.git", true},
      {"ssh://altssh.git.example.com:443/org/repo.git", true},
      {"ssh://ssh.git.example.com/org/repo", true},
      {"HTTPS://GIT.EXAMPLE.COM/ORG/REPO", true},
      {"http://git.example.com:8080/org/repo", true},
      {"git.example.com/org/repo", true},
      {"https://git.example.com/org/repo2", false},
      {"https://git.example.com/org/repo/sub", false},
      {"https://git.example.com/other/org/repo", false},
      {"https://gitXexample.com/org/repo", false},
      {"ftp://git.example.com/org/repo", false},
      {"https://git.example.com.evil/org/repo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(regex->Matches(c.url), c.want);
    v1alpha1::ApplicationSource source;
    source.repo_url = c.url;
    // SourceUsesURL has to agree with the bare expression on every row.
    EXPECT_EQ(SourceUsesURL(source, "https://git.example.com/org/repo", *regex), c.want);
  }
  // Meta characters of the host and path are literal; the port of the web URL is not required.
  auto dotted = GetWebURLRegex("https://h.example.com:8443/a+b/c.d");
  ASSERT_TRUE(dotted);
  EXPECT_TRUE(dotted->Matches("https://h.example.com/a+b/c.d.git"));
  EXPECT_FALSE(dotted->Matches("https://h.example.com/aab/cxd"));
  // The port is not a number, so parsing the URL fails before any expression is built.
  auto bad = GetWebURLRegex("https://h:port/x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to parse URL 'https://h:port/x'");
}

}  // namespace
}  // namespace vuvedu::webhook
