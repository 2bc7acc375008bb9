#include "util/http/url.h"

#include <gtest/gtest.h>

namespace vuvedu::http {
namespace {

TEST(URLTest, ParseAndWriteBack) {
  struct Case {
    std::string in;
    std::string string;  // written back
    std::string hostname;
    std::string port;
    std::string path;
  };
  const Case cases[] = {
      {"https://user:p%40ss@Git.Example.com:8443/org/repo.git?x=1#top",
       "https://user:p%40ss@Git.Example.com:8443/org/repo.git?x=1#top", "Git.Example.com", "8443",
       "/org/repo.git"},
      {"HTTPS://host/a%2Fb", "https://host/a%2Fb", "host", "", "/a/b"},
      {"https://host/a b", "https://host/a%20b", "host", "", "/a b"},
      {"ssh://git@[::1]:22/repo", "ssh://git@[::1]:22/repo", "::1", "22", "/repo"},
      {"file:///tmp/repo", "file:///tmp/repo", "", "", "/tmp/repo"},
      {"git@github.com/org/repo", "git@github.com/org/repo", "", "", "git@github.com/org/repo"},
      {"mailto:a@b", "mailto:a@b", "", "", ""},
      {"socks5://u:@proxy", "socks5://u:@proxy", "proxy", "", ""},
      {"https://host?", "https://host?", "host", "", ""},
      {"*", "*", "", "", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = ParseURL(c.in);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->String(), c.string);
    EXPECT_EQ(url->Hostname(), c.hostname);
    EXPECT_EQ(url->Port(), c.port);
    EXPECT_EQ(url->path, c.path);
  }
  auto url = ParseURL("socks5://alice:s%3Acret@proxy:1080");
  ASSERT_TRUE(url);
  ASSERT_TRUE(url->user);
  EXPECT_EQ(url->user->username, "alice");
  EXPECT_EQ(url->user->password, "s:cret");
  EXPECT_FALSE(ParseURL("socks5://alice@proxy")->user->password);
}

TEST(URLTest, ParseErrors) {
  struct Case {
    std::string in;
    std::string error;
  };
  const Case cases[] = {
      {"https://host:notaport/repo",
       R"(parse "https://host:notaport/repo": invalid port ":notaport" after host)"},
      {"ssh://git@host:x/repo", R"(parse "ssh://git@host:x/repo": invalid port ":x" after host)"},
      {"1http://github.com/repo",
       R"(parse "1http://github.com/repo": first path segment in URL cannot contain colon)"},
      {"https://github.com/%zz", R"(parse "https://github.com/%zz": invalid URL escape "%zz")"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://host/\n", R"(parse "http://host/\n": net/url: invalid control character in URL)"},
      {"http://us{er@host/", R"(parse "http://us{er@host/": net/url: invalid userinfo)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = ParseURL(c.in);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(), c.error);
  }
}

TEST(URLTest, SplitAndJoinHostPort) {
  using HostPort = std::pair<std::string, std::string>;
  EXPECT_EQ(*SplitHostPort("example.com:80"), HostPort("example.com", "80"));
  EXPECT_EQ(*SplitHostPort("[::1]:443"), HostPort("::1", "443"));
  EXPECT_EQ(*SplitHostPort("host:"), HostPort("host", ""));
  EXPECT_EQ(SplitHostPort("example.com").error().message(),
            "address example.com: missing port in address");
  EXPECT_EQ(SplitHostPort("::1").error().message(), "address ::1: too many colons in address");
  EXPECT_EQ(JoinHostPort("::1", "22"), "[::1]:22");
  EXPECT_EQ(JoinHostPort("host", "22"), "host:22");
}

}  // namespace
}  // namespace vuvedu::http
