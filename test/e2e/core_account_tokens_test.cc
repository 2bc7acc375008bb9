// Many users creating API tokens of one account at once, end to end: 20 core-mode processes of
// the built program run `account generate-token` together against the fake cluster, round after
// round. Each process has its own server and settings caches, so the token lists they write
// meet only in the cluster: every token a command printed must be stored, and accepted by a
// server with authentication on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "test/apiserver/apiserver.h"
#include "test/controlplane/controlplane.h"
#include "test/e2e/program.h"
#include "test/env/eventually.h"
#include "util/base64/base64.h"

namespace vuvedu::e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The id ("jti") of a token the server issued; "" when it cannot be read.
std::string TokenID(const std::string& token) {
  const size_t first = token.find('.');
  const size_t second = token.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return "";
  auto payload = base64::Decode(token.substr(first + 1, second - first - 1),
                                {.padded = false, .url_alphabet = true});
  if (!payload) return "";
  auto claims = json::parse(*payload, nullptr, false);
  return claims.is_object() ? claims.value("jti", "") : "";
}

class CoreAccountTokensE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    json cm = cp_.api().Get("v1", "ConfigMap", cp_.ns(), "vuvedu-cm");
    cm["data"]["accounts.ci"] = "apiKey";
    cp_.api().Update(cm);
    vuvedu_.Setenv("KUBECONFIG", cp_.KubeconfigPath());
    vuvedu_.Setenv("ASAN_OPTIONS", "detect_leaks=0");
    // The first start initialises the settings; the service's users come later.
    auto first = vuvedu_.Run({"account", "list", "--core"});
    ASSERT_EQ(first.status, 0) << first.err;
    auto opts = testapiserver::Options(cp_);
    ASSERT_TRUE(opts) << opts.error().message();
    ASSERT_TRUE(served_.Start(std::move(*opts)));
  }

  // The ids of the account's tokens as the cluster holds them.
  std::set<std::string> StoredIDs() {
    json secret = cp_.api().Get("v1", "Secret", cp_.ns(), "vuvedu-secret");
    auto text = base64::Decode(secret["data"].value("accounts.ci.tokens", ""));
    std::set<std::string> ids;
    if (!text) return ids;
    for (const auto& token : json::parse(*text)) ids.insert(token.value("id", ""));
    return ids;
  }

  testcp::ControlPlane cp_;
  testapiserver::Served served_;
  Program vuvedu_;
};

TEST_F(CoreAccountTokensE2E, EveryTokenReportedIsStoredAndAccepted) {
  constexpr int kRounds = 3;
  constexpr int kAtOnce = 20;
  std::vector<std::string> tokens;
  std::set<std::string> reported;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Result> runs(kAtOnce);
    {
      std::vector<std::jthread> users;
      for (int i = 0; i < kAtOnce; ++i) {
        users.emplace_back([&, i] {
          runs[i] = vuvedu_.Run({"account", "generate-token", "--account", "ci", "--core"});
        });
      }
    }
    for (int i = 0; i < kAtOnce; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", run " + std::to_string(i));
      const Result& run = runs[i];
      if (run.status != 0) {
        // A writer that lost every race says so; nothing else may fail.
        EXPECT_EQ(run.status, 20) << run.err;
        EXPECT_THAT(run.err, HasSubstr("the object has been modified"));
        EXPECT_EQ(run.out, "");
        continue;
      }
      std::string token = run.out.substr(0, run.out.find('\n'));
      EXPECT_EQ(run.out, token + "\n");
      const std::string id = TokenID(token);
      ASSERT_FALSE(id.empty()) << run.out;
      reported.insert(id);
      tokens.push_back(std::move(token));
    }
  }
  EXPECT_EQ(StoredIDs(), reported);
  // Most get through: a conflict is retried on the cluster's own copy.
  EXPECT_GT(reported.size(), size_t{kRounds * kAtOnce / 2});

  // Each is accepted once the server with authentication on has seen the account's last write
  // (one that is not stored is refused at once: no wait for it).
  const std::set<std::string> stored = StoredIDs();
  for (const auto& token : tokens) {
    SCOPED_TRACE(TokenID(token));
    Result info;
    auto accepted = [&] {
      info = vuvedu_.Run({"account", "get-user-info", "--server", served_.address(), "--plaintext",
                          "--auth-token", token});
      return info.out.find("Logged In: true\nUsername: ci\n") != std::string::npos;
    };
    EXPECT_TRUE(stored.contains(TokenID(token)) ? testenv::Eventually(accepted) : accepted())
        << info.out << info.err;
  }
}

}  // namespace
}  // namespace vuvedu::e2e
