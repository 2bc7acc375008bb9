/*
 * Covers the edited child environment and the proxy choice per request, the latter through the
 * callback that HTTP clients receive. Pick flattens its three outcomes, a proxy, a direct
 * connection and an error, into one string, so that a table row can state what it expects. A
 * callback keeps the settings read when it was made, so the environment has to be arranged before
 * GetCallback is called.
 */
#include "util/proxy/proxy.h"

#include <gtest/gtest.h>

#include "test/env/scoped_env.h"

namespace vuvedu::proxy {
namespace {

using Env = std::optional<std::vector<std::string>>;

TEST(UpsertEnvTest, Table) {
  struct Case {
    const char* name;
    Env env;
    std::string proxy, no_proxy;
    Env want;
  };
  // nullopt stands for an inherited environment and must come back as nullopt, not as an empty
  // list. Where a proxy is set, the other entries keep their order and the three new ones follow.
  const Case cases[] = {
      {"no proxy leaves the environment alone", Env{{"HTTPS_PROXY=http://old", "PATH=/bin"}}, "",
       "x", Env{{"HTTPS_PROXY=http://old", "PATH=/bin"}}},
      {"no proxy keeps an inherited environment inherited", std::nullopt, "", "", std::nullopt},
      {"proxy replaces every case of the three variables, in order",
       Env{{"HTTPS_PROXY=http://old", "PATH=/bin", "No_Proxy=a", "http_proxy=b"}}, "http://p:3128",
       "",
       Env{{"PATH=/bin", "http_proxy=http://p:3128", "https_proxy=http://p:3128", "no_proxy="}}},
      {"no-proxy list passed on", Env{{"HOME=/root"}}, "http://p:3128", ".internal,10.0.0.0/8",
       Env{{"HOME=/root", "http_proxy=http://p:3128", "https_proxy=http://p:3128",
            "no_proxy=.internal,10.0.0.0/8"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec::Cmd cmd{.program = "helm", .env = c.env};
    EXPECT_EQ(UpsertEnv(cmd, c.proxy, c.no_proxy), c.want);
  }

  // An inherited environment is the starting point when a proxy is set.
  testenv::ScopedEnv inherited("VUVEDU_UPSERT_TEST", "1");
  // Set only in the process, so its absence below shows that inherited entries are filtered too.
  testenv::ScopedEnv old_proxy("HTTPS_PROXY", "http://old");
  auto env = UpsertEnv(exec::Cmd{.program = "helm"}, "http://p", "");
  ASSERT_TRUE(env);
  EXPECT_NE(std::find(env->begin(), env->end(), "VUVEDU_UPSERT_TEST=1"), env->end());
  EXPECT_EQ(std::find(env->begin(), env->end(), "HTTPS_PROXY=http://old"), env->end());
  EXPECT_EQ(env->back(), "no_proxy=");
}

// The proxy chosen for `url`, "" for none, or "error: ..." for an error.
std::string Pick(const Callback& callback, const std::string& url) {
  http::Request request{.url = url};
  auto got = callback(&request);
  if (!got) return "error: " + got.error().message();
  return *got ? (*got)->String() : "";
}

TEST(GetCallbackTest, RepositoryProxy) {
  struct Case {
    std::string no_proxy;
    std::string url;
    std::string want;
  };
  const std::string p = "http://proxy.example:3128";
  const Case cases[] = {
      {"", "https://git.example.com/repo", p},
      {"", "http://git.example.com/repo", p},
      {"", "ftp://git.example.com/repo", ""},
      {"", "https://localhost:8443/", ""},
      {"", "https://127.0.0.2/", ""},
      {"", "https://[::1]:443/", ""},
      {".example.com", "https://git.example.com/repo", ""},
      {".example.com", "https://example.com/repo", p},
      {".example.com", "https://other.org/repo", p},
      {"example.com", "https://example.com/", ""},
      {"example.com", "https://git.example.com/", ""},
      {"example.com", "https://badexample.com/", p},
      {"*.example.com", "https://example.com/", p},
      {"*.example.com", "https://a.b.example.com/", ""},
      {"Example.COM ", "https://GIT.example.com/", ""},
      {"example.com:8443", "https://example.com:8443/", ""},
      {"example.com:8443", "https://example.com/", p},
      {"example.com:443", "https://example.com/", ""},
      {"10.0.0.0/8", "https://10.1.2.3/", ""},
      {"10.0.0.0/8", "https://11.1.2.3/", p},
      {"10.0.0.0/8", "https://git.example.com/", p},
      {"fd00::/8", "https://[fd12::1]/", ""},
      {"192.168.1.1", "https://192.168.1.1:8080/", ""},
      {"192.168.1.1:80", "https://192.168.1.1/", p},
      {"192.168.1.1:80", "http://192.168.1.1/", ""},
      {"[2001:db8::1]:443", "https://[2001:db8::1]/", ""},
      {"a.org, ,b.org", "https://b.org/", ""},
      {"*", "https://git.example.com/", ""},
      {":80", "http://git.example.com/", p},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_proxy + " " + c.url);
    EXPECT_EQ(Pick(GetCallback(p, c.no_proxy), c.url), c.want);
  }
}

TEST(GetCallbackTest, ProxyValues) {
  // Without a scheme the proxy is read as http://; a proxy that is no URL means none.
  EXPECT_EQ(Pick(GetCallback("proxy.example:3128", ""), "https://a.org/"),
            "http://proxy.example:3128");
  EXPECT_EQ(Pick(GetCallback("%zz", ""), "https://a.org/"), "");
  // Called without a request: the proxy itself, or why it is no URL.
  auto url = GetCallback("socks5://proxy:1080", "")(nullptr);
  ASSERT_TRUE(url);
  EXPECT_EQ((*url)->String(), "socks5://proxy:1080");
  // Without a request the parse error reaches the caller instead of being taken as no proxy.
  auto bad = GetCallback("http://proxy:bad", "")(nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(parse "http://proxy:bad": invalid port ":bad" after host)");
}

TEST(GetCallbackTest, EnvironmentWhenNoRepositoryProxy) {
  // Upper-case names win, so HTTP_PROXY and NO_PROXY are cleared for the lower-case values to be
  // read. https_proxy needs no clearing, because HTTPS_PROXY is set.
  testenv::ScopedEnv http_upper("HTTP_PROXY", nullptr);
  testenv::ScopedEnv http_lower("http_proxy", "http://plain:80");
  testenv::ScopedEnv https_upper("HTTPS_PROXY", "http://secure:3128");
  testenv::ScopedEnv no_upper("NO_PROXY", nullptr);
  testenv::ScopedEnv no_lower("no_proxy", "internal.example");
  testenv::ScopedEnv cgi("REQUEST_METHOD", nullptr);
  // The no-proxy argument belongs to a repository proxy; without one, the environment's list
  // applies instead.
  Callback callback = GetCallback("", "ignored.example");
  EXPECT_EQ(Pick(callback, "https://git.example.com/"), "http://secure:3128");
  EXPECT_EQ(Pick(callback, "http://git.example.com/"), "http://plain:80");
  EXPECT_EQ(Pick(callback, "https://git.internal.example/"), "");
  EXPECT_EQ(Pick(callback, "https://ignored.example/"), "http://secure:3128");
  // The star unwraps the result: the call succeeds, and the proxy inside it is what must be empty.
  EXPECT_FALSE(*callback(nullptr));

  // A CGI program must not take HTTP_PROXY from the request that started it.
  testenv::ScopedEnv cgi_on("REQUEST_METHOD", "GET");
  // A new callback is made, since the earlier one was configured before REQUEST_METHOD was set.
  EXPECT_EQ(Pick(GetCallback("", ""), "http://git.example.com/"),
            "error: refusing to use HTTP_PROXY value in CGI environment");
  // HTTPS_PROXY stays in use, as a request's "Proxy:" header can only become HTTP_PROXY.
  EXPECT_EQ(Pick(GetCallback("", ""), "https://git.example.com/"), "http://secure:3128");
}

}  // namespace
}  // namespace vuvedu::proxy
