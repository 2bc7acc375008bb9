// What the tests of this folder share: settings that name a fake provider, a cache that
// records the expiration of what is stored, and browser requests with cookies.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "test/fakeoidc/provider.h"
#include "util/cache/inmemory.h"
#include "util/http/http.h"
#include "util/httpserver/httpserver.h"
#include "util/settings/record.h"

namespace vuvedu::oidc::testing {

inline constexpr char kServerURL[] = "https://cd.example.com";

// Settings whose OIDC provider is `issuer`, client "vorn-cd" (CLI client "vorn-cd-cli"), with
// `extra` lines of YAML added to "oidc.config".
inline settings::VuveDUSettings OIDCSettings(const std::string& issuer,
                                             const std::string& extra = "") {
  settings::VuveDUSettings s;
  s.url = kServerURL;
  s.server_signature = "0123456789abcdef0123456789abcdef";
  s.oidc_config_raw =
      "name: Fake\nissuer: " + issuer +
      "\nclientID: vorn-cd\nclientSecret: $oidc.secret\ncliClientID: vorn-cd-cli\n" + extra;
  s.secrets = {{"oidc.secret", "s3cret"}};
  return s;
}

// An in-memory cache that remembers the expiration each key was last stored with.
class RecordingCache : public cache::InMemoryCache {
 public:
  RecordingCache() : cache::InMemoryCache(std::chrono::hours(24)) {}
  errors::Status Set(const cache::Item& item) override {
    {
      std::lock_guard lock(mu_);
      expirations_[item.key] = item.opts.expiration;
      ++writes_[item.key];
    }
    return cache::InMemoryCache::Set(item);
  }
  std::chrono::nanoseconds Expiration(const std::string& key) {
    std::lock_guard lock(mu_);
    return expirations_[key];
  }
  int Writes(const std::string& key) {
    std::lock_guard lock(mu_);
    return writes_[key];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::chrono::nanoseconds> expirations_;
  std::map<std::string, int> writes_;
};

// A request as a browser at `kServerURL` sends it, with the cookies of `jar`.
inline httpserver::Request BrowserRequest(const std::string& target,
                                          const std::map<std::string, std::string>& jar = {},
                                          const std::string& method = "GET",
                                          const std::string& form = "") {
  httpserver::Request r;
  r.method = method;
  r.target = target;
  r.path = target.substr(0, target.find('?'));
  if (auto q = target.find('?'); q != std::string::npos) r.query = target.substr(q + 1);
  r.header["Host"] = {"cd.example.com"};
  std::string cookies;
  for (const auto& [name, value] : jar)
    cookies += (cookies.empty() ? "" : "; ") + name + "=" + value;
  if (!cookies.empty()) r.header["Cookie"] = {cookies};
  if (!form.empty()) {
    r.header["Content-Type"] = {"application/x-www-form-urlencoded"};
    r.body = form;
  }
  return r;
}

// Takes the cookies a response sets into `jar` (the value before the first ";").
inline void KeepCookies(const httpserver::Response& response,
                        std::map<std::string, std::string>& jar) {
  auto it = response.header.find("Set-Cookie");
  if (it == response.header.end()) return;
  for (const auto& c : it->second) {
    const std::string pair = c.substr(0, c.find(';'));
    jar[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
  }
}

// The query parameter `name` of a URL.
inline std::string QueryParam(const std::string& url, std::string_view name) {
  auto q = url.find('?');
  if (q == std::string::npos) return "";
  for (auto& [k, v] : http::ParseQuery(url.substr(q + 1))) {
    if (k == name) return v;
  }
  return "";
}

}  // namespace vuvedu::oidc::testing
