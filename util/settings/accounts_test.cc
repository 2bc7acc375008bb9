#include <gtest/gtest.h>

#include "platform/kube/status.h"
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

}  // namespace
}  // namespace vuvedu::settings
