/*
 * Checks the settings record end to end: objects are created in a fake cluster, a SettingsManager
 * reads them, and the tests look at the record, the returned error and the captured log. A table
 * covers defaults and single keys, and further tests cover secret references, reuse of a built
 * record and what may be logged. Log capture has to begin before the call under test, since
 * several failures show up only as warnings beside a usable record.
 */
#include <gtest/gtest.h>

#include "util/settings/secret_refs.h"
#include "util/settings/test_fixture.h"

namespace vuvedu::settings {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::SecretObject;

// Seed, Manager() and server_ in the later tests come from the base fixture.
class RecordTest : public testing::SettingsTest {};

// Each case gives the config map data, a check on the record and, optionally, a piece of the
// expected warning. Cases with a warning also check which value the field ends up with, as bad
// input must not make loading fail.
TEST_F(RecordTest, KeysAndDefaults) {
  struct Case {
    std::map<std::string, std::string> cm;
    std::function<void(const VuveDUSettings&)> check;
    std::string warning;
  } cases[] = {
      {{},
       [](const VuveDUSettings& s) {
         EXPECT_EQ(s.user_session_duration, 24h);
         EXPECT_EQ(s.password_pattern, "^.{8,32}$");
         EXPECT_EQ(s.exec_shells, (std::vector<std::string>{"bash", "sh", "powershell", "cmd"}));
         EXPECT_EQ(s.max_pod_logs_to_render, 0);
         EXPECT_FALSE(s.status_badge_enabled);
       }},
      {{{"statusbadge.enabled", "True"}, {"users.anonymous.enabled", " true"}},
       [](const VuveDUSettings& s) {
         // Neither "True" nor " true" is the exact text "true", so both flags stay off.
         EXPECT_FALSE(s.status_badge_enabled);
         EXPECT_FALSE(s.anonymous_user_enabled);
       }},
      {{{"statusbadge.enabled", "true"}, {"exec.enabled", "true"}},
       [](const VuveDUSettings& s) { EXPECT_TRUE(s.status_badge_enabled && s.exec_enabled); }},
      {{{"users.session.duration", "90m"}},
       [](const VuveDUSettings& s) { EXPECT_EQ(s.user_session_duration, 90min); }},
      {{{"users.session.duration", "7d"}},
       [](const VuveDUSettings& s) { EXPECT_EQ(s.user_session_duration, 168h); }},
      {{{"users.session.duration", "1h30m"}},
       [](const VuveDUSettings& s) { EXPECT_EQ(s.user_session_duration, 24h); },
       "Failed to parse 'users.session.duration' key"},
      {{{"users.session.duration", "24"}},
       [](const VuveDUSettings& s) { EXPECT_EQ(s.user_session_duration, 24h); },
       "Failed to parse 'users.session.duration' key"},
      {{{"exec.shells", "bash, sh"}},
       [](const VuveDUSettings& s) {
         // The blank after the comma belongs to the second shell name.
         EXPECT_EQ(s.exec_shells, (std::vector<std::string>{"bash", " sh"}));
       }},
      {{{"exec.shells", ""}, {"passwordPattern", ""}},
       [](const VuveDUSettings& s) {
         // Empty text counts as unset for these two keys, so the four default shells and the
         // default pattern remain.
         EXPECT_EQ(s.exec_shells.size(), 4u);
         EXPECT_EQ(s.password_pattern, "^.{8,32}$");
       }},
      {{{"url", "cd.example.com"}},
       [](const VuveDUSettings& s) { EXPECT_EQ(s.url, "cd.example.com"); },
       "Failed to validate URL in configmap"},
      {{{"server.maxPodLogsToRender", "x"}},
       [](const VuveDUSettings& s) { EXPECT_EQ(s.max_pod_logs_to_render, 0); },
       "Failed to parse 'server.maxPodLogsToRender' key"},
      {{{"additionalUrls", "- https://a\n- ftp://b\n"}},
       [](const VuveDUSettings& s) {
         // An entry with a scheme that is not accepted is warned about and still kept.
         EXPECT_EQ(s.additional_urls, (std::vector<std::string>{"https://a", "ftp://b"}));
       },
       "Failed to validate external URL in configmap"},
      {{{"help.download.linux-amd64", "https://dl/l"},
        {"help.download.plan9", "x"},
        {"extension.config", "root"},
        {"extension.config.metrics", "m"}},
       [](const VuveDUSettings& s) {
         // "plan9" is not a known platform, so its key leaves no trace.
         EXPECT_EQ(s.binary_urls,
                   (std::map<std::string, std::string>{{"linux-amd64", "https://dl/l"}}));
         // The bare key is stored under the empty name, the dotted one under what follows the dot.
         EXPECT_EQ(s.extension_config,
                   (std::map<std::string, std::string>{{"", "root"}, {"metrics", "m"}}));
       }},
  };
  for (auto& c : cases) {
    // The leading colons are needed: inside this namespace plain `testing` is the project's own
    // helper namespace, not the GoogleTest one.
    SCOPED_TRACE(::testing::PrintToString(c.cm));
    // A new server and manager for each case keep one case's objects and cached record out of the
    // next.
    fakekube::Server server(testing::ServerOptions());
    ASSERT_TRUE(server.api().Create(testing::ConfigMapObject(kConfigMapName, c.cm)).is_object());
    // Without "server.secretkey" the call would return an incomplete-settings error and the
    // assertion on `s` below would fail in every case.
    ASSERT_TRUE(
        server.api().Create(SecretObject(kSecretName, {{"server.secretkey", "k"}})).is_object());
    SettingsManager mgr(context::Background(), server.Client(), testing::kNs);
    LogCapture logs;
    auto s = mgr.GetSettings();
    ASSERT_TRUE(s) << s.err->message();
    c.check(*s.settings);
    // A case without a warning text does not look at the log at all; it does not claim that
    // nothing was logged.
    if (!c.warning.empty()) {
      EXPECT_NE(logs.Text().find(c.warning), std::string::npos) << logs.Text();
    }
  }
}

TEST_F(RecordTest, SecretReferencesAndIncompleteSettings) {
  // Holds one reference of each sort: to a key of the same secret, to a key of another secret, and
  // to a key that does not exist. "server.secretkey" is left out so that the same load also
  // reports incomplete settings.
  Seed({}, {{"webhook.github.secret", "$gh"},
            {"gh", "  from-secret \n"},
            {"webhook.gitlab.secret", "$creds:token"},
            {"webhook.gogs.secret", "$nothere"}});
  ASSERT_TRUE(server_.api().Create(SecretObject("creds", {{"token", "t0k"}})).is_object());
  ASSERT_TRUE(server_.api().Create(SecretObject("hidden", {{"token", "no"}}, false)).is_object());
  LogCapture logs;
  auto s = Manager().GetSettings();
  // The result tests false because of the error, yet the record is there and filled, which the
  // checks below depend on.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.err->message(), "server.secretkey is missing");
  EXPECT_TRUE(IsIncompleteSettingsError(*s.err));
  ASSERT_TRUE(s.settings);
  // The stored value has blanks and a line break around it; resolving trims them.
  EXPECT_EQ(s.settings->GetWebhookGitHubSecret(), "from-secret");
  EXPECT_EQ(s.settings->GetWebhookGitLabSecret(), "t0k");
  EXPECT_EQ(s.settings->GetWebhookGogsSecret(), "$nothere");
  EXPECT_NE(logs.Text().find("secret key does not exist in secret"), std::string::npos);
  EXPECT_EQ(s.settings->secrets.count("hidden:token"), 0u);
  // A dollar sign counts only at the start, so this text is not a reference although "gh" exists.
  EXPECT_EQ(ReplaceStringSecret("a$gh", s.settings->secrets), "a$gh");

  // References are replaced inside lists and nested maps too, while the number and the plain text
  // pass through.
  nlohmann::json m = {{"n", 5}, {"list", {"$gh", "plain"}}, {"nested", {{"x", "$creds:token"}}}};
  EXPECT_EQ(
      ReplaceMapSecrets(m, s.settings->secrets),
      (nlohmann::json{{"n", 5}, {"list", {"from-secret", "plain"}}, {"nested", {{"x", "t0k"}}}}));
  // Each dollar sign is doubled wherever it stands: "$x$$" has three and comes back with six.
  EXPECT_EQ(EscapeDollarSignsInMap({{"a", "$x$$"}, {"b", {"$"}}}),
            (nlohmann::json{{"a", "$$x$$$$"}, {"b", {"$$"}}}));
}

TEST_F(RecordTest, RecordIsKeptUntilAWatchedObjectChanges) {
  Seed({{"url", "https://a"}});
  SettingsManager& mgr = Manager();
  auto first = mgr.GetSettings();
  auto second = mgr.GetSettings();
  ASSERT_TRUE(first && second);
  // Comparing addresses shows that the second call returned the same record, not an equal one
  // built again.
  EXPECT_EQ(first.settings.get(), second.settings.get());
  ASSERT_TRUE(mgr.UpdateConfigMap([](ConfigMap& cm) -> errors::Status {
    cm.data["url"] = "https://b";
    return {};
  }));
  auto third = mgr.GetSettings();
  // `first` still holds the old record, so its address cannot have been reused and a different
  // pointer means a new record.
  EXPECT_NE(third.settings.get(), first.settings.get());
  EXPECT_EQ(third.settings->url, "https://b");
}

// The record carries the server key and webhook secrets: loading, initialising and notifying
// must log none of them.
TEST_F(RecordTest, LogsHoldNoSecrets) {
  const std::string kSig = "SIGNATURE-VALUE-1234", kHook = "HOOK-SECRET-5678";
  // The url, the duration and the OIDC text are all bad on purpose, to drive the code through its
  // warning paths.
  Seed({{"url", "bad-url"}, {"users.session.duration", "x"}, {"oidc.config", "{"}},
       {{"server.secretkey", kSig}, {"webhook.github.secret", kHook}});
  LogCapture logs;
  // The lowest level lets debug and trace messages into the capture as well.
  log::SetLevel(log::Level::kTrace);
  SettingsManager& mgr = Manager();
  auto updates = std::make_shared<SettingsChannel>(4);
  // With a subscriber in place, the update further down has someone to notify.
  mgr.Subscribe(updates);
  auto s = mgr.InitializeSettings(true);
  ASSERT_TRUE(s) << s.err->message();
  // "{" does not parse, and a malformed OIDC configuration counts as none.
  EXPECT_FALSE(s.settings->IsSSOConfigured());
  ASSERT_TRUE(mgr.UpdateSecret([&](Secret& secret) -> errors::Status {
    secret.data["webhook.gitlab.secret"] = kHook;
    return {};
  }));
  mgr.Unsubscribe(updates);
  log::SetLevel(log::Level::kInfo);
  std::string text = logs.Text();
  EXPECT_EQ(text.find(kSig), std::string::npos) << text;
  EXPECT_EQ(text.find(kHook), std::string::npos) << text;
  // Shows that the capture was working; with an empty log the two checks above would pass without
  // proving anything.
  EXPECT_NE(text.find("Failed to validate URL in configmap"), std::string::npos);
}

}  // namespace
}  // namespace vuvedu::settings
