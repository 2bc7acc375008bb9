/*
 * Runs settings initialisation and config map updates against a fake API server, then compares
 * what the server holds with the records and errors the manager returns. A test seeds the config
 * map and secret, calls the manager, and reads the objects back from the server, so a value that
 * lives only in a cache or a record does not pass. Log text is captured where it shows which
 * values a run generated. Lost races are produced in three ways: a reactor that answers writes
 * with an error, several managers started at once, and a second writer that acts from inside a
 * change callback.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/kube/status.h"
#include "util/password/password.h"
#include "util/settings/test_fixture.h"

namespace vuvedu::settings {
namespace {

using testing::LogCapture;
using testing::SecretObject;

// Both helpers ask the fake server directly, not the manager's cache, so they show what was really
// stored.
class InitializeTest : public testing::SettingsTest {
 protected:
  nlohmann::json Stored(const std::string& name) {
    return server_.api().Get("v1", "Secret", testing::kNs, name);
  }
  // Gives the decoded value, or an empty string when the secret or the key is missing. A
  // comparison with "" therefore covers "never written" as well as "written empty", while a value
  // that is present must be valid base64.
  std::string Data(const std::string& secret, const std::string& key) {
    auto object = Stored(secret);
    if (!object.is_object() || !object["data"].contains(key)) return "";
    return *base64::Decode(object["data"][key].get<std::string>());
  }
};

TEST_F(InitializeTest, FreshNamespace) {
  Seed({}, {});
  // Capture starts before the call, since the log lines are the evidence of which values this run
  // generated.
  LogCapture logs;
  auto s = Manager().InitializeSettings(false);
  ASSERT_TRUE(s) << s.err->message();
  ASSERT_TRUE(s.settings->certificate);
  EXPECT_FALSE(s.settings->certificate_is_external);
  EXPECT_EQ(s.settings->server_signature.size(), 44u);
  EXPECT_EQ(Data(kSecretName, "server.secretkey"), s.settings->server_signature);
  EXPECT_NE(Data(kSecretName, "tls.crt").find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(Data(kSecretName, "tls.key").find("PRIVATE KEY"), std::string::npos);
  std::string password = Data(kInitialAdminSecretName, "password");
  EXPECT_EQ(password.size(), 16u);
  EXPECT_EQ(
      password.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-"),
      std::string::npos);
  // The two secrets must fit each other: the plain password is in the initial admin secret and its
  // hash in the main one. If only one of the two writes took effect, nobody could log in with the
  // stored password.
  EXPECT_TRUE(password::VerifyPassword(password, Data(kSecretName, "admin.password")).valid);
  EXPECT_FALSE(Data(kSecretName, "admin.passwordMtime").empty());
  for (const char* line : {"Initialized admin password", "Initialized server signature",
                           "Initialized TLS certificate"}) {
    EXPECT_NE(logs.Text().find(line), std::string::npos) << line;
  }
  // The plain password may appear in its secret but not in the log.
  EXPECT_EQ(logs.Text().find(password), std::string::npos);
  auto tls = s.settings->TLSConfig();
  ASSERT_TRUE(tls && tls->roots);
  EXPECT_EQ(tls->roots->certificates, s.settings->certificate->certificates);

  // A second initialisation of complete settings writes nothing.
  size_t puts = Requests("PUT /api/v1/namespaces/vorncd/secrets/vuvedu-secret");
  auto again = Manager().InitializeSettings(false);
  ASSERT_TRUE(again) << again.err->message();
  // The first run may have sent PUTs of its own, so the count from before the second run is
  // compared rather than expecting zero.
  EXPECT_EQ(Requests("PUT /api/v1/namespaces/vorncd/secrets/vuvedu-secret"), puts);
  EXPECT_EQ(again.settings->server_signature, s.settings->server_signature);
}

TEST_F(InitializeTest, InsecureModeAndExternalCertificate) {
  // A hash without its modification time: initialisation has to fill in the time and leave the
  // hash alone, which the two log checks below tell apart.
  Seed({}, {{"admin.password", "$2a$10$x"}});
  LogCapture logs;
  auto s = Manager().InitializeSettings(true);
  ASSERT_TRUE(s) << s.err->message();
  EXPECT_FALSE(s.settings->certificate);
  EXPECT_FALSE(s.settings->TLSConfig());
  // With the insecure flag no certificate is generated, so none may be stored either.
  EXPECT_EQ(Data(kSecretName, "tls.crt"), "");
  EXPECT_NE(logs.Text().find("Initialized admin mtime"), std::string::npos);
  EXPECT_EQ(logs.Text().find("Initialized admin password"), std::string::npos);

  // A certificate from outside wins, and the generated one is dropped from the secret.
  ASSERT_TRUE(Manager().InitializeSettings(false));
  // Makes sure there is a generated pair to drop, otherwise the empty checks at the end would pass
  // without proving anything.
  ASSERT_FALSE(Data(kSecretName, "tls.crt").empty());
  auto pair = tls::GenerateX509KeyPair({.hosts = {"cd.example.com"}, .organization = "Ext"});
  ASSERT_TRUE(pair);
  auto [crt, key] = tls::EncodeX509KeyPair(*pair);
  ASSERT_TRUE(
      server_.api()
          .Create(SecretObject(kServerTLSSecretName, {{"tls.crt", crt}, {"tls.key", key}}, false))
          .is_object());
  // The external secret was created behind the manager's back. Rebuilding the caches makes it
  // visible now, without depending on when the watch delivers it.
  ASSERT_TRUE(Manager().ResyncInformers());
  auto ext = Manager().InitializeSettings(false);
  ASSERT_TRUE(ext) << ext.err->message();
  EXPECT_TRUE(ext.settings->certificate_is_external);
  EXPECT_EQ(ext.settings->certificate->certificates, pair->certificates);
  EXPECT_EQ(Data(kSecretName, "tls.crt"), "");
  EXPECT_EQ(Data(kSecretName, "tls.key"), "");
}

TEST_F(InitializeTest, DisabledAdminGetsNoPassword) {
  Seed({{"admin.enabled", "false"}}, {});
  LogCapture logs;
  ASSERT_TRUE(Manager().InitializeSettings(true));
  EXPECT_NE(logs.Text().find("admin disabled"), std::string::npos);
  // The fake server gives null for an object it does not hold: the initial secret was not even
  // created, which is stronger than an empty password in it.
  EXPECT_TRUE(Stored(kInitialAdminSecretName).is_null());
  EXPECT_EQ(Data(kSecretName, "admin.password"), "");
}

TEST_F(InitializeTest, SaveFailuresAndConflicts) {
  // The admin values are complete and the insecure flag is used below, so the signature is what
  // remains to be generated. That forces one write of the existing secret, which the reactor can
  // intercept.
  Seed({}, {{"admin.password", "$2a$10$x"}, {"admin.passwordMtime", "2024-01-01T00:00:00Z"}});
  // Any save failure other than a conflict is reported: nothing generated here may be used
  // when it is not stored.
  int status = 500;
  // The reactor reads `status` by reference, so the assignments further down switch its behaviour:
  // 500 fails the write, 409 reports a conflict, 0 steps aside. Returning nullopt leaves the
  // request to the fake server's normal handling.
  server_.api().AddReactor([&](const fakekube::Request& r) -> std::optional<fakekube::Response> {
    if (r.method != "PUT" || !r.path.ends_with("/secrets/vuvedu-secret") || status == 0) {
      return std::nullopt;
    }
    auto body = status == 409 ? kube::ConflictStatus("secrets", "vuvedu-secret", "modified")
                              : kube::StatusBody(500, kube::reason::kInternalError, "etcd down");
    return fakekube::Response{.status = status, .body = body.dump()};
  });
  auto failed = Manager().InitializeSettings(true);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.err->message().find("etcd down"), std::string::npos) << failed.err->message();
  EXPECT_EQ(Data(kSecretName, "server.secretkey"), "");

  // A conflict means another replica won: its values are read back.
  status = 409;
  LogCapture logs;
  auto lost = Manager().InitializeSettings(true);
  EXPECT_NE(logs.Text().find("conflict when initializing settings"), std::string::npos);
  ASSERT_FALSE(lost);  // the winner's values are not in this cache: still incomplete
  EXPECT_TRUE(IsIncompleteSettingsError(*lost.err));
  status = 0;
  ASSERT_TRUE(Manager().InitializeSettings(true));
}

// Servers starting at once on a fresh namespace (each manager with caches of its own, as
// separate processes): every one serves, with the signature and certificate that one of them
// stored, never with values another overwrote; the password left in the initial secret is the
// one the stored hash accepts.
TEST_F(InitializeTest, ServersStartingAtOnceAgreeOnTheStoredValues) {
  Seed({}, {});
  constexpr int kServers = 6;
  std::vector<std::unique_ptr<SettingsManager>> managers;
  for (int i = 0; i < kServers; ++i) {
    managers.push_back(std::make_unique<SettingsManager>(ctx_, server_.Client(), testing::kNs));
  }
  // Sized before the threads start: each thread writes its own element and the vector does not
  // move meanwhile.
  std::vector<SettingsResult> results(kServers);
  {
    // The threads are joined when this vector goes out of scope at the end of the block, so the
    // results are complete before they are read below.
    std::vector<std::jthread> starts;
    for (int i = 0; i < kServers; ++i) {
      starts.emplace_back([&, i] { results[i] = managers[i]->InitializeSettings(false); });
    }
  }
  const std::string signature = Data(kSecretName, "server.secretkey");
  const std::string crt = Data(kSecretName, "tls.crt");
  ASSERT_FALSE(signature.empty());
  for (int i = 0; i < kServers; ++i) {
    SCOPED_TRACE("server " + std::to_string(i));
    ASSERT_TRUE(results[i]) << results[i].err->message();
    EXPECT_EQ(results[i].settings->server_signature, signature);
    ASSERT_TRUE(results[i].settings->certificate);
    EXPECT_EQ(tls::EncodeX509KeyPair(*results[i].settings->certificate).first, crt);
  }
  const std::string initial = Data(kInitialAdminSecretName, "password");
  ASSERT_FALSE(initial.empty());
  EXPECT_TRUE(password::VerifyPassword(initial, Data(kSecretName, "admin.password")).valid);
}

TEST_F(InitializeTest, UpdateConfigMapData) {
  Seed({}, {});
  ASSERT_TRUE(server_.api()
                  .Create(testing::ConfigMapObject(kGPGKeysConfigMapName, {{"old", "x"}}))
                  .is_object());
  SettingsManager& mgr = Manager();
  context::Context bg;
  using Data = std::map<std::string, std::string>;
  ASSERT_TRUE(mgr.UpdateConfigMapData(bg, kGPGKeysConfigMapName, [](Data& data) {
    data["a"] = "1";
    return errors::Result<bool>(true);
  }));
  EXPECT_EQ(mgr.GetConfigMapByName(kGPGKeysConfigMapName)->data, (Data{{"a", "1"}, {"old", "x"}}));

  // Another writer comes first: the change runs again on the object as that writer left it,
  // and both changes are kept.
  int runs = 0;
  // The first run of the change writes to the server itself after the object was read, so the
  // manager's own write is out of date and must be repeated. The second run receives data that
  // already has "b" and adds "c" to it.
  ASSERT_TRUE(mgr.UpdateConfigMapData(bg, kGPGKeysConfigMapName, [&](Data& data) {
    if (runs++ == 0) {
      nlohmann::json other =
          server_.api().Get("v1", "ConfigMap", testing::kNs, kGPGKeysConfigMapName);
      other["data"]["b"] = "2";
      server_.api().Update(other);
    }
    data["c"] = "3";
    return errors::Result<bool>(true);
  }));
  // One lost attempt and one successful one; a third run would mean the repeat did not start from
  // the other writer's version.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(server_.api().Get("v1", "ConfigMap", testing::kNs, kGPGKeysConfigMapName)["data"],
            nlohmann::json({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"old", "x"}}));

  // Nothing to write, and a refused change, write nothing.
  const std::string version = server_.api().Get(
      "v1", "ConfigMap", testing::kNs, kGPGKeysConfigMapName)["metadata"]["resourceVersion"];
  // A change that returns false says there is nothing to write.
  ASSERT_TRUE(mgr.UpdateConfigMapData(bg, kGPGKeysConfigMapName,
                                      [](Data&) { return errors::Result<bool>(false); }));
  // Empties its data before failing, so an unchanged resource version below proves that a refused
  // change does not reach the server even when it has edited its copy.
  auto refused = mgr.UpdateConfigMapData(bg, kGPGKeysConfigMapName, [](Data& data) {
    data.clear();
    return errors::Result<bool>(errors::Fail("no"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no");
  EXPECT_EQ(server_.api().Get("v1", "ConfigMap", testing::kNs,
                              kGPGKeysConfigMapName)["metadata"]["resourceVersion"],
            version);

  // Never created here: a missing config map is an error.
  auto missing = mgr.UpdateConfigMapData(bg, kTLSCertsConfigMapName,
                                         [](Data&) { return errors::Result<bool>(true); });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kube::IsNotFound(missing.error()));
}

}  // namespace
}  // namespace vuvedu::settings
