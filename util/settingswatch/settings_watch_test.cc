/*
 * Tests the restart table on snapshots of hand-filled records, then the whole watch over a
 * settings manager and a fake cluster. In the second part the fixture stores a config map and a
 * secret, loads the starting record and runs the watch on its own thread. A test then rewrites the
 * stored objects and waits for an install, a log line or the end of the watch. The hooks run on
 * the watch thread, so what they record is guarded by a mutex or atomic.
 */
#include "util/settingswatch/settings_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "test/env/eventually.h"
#include "test/env/log_capture.h"
#include "test/fakekube/server.h"
#include "util/settings/settings.h"
#include "util/settings/test_fixture.h"
#include "util/tls/tls.h"

namespace vuvedu::settingswatch {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using settings::VuveDUSettings;

// EXPECT is used because ASSERT can only return from a void function. Each call generates a new
// pair, so it never equals an earlier one.
std::shared_ptr<const tls::KeyPair> KeyPair(const std::string& host) {
  auto pair =
      tls::GenerateX509KeyPair({.hosts = {host}, .organization = "Test", .ecdsa_curve = "P256"});
  EXPECT_TRUE(pair);
  return std::make_shared<const tls::KeyPair>(*pair);
}

DexConfigFunc Dex() {
  return [](const VuveDUSettings& s) -> errors::Result<std::string> {
    return s.dex_config.empty() ? "" : "issuer: " + s.url + "/api/dex\n" + s.dex_config;
  };
}

// Each case changes a fresh copy of the same base record, so cases do not build on each other. The
// base fills the fields whose removal or replacement is tested; those left empty, such as the
// GitLab secret, are tested by being set.
TEST(RestartReasonTest, Table) {
  VuveDUSettings base;
  base.url = "https://cd.example.com";
  base.additional_urls = {"https://cd.example.net"};
  base.dex_config = "connectors: []";
  base.webhook_github_secret = "gh";
  base.extension_config = {{"metrics", "services: []"}};
  base.ui_banner_content = "hello";
  base.certificate = KeyPair("cd.example.com");
  const std::string oidc = "issuer: https://idp\nclientID: cd\n";

  struct Case {
    std::string name;
    std::function<void(VuveDUSettings&)> change;
    std::optional<std::string> reason;
  };
  // The first four expect no reason. The banner is not in the snapshot at all; the extensions and
  // the certificate are, but the table does not read them.
  const Case cases[] = {
      {"nothing", [](VuveDUSettings&) {}, std::nullopt},
      {"banner", [](VuveDUSettings& s) { s.ui_banner_content = "bye"; }, std::nullopt},
      {"extensions", [](VuveDUSettings& s) { s.extension_config.clear(); }, std::nullopt},
      {"certificate", [](VuveDUSettings& s) { s.certificate = nullptr; }, std::nullopt},
      {"dex", [](VuveDUSettings& s) { s.dex_config = "connectors: [x]"; },
       "dex config modified. restarting"},
      // The generated Dex configuration holds the URL: Dex comes first in the table.
      {"url with dex", [](VuveDUSettings& s) { s.url = "https://new.example.com"; },
       "dex config modified. restarting"},
      {"oidc added", [&](VuveDUSettings& s) { s.oidc_config_raw = oidc; },
       "oidc config modified. restarting"},
      {"url",
       [](VuveDUSettings& s) {
         // Clearing the Dex configuration turns the generated text from two lines into an empty
         // one. That is a difference in itself, so Dex is reported although the URL changed too.
         s.dex_config.clear();
         s.url = "https://new.example.com";
       },
       "dex config modified. restarting"},
      {"additional urls order",
       [](VuveDUSettings& s) {
         // Two entries take the place of the single one in the base; the lists are compared whole.
         s.additional_urls = {"https://b", "https://a"};
       },
       "additionalURLs modified. restarting"},
      {"github", [](VuveDUSettings& s) { s.webhook_github_secret = "x"; },
       "github secret modified. restarting"},
      {"gitlab", [](VuveDUSettings& s) { s.webhook_gitlab_secret = "x"; },
       "gitlab secret modified. restarting"},
      {"bitbucket", [](VuveDUSettings& s) { s.webhook_bitbucket_uuid = "x"; },
       "bitbucket uuid modified. restarting"},
      {"bitbucket server", [](VuveDUSettings& s) { s.webhook_bitbucket_server_secret = "x"; },
       "bitbucket server secret modified. restarting"},
      {"gogs", [](VuveDUSettings& s) { s.webhook_gogs_secret = "x"; },
       "gogs secret modified. restarting"},
      {"gitlab and gogs",
       [](VuveDUSettings& s) {
         // Gogs is set first, yet GitLab is reported: the order of the table counts, not that of
         // the changes.
         s.webhook_gogs_secret = "x";
         s.webhook_gitlab_secret = "x";
       },
       "gitlab secret modified. restarting"},
  };
  auto start = TakeSnapshot(base, false, Dex());
  ASSERT_TRUE(start);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VuveDUSettings next = base;
    c.change(next);
    auto now = TakeSnapshot(next, false, Dex());
    ASSERT_TRUE(now);
    auto reason = RestartReason(*start, *now);
    // The reason is copied into a string so that both sides have the same optional type.
    EXPECT_EQ(reason ? std::optional<std::string>(*reason) : std::nullopt, c.reason);
  }
}

TEST(RestartReasonTest, OIDCChange) {
  VuveDUSettings none;
  VuveDUSettings one;
  one.oidc_config_raw = "issuer: https://idp\nclientID: cd\n";
  VuveDUSettings other = one;
  // One more field is enough to make the configurations differ.
  other.oidc_config_raw = "issuer: https://idp\nclientID: cd\nrequestedScopes: [groups]\n";
  VuveDUSettings same_reformatted = one;
  // The same two fields in the other order: the raw text differs, but the parsed values are equal,
  // so this must not cause a restart.
  same_reformatted.oidc_config_raw = "clientID: cd\nissuer: https://idp\n";
  EXPECT_FALSE(CheckOIDCConfigChange(none.OIDCConfig(), none));
  EXPECT_TRUE(CheckOIDCConfigChange(none.OIDCConfig(), one));
  EXPECT_TRUE(CheckOIDCConfigChange(one.OIDCConfig(), none));
  EXPECT_TRUE(CheckOIDCConfigChange(one.OIDCConfig(), other));
  EXPECT_FALSE(CheckOIDCConfigChange(one.OIDCConfig(), same_reformatted));
}

TEST(RestartReasonTest, SnapshotOfCertificates) {
  VuveDUSettings s;
  s.certificate = KeyPair("cd.example.com");
  // A null generator is allowed and leaves the Dex text empty.
  auto secure = TakeSnapshot(s, false, nullptr);
  ASSERT_TRUE(secure);
  EXPECT_NE(secure->tls_certificate_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(secure->tls_key_pem.find("PRIVATE KEY"), std::string::npos);
  // The record still holds its certificate; only the flag keeps it out of the snapshot.
  auto insecure = TakeSnapshot(s, true, nullptr);
  ASSERT_TRUE(insecure);
  EXPECT_EQ(insecure->tls_certificate_pem, "");
  EXPECT_EQ(insecure->tls_key_pem, "");
  auto failed = TakeSnapshot(s, false, [](const VuveDUSettings&) -> errors::Result<std::string> {
    return errors::Fail("bad dex config");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "bad dex config");
}

// --- The watch over a settings manager -------------------------------------------------------

using settings::testing::kNs;

using testenv::Eventually;
using testenv::LogCapture;

// Runs a watch against real writes to the fake cluster. The order of use is SetUp, then Start or
// RunInBackground, then changes to the stored objects, and TearDown stops the thread.
class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cm_ = {{"url", "https://cd.example.com"},
           {"ui.bannercontent", "hello"},
           {"extension.config", "services: []"}};
    // Both objects must be stored before GetSettings, since the record it returns is what the
    // watch compares later ones with.
    Write();
    auto pair = KeyPair("cd.example.com");
    auto [crt, key] = tls::EncodeX509KeyPairString(*pair);
    secret_ = {{"server.secretkey", "sig"}, {"tls.crt", crt}, {"tls.key", key}};
    WriteSecret();
    auto current = manager_.GetSettings();
    ASSERT_TRUE(current.settings);
    current_ = current.settings;
  }

  // Writes the whole map, so keys changed earlier in a test keep their values.
  void Write() {
    Put(kube::kConfigMaps, settings::kConfigMapName,
        settings::testing::ConfigMapObject(settings::kConfigMapName, cm_));
  }
  void WriteSecret() {
    Put(kube::kSecrets, settings::kSecretName,
        settings::testing::SecretObject(settings::kSecretName, secret_));
  }
  void Put(const kube::GroupVersionResource& gvr, const std::string& name, const json& object) {
    auto client = server_.Client()->Resource(gvr).Namespace(kNs);
    // The first write of an object has to create it and the later ones update it.
    if (client.Get(context::Background(), name)) {
      ASSERT_TRUE(client.Update(context::Background(), object));
    } else {
      ASSERT_TRUE(client.Create(context::Background(), object));
    }
  }

  // Subscribed before it returns: every later write reaches the watch.
  void Start(bool insecure = false) {
    auto watch =
        SettingsWatch::Start(manager_, *current_,
                             {.insecure = insecure,
                              .dex_config = Dex(),
                              .install =
                                  [this](std::shared_ptr<const VuveDUSettings> s) {
                                    // The test thread polls the list while the watch thread
                                    // appends to it.
                                    std::lock_guard lock(mu_);
                                    installed_.push_back(std::move(s));
                                  },
                              .update_extensions = [this](const VuveDUSettings& s) -> errors::Status {
                                std::lock_guard lock(mu_);
                                // Recorded before the failure below, so failed updates are counted
                                // as well.
                                extension_updates_.push_back(s.extension_config);
                                // An extension value of "fail" makes the hook fail. The record
                                // must hold at least one extension entry here, as reading the
                                // first of an empty map is undefined; the tests therefore change
                                // the key but do not remove it.
                                if (s.extension_config.begin()->second == "fail") {
                                  return errors::Fail("bad extension");
                                }
                                return {};
                              },
                              .restart = [this] { ++restarts_; }});
    ASSERT_TRUE(watch) << watch.error().message();
    RunInBackground(std::move(*watch));
  }
  void RunInBackground(std::unique_ptr<SettingsWatch> watch) {
    auto [ctx, cancel] = context::WithCancel(context::Background());
    cancel_ = cancel;
    // The closure owns the watch and its own copy of the context, because the local names are gone
    // once this function returns.
    watch_ = std::jthread([this, ctx = ctx, watch = std::move(watch)] {
      // The result is written before the atomic flag, so a test that has seen done_ true may read
      // result_ without the lock.
      result_ = watch->Run(ctx);
      done_ = true;
    });
  }
  size_t Installed() {
    std::lock_guard lock(mu_);
    return installed_.size();
  }
  size_t ExtensionUpdates() {
    std::lock_guard lock(mu_);
    return extension_updates_.size();
  }
  // Writes the config map and waits for the watch to install the record.
  void Change(const std::string& key, const std::string& value) {
    // Counted before the write: the watch could otherwise install the record first, and the wait
    // would look for one more that does not come.
    size_t before = Installed();
    cm_[key] = value;
    Write();
    // The end of the watch also ends the wait, which matters for a watch without an install hook.
    // Installing is the first step of Handle, so its later effects may still be pending when this
    // returns.
    ASSERT_TRUE(Eventually([&] { return Installed() > before || done_; }));
  }
  void TearDown() override {
    // The thread ignores the stop request of jthread, so only cancelling gets Run out of its wait.
    // The join must happen here: the mutex and the lists are declared after the thread and would
    // be destroyed before it.
    if (cancel_) cancel_();
    if (watch_.joinable()) watch_.join();
  }

  fakekube::Server server_;
  // Built from the client of server_, so it is declared after it. Its context is separate from the
  // one that cancel_ ends.
  settings::SettingsManager manager_{context::Background(), server_.Client(), kNs};
  std::map<std::string, std::string> cm_;
  std::map<std::string, std::string> secret_;
  std::shared_ptr<const VuveDUSettings> current_;
  context::CancelFunc cancel_;
  std::jthread watch_;
  std::mutex mu_;
  std::vector<std::shared_ptr<const VuveDUSettings>> installed_;
  std::vector<std::map<std::string, std::string>> extension_updates_;
  std::atomic<int> restarts_ = 0;
  std::atomic<bool> done_ = false;
  errors::Status result_;
};

TEST_F(WatchTest, AppliesInPlaceWhatNeedsNoRestart) {
  LogCapture logs;
  Start();
  Change("ui.bannercontent", "bye");
  EXPECT_EQ(installed_.back()->ui_banner_content, "bye");
  // A record with an unchanged extension configuration does not reach the update hook.
  EXPECT_EQ(ExtensionUpdates(), 0u);
  EXPECT_EQ(logs.Text().find("modified"), std::string::npos) << logs.Text();

  Change("extension.config", "services: [a]");
  // Needs a wait of its own, because Change returns on the install and the update comes after it.
  EXPECT_TRUE(Eventually([&] {
    return logs.Text().find("extensions configs updated successfully") != std::string::npos;
  }));
  EXPECT_NE(logs.Text().find("extensions configs modified. Updating proxy registry..."),
            std::string::npos);
  Change("extension.config", "fail");
  EXPECT_TRUE(Eventually([&] {
    return logs.Text().find("error updating extensions configs: bad extension") !=
           std::string::npos;
  }));
  // One successful and one failed update; the failure did not end the watch.
  EXPECT_EQ(ExtensionUpdates(), 2u);

  // A new certificate is only logged, and again at every later change.
  auto [crt, key] = tls::EncodeX509KeyPairString(*KeyPair("other.example.com"));
  secret_["tls.crt"] = crt;
  secret_["tls.key"] = key;
  size_t before = Installed();
  WriteSecret();
  ASSERT_TRUE(Eventually([&] { return Installed() > before; }));
  // An unrelated change, yet the certificate still differs from the starting one, so the message
  // must appear a second time. The search below starts one character past the first match to find
  // it.
  Change("ui.bannercontent", "again");
  EXPECT_TRUE(Eventually([&] {
    std::string text = logs.Text();
    size_t first = text.find("tls certificate modified. reloading certificate");
    return first != std::string::npos &&
           text.find("tls certificate modified. reloading certificate", first + 1) !=
               std::string::npos;
  }));
  EXPECT_EQ(restarts_, 0);
  EXPECT_FALSE(done_);
}

// Proves an absence, so the order matters. Records are handled one after another: once the banner
// change is installed, the certificate record has been handled to its end, and any message about
// it would already be in the log.
TEST_F(WatchTest, InsecureServerIgnoresCertificates) {
  LogCapture logs;
  Start(/*insecure=*/true);
  auto [crt, key] = tls::EncodeX509KeyPairString(*KeyPair("other.example.com"));
  secret_["tls.crt"] = crt;
  secret_["tls.key"] = key;
  size_t before = Installed();
  WriteSecret();
  ASSERT_TRUE(Eventually([&] { return Installed() > before; }));
  Change("ui.bannercontent", "bye");
  EXPECT_EQ(logs.Text().find("tls certificate"), std::string::npos);
}

TEST_F(WatchTest, RestartsOnURLBeforeUpdatingExtensions) {
  LogCapture logs;
  Start();
  // Both keys go into one write, so a single record carries both changes. Dex is not configured in
  // this fixture, which is why the reason is the URL. Handle returns there, before it compares the
  // extensions, and the update count stays at zero.
  cm_["url"] = "https://new.example.com";
  cm_["extension.config"] = "services: [b]";
  Write();
  ASSERT_TRUE(Eventually([&] { return done_.load(); }));
  EXPECT_TRUE(result_);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(ExtensionUpdates(), 0u);
  EXPECT_NE(logs.Text().find("url modified. restarting"), std::string::npos);
  EXPECT_NE(logs.Text().find("shutting down settings watch"), std::string::npos);
}

TEST_F(WatchTest, RestartsWhenOIDCIsAdded) {
  Start();
  Change("oidc.config", "issuer: https://idp\nclientID: cd\n");
  // Change may return as soon as the record is installed, before the restart hook has run; done_
  // is set after it.
  ASSERT_TRUE(Eventually([&] { return done_.load(); }));
  EXPECT_EQ(restarts_, 1);
}

TEST_F(WatchTest, DexFailureEndsTheWatch) {
  auto failing = [](const VuveDUSettings& s) -> errors::Result<std::string> {
    if (s.dex_config == "bad") return errors::Fail("invalid dex config");
    return "";
  };
  // The stored record is shared and const, so the bad value goes into a copy.
  auto at_start = *current_;
  at_start.dex_config = "bad";
  // Fails while starting, so Run is not entered and a context that never ends does not block the
  // test.
  auto failed = WatchSettings(context::Background(), manager_, at_start, {.dex_config = failing});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid dex config");

  // There is no install hook, so the installed count stays at zero and the Change below returns
  // only when the watch ends.
  auto watch = SettingsWatch::Start(manager_, *current_,
                                    {.dex_config = failing, .restart = [this] { ++restarts_; }});
  ASSERT_TRUE(watch);
  RunInBackground(std::move(*watch));
  Change("dex.config", "bad");
  ASSERT_TRUE(Eventually([&] { return done_.load(); }));
  ASSERT_FALSE(result_);
  EXPECT_EQ(result_.error().message(), "invalid dex config");
  // An error ends the watch without asking for a restart; the caller gets it from Run.
  EXPECT_EQ(restarts_, 0);
}

}  // namespace
}  // namespace vuvedu::settingswatch
