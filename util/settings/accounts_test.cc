#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "platform/kube/status.h"
#include "test/env/eventually.h"
#include "util/settings/test_fixture.h"

namespace vuvedu::settings {
namespace {

using testing::LogCapture;

class AccountsTest : public testing::SettingsTest {
 protected:
  std::map<std::string, std::string> SecretData() {
    auto s = Manager().GetSecretByName(kSecretName);
    EXPECT_TRUE(s);
    return s ? s->data : std::map<std::string, std::string>{};
  }
  std::map<std::string, std::string> ConfigMapData() {
    auto object = server_.api().Get("v1", "ConfigMap", testing::kNs, kConfigMapName);
    std::map<std::string, std::string> out;
    nlohmann::json data = object.value("data", nlohmann::json::object());
    for (const auto& [k, v] : data.items()) out[k] = v;
    return out;
  }
};

TEST_F(AccountsTest, ParsesKeysWithDefaults) {
  Seed({{"accounts.alice", " login , apiKey ,,"},
        {"accounts.bob", "login, fly"},
        {"accounts.carol.enabled", "false"},
        {"accounts.dave.extra", "ignored"},
        {"accounts.x.y.z", "bad"},
        {"admin.enabled", "maybe"}},
       {{"accounts.alice.tokens", R"([{"id":"t1","iat":10,"exp":20},{"id":"t2","iat":11}])"},
        {"accounts.bob.tokens", "not json"},
        {"accounts.alice.passwordMtime", "2024-05-01T12:30:00Z"}});
  LogCapture logs;
  auto accounts = Manager().GetAccounts();
  ASSERT_TRUE(accounts) << accounts.error().message();
  EXPECT_EQ(accounts->size(), 5u);  // admin, alice, bob, carol, dave

  const Account& admin = accounts->at("admin");
  EXPECT_TRUE(admin.enabled);  // "maybe" is only warned about
  EXPECT_EQ(admin.capabilities, std::vector<std::string>{"login"});
  ASSERT_TRUE(admin.tokens);
  EXPECT_TRUE(admin.tokens->empty());

  const Account& alice = accounts->at("alice");
  EXPECT_EQ(alice.capabilities, (std::vector<std::string>{"login", "apiKey"}));
  ASSERT_TRUE(alice.tokens);
  EXPECT_EQ(*alice.tokens, (std::vector<Token>{{"t1", 10, 20}, {"t2", 11, 0}}));
  EXPECT_EQ(alice.TokenIndex("t2"), 1);
  EXPECT_EQ(alice.FormatPasswordMtime(), "2024-05-01T12:30:00Z");

  EXPECT_EQ(accounts->at("bob").capabilities, std::vector<std::string>{"login"});
  EXPECT_TRUE(accounts->at("bob").tokens && accounts->at("bob").tokens->empty());
  EXPECT_FALSE(accounts->at("carol").enabled);
  EXPECT_TRUE(accounts->at("carol").capabilities.empty());
  EXPECT_FALSE(accounts->at("carol").tokens.has_value());

  std::string text = logs.Text();
  for (const char* want :
       {"ConfigMap has invalid key admin.enabled", "not supported account capability 'fly'",
        "Unexpected key accounts.x.y.z in ConfigMap 'vuvedu-cm'",
        "Account 'bob' has invalid token in secret 'vuvedu-secret'"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }

  auto missing = Manager().GetAccount("zed");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "account 'zed' does not exist");
  EXPECT_EQ(errors::CodeOf(missing.error()), errors::Code::kNotFound);
  auto dup = Manager().AddAccount("admin", Account{});
  ASSERT_FALSE(dup);
  EXPECT_EQ(errors::CodeOf(dup.error()), errors::Code::kAlreadyExists);
}

// The error names the key that does not read and the object that holds it.
TEST_F(AccountsTest, BadEnabledOrMtimeFailsTheRead) {
  struct Case {
    std::map<std::string, std::string> cm, secret;
    std::string error;
  };
  const Case cases[] = {
      {{{"accounts.a.enabled", "no"}},
       {},
       "config map \"vuvedu-cm\", key \"accounts.a.enabled\": \"no\" is neither true nor "
       "false"},
      {{{"accounts.a", "login"}},
       {{"accounts.a.passwordMtime", "yesterday"}},
       "secret \"vuvedu-secret\", key \"accounts.a.passwordMtime\": "},
      {{},
       {{"admin.tokens", "{"}},
       "secret \"vuvedu-secret\", key \"admin.tokens\": invalid JSON at line 1, column 2: "
       "expected a quoted key, found the end of the text"},
      {{},
       {{"admin.tokens", "{}"}},
       "secret \"vuvedu-secret\", key \"admin.tokens\": expected a list of tokens, got object"},
      // Times past what 64 signed bits hold, and lists nested past any token's depth.
      {{},
       {{"admin.tokens", R"([{"id":"t","iat":18446744073709551615}])"}},
       "secret \"vuvedu-secret\", key \"admin.tokens\": invalid token "},
      {{},
       {{"admin.tokens", std::string(5000, '[') + std::string(5000, ']')}},
       "secret \"vuvedu-secret\", key \"admin.tokens\": JSON nested too deeply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fakekube::Server server(testing::ServerOptions());
    ASSERT_TRUE(server.api().Create(testing::ConfigMapObject(kConfigMapName, c.cm)).is_object());
    ASSERT_TRUE(server.api().Create(testing::SecretObject(kSecretName, c.secret)).is_object());
    SettingsManager mgr(context::Background(), server.Client(), testing::kNs);
    auto accounts = mgr.GetAccounts();
    ASSERT_FALSE(accounts);
    EXPECT_TRUE(accounts.error().message().starts_with(c.error)) << accounts.error().message();
  }
}

TEST_F(AccountsTest, SavesWithoutDefaults) {
  Seed({}, {});
  SettingsManager& mgr = Manager();
  ASSERT_TRUE(mgr.AddAccount(
      "alice",
      Account{.enabled = true, .capabilities = {"login"}, .tokens = std::vector<Token>{}}));
  EXPECT_EQ(ConfigMapData(), (std::map<std::string, std::string>{{"accounts.alice", "login"}}));
  EXPECT_TRUE(SecretData().empty());
  // Saving the same again writes nothing (read back, the absent token list stands for "null",
  // so the same record means an empty list again).
  size_t puts = Requests("PUT /api/v1/namespaces/vorncd/configmaps/vuvedu-cm") +
                Requests("PUT /api/v1/namespaces/vorncd/secrets/vuvedu-secret");
  ASSERT_TRUE(mgr.UpdateAccount("alice", [](Account& a) -> errors::Status {
    a.tokens = std::vector<Token>{};
    return {};
  }));
  EXPECT_EQ(Requests("PUT /api/v1/namespaces/vorncd/configmaps/vuvedu-cm") +
                Requests("PUT /api/v1/namespaces/vorncd/secrets/vuvedu-secret"),
            puts);

  // An absent token list is stored as null, an empty one not at all.
  ASSERT_TRUE(mgr.AddAccount("bob", Account{.enabled = false, .capabilities = {"apiKey"}}));
  auto secret = SecretData();
  EXPECT_EQ(secret["accounts.bob.tokens"], "null");
  auto cm = ConfigMapData();
  EXPECT_EQ(cm["accounts.bob.enabled"], "false");
  EXPECT_EQ(cm["accounts.bob"], "apiKey");

  ASSERT_TRUE(mgr.UpdateAccount("admin", [](Account& a) -> errors::Status {
    a.enabled = false;
    a.tokens->push_back({"t", 1, 0});
    return {};
  }));
  EXPECT_EQ(ConfigMapData()["admin.enabled"], "false");
  EXPECT_EQ(SecretData()["admin.tokens"], R"([{"iat":1,"id":"t"}])");
  ASSERT_TRUE(mgr.UpdateAccount("admin", [](Account& a) -> errors::Status {
    a.enabled = true;
    a.capabilities.clear();
    return {};
  }));
  EXPECT_EQ(ConfigMapData().count("admin.enabled"), 0u);

  // Capabilities gone: the capability key goes too.
  ASSERT_TRUE(mgr.UpdateAccount("bob", [](Account& a) -> errors::Status {
    a.capabilities.clear();
    return {};
  }));
  EXPECT_EQ(ConfigMapData().count("accounts.bob"), 0u);
  auto accounts = mgr.GetAccounts();
  ASSERT_TRUE(accounts);
  EXPECT_TRUE(accounts->contains("bob"));  // still named by accounts.bob.enabled
}

TEST_F(AccountsTest, UpdateRetriesOnConflict) {
  Seed({}, {});
  SettingsManager& mgr = Manager();
  int conflicts = 2;
  server_.api().AddReactor([&](const fakekube::Request& r) -> std::optional<fakekube::Response> {
    if (r.method != "PUT" || !r.path.ends_with("/secrets/vuvedu-secret") || conflicts == 0) {
      return std::nullopt;
    }
    --conflicts;
    return fakekube::Response{
        .status = 409,
        .body = kube::ConflictStatus("secrets", "vuvedu-secret", "the object has been modified")
                    .dump()};
  });
  int calls = 0;
  ASSERT_TRUE(mgr.UpdateAccount("admin", [&](Account& a) -> errors::Status {
    ++calls;
    a.password_hash = "$2a$10$hash";
    return {};
  }));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(SecretData()["admin.password"], "$2a$10$hash");

  conflicts = 100;
  calls = 0;
  auto st = mgr.UpdateAccount("admin", [&](Account& a) -> errors::Status {
    ++calls;
    a.password_hash = "$2a$10$other";
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(kube::IsConflict(st.error()));
  EXPECT_EQ(calls, 4);
}

// Accounts live in both settings objects: when one is missing, a change reports it as a read
// does (the config map first) and creates nothing.
TEST_F(AccountsTest, AChangeWithoutTheSettingsObjectsCreatesNothing) {
  struct Case {
    bool config_map, secret;
    std::string error;
  };
  const Case cases[] = {{false, false, "configmaps \"vuvedu-cm\" not found"},
                        {true, false, "secrets \"vuvedu-secret\" not found"},
                        {false, true, "configmaps \"vuvedu-cm\" not found"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    fakekube::Server server(testing::ServerOptions());
    if (c.config_map) server.api().Create(testing::ConfigMapObject(kConfigMapName, {}));
    if (c.secret) server.api().Create(testing::SecretObject(kSecretName, {}));
    SettingsManager mgr{ctx_, server.Client(), testing::kNs};
    auto st = mgr.UpdateAccount("admin", [](Account& a) -> errors::Status {
      a.password_hash = "$2a$10$hash";
      return {};
    });
    ASSERT_FALSE(st);
    EXPECT_TRUE(kube::IsNotFound(st.error()));
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(server.api().Get("v1", "ConfigMap", testing::kNs, kConfigMapName).is_object(),
              c.config_map);
    EXPECT_EQ(server.api().Get("v1", "Secret", testing::kNs, kSecretName).is_object(), c.secret);
  }
}

// Another process stores a token while this one computes its change, and this process's cache
// has seen that write before the change is written: the change must be made again on the object
// with that token, not written over it.
TEST_F(AccountsTest, AChangeIsWrittenOverTheObjectItWasMadeFrom) {
  Seed({{"accounts.ci", "apiKey"}});
  SettingsManager& mgr = Manager();
  SettingsManager other{ctx_, server_.Client(), testing::kNs};
  auto add = [](const std::string& id) {
    return [id](Account& a) -> errors::Status {
      if (!a.tokens) a.tokens.emplace();
      a.tokens->push_back({.id = id, .issued_at = 1700000000});
      return {};
    };
  };
  int runs = 0;
  ASSERT_TRUE(mgr.UpdateAccount("ci", [&](Account& a) -> errors::Status {
    if (runs++ == 0) {
      EXPECT_TRUE(other.UpdateAccount("ci", add("theirs")));
      EXPECT_TRUE(testenv::Eventually([&] {
        auto seen = mgr.GetAccount("ci");
        return seen && seen->TokenIndex("theirs") >= 0;
      }));
    }
    return add("mine")(a);
  }));
  EXPECT_EQ(runs, 2);
  auto stored = mgr.GetAccount("ci");  // the write is in its cache when the update returns
  ASSERT_TRUE(stored);
  EXPECT_GE(stored->TokenIndex("theirs"), 0);
  EXPECT_GE(stored->TokenIndex("mine"), 0);
}

// Writers of one account in several processes (each manager has caches of its own) and several
// threads of each add tokens at once. Every token a writer was told is stored is in the secret as
// the API server holds it, and a writer that lost every race was told so with the Conflict error:
// a change computed from one read and written under the version of another would pass the
// conflict check and drop the tokens written between the two.
TEST_F(AccountsTest, ConcurrentTokenWritersLoseNothing) {
  Seed({{"accounts.ci", "apiKey"}});
  constexpr int kManagers = 4;
  constexpr int kThreadsEach = 2;
  constexpr int kTokensEach = 6;
  std::vector<std::unique_ptr<SettingsManager>> managers;
  for (int m = 0; m < kManagers; ++m) {
    managers.push_back(std::make_unique<SettingsManager>(ctx_, server_.Client(), testing::kNs));
  }
  std::mutex mu;
  std::set<std::string> reported;
  int refused = 0;
  {
    std::vector<std::jthread> writers;
    for (int m = 0; m < kManagers; ++m) {
      for (int t = 0; t < kThreadsEach; ++t) {
        writers.emplace_back([&, m, t] {
          for (int i = 0; i < kTokensEach; ++i) {
            const std::string id = fmt::format("m{}-t{}-{}", m, t, i);
            auto st = managers[m]->UpdateAccount("ci", [&](Account& a) -> errors::Status {
              if (!a.tokens) a.tokens.emplace();
              a.tokens->push_back({.id = id, .issued_at = 1700000000});
              return {};
            });
            std::lock_guard lock(mu);
            if (st) {
              reported.insert(id);
            } else {
              EXPECT_TRUE(kube::IsConflict(st.error())) << st.error().message();
              ++refused;
            }
          }
        });
      }
    }
  }
  const nlohmann::json secret = server_.api().Get("v1", "Secret", testing::kNs, kSecretName);
  const auto text = base64::Decode(secret["data"].value("accounts.ci.tokens", ""));
  ASSERT_TRUE(text);
  std::set<std::string> stored;
  for (const auto& token : nlohmann::json::parse(*text)) stored.insert(token["id"]);
  EXPECT_EQ(stored, reported);
  EXPECT_EQ(reported.size() + refused, size_t{kManagers * kThreadsEach * kTokensEach});
  // The retries from the API server's own copy let most writers through.
  EXPECT_GT(reported.size(), size_t{kManagers * kThreadsEach * kTokensEach / 2});
}

}  // namespace
}  // namespace vuvedu::settings
