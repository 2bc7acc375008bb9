// Settings initialisation and the stored certificate data.
#include <utility>

#include "platform/kube/status.h"
#include "util/base64/base64.h"
#include "util/kube/kube.h"
#include "util/log/log.h"
#include "util/password/password.h"
#include "util/rand/rand.h"
#include "util/settings/internal.h"

namespace vuvedu::settings {

using nlohmann::json;

namespace {

constexpr std::string_view kPasswordCharset =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-";
constexpr char kServerServiceName[] = "vuvedu-server";

errors::Result<std::string> MakeSignature(size_t size) {
  auto bytes = rand::Bytes(size);
  if (!bytes) return errors::Fail(bytes.error());
  return base64::Encode(*bytes);
}

}  // namespace

// Servers that start at once on a namespace whose administrator has no password each store a
// password of their own in the initial secret, and the account keeps the hash of one of them:
// the last one to write the secret may not be the one whose hash was stored. The start whose
// password the secret holds makes the stored hash its own, so that the password an operator
// reads there is the one that logs in. A start whose password was overwritten leaves it to the
// start that overwrote it.
errors::Status SettingsManager::KeepInitialPasswordUsable(const std::string& password,
                                                          const std::string& hash) {
  auto secret = impl_->client->Resource(kube::kSecrets)
                    .Namespace(impl_->ns)
                    .Get(impl_->ctx, kInitialAdminSecretName);
  if (!secret) return errors::Fail(secret.error());
  auto data = secret->find("data");
  if (data == secret->end() || !data->is_object() || !data->contains("password") ||
      !(*data)["password"].is_string()) {
    return {};
  }
  auto stored = base64::Decode((*data)["password"].get<std::string>());
  if (!stored || *stored != password) return {};
  return UpdateAccount("admin", [&](Account& admin) -> errors::Status {
    if (admin.password_hash == hash) return {};
    admin.password_hash = hash;
    admin.password_mtime = std::chrono::system_clock::now();
    return {};
  });
}

SettingsResult SettingsManager::InitializeSettings(bool insecure) {
  const std::string& ns = impl_->ns;
  util::kube::KubeUtil ku(impl_->ctx, impl_->client);
  // The password this start stored in the initial secret, and its hash.
  std::optional<std::pair<std::string, std::string>> generated;
  auto admin_st = UpdateAccount("admin", [&](Account& admin) -> errors::Status {
    if (!admin.enabled) {
      log::Info("admin disabled");
      return {};
    }
    auto now = std::chrono::system_clock::now();
    if (admin.password_hash.empty()) {
      auto password = rand::StringFromCharset(16, kPasswordCharset);
      if (!password) return errors::Fail(password.error());
      auto hash = password::HashPassword(*password);
      if (!hash) return errors::Fail(hash.error());
      if (auto st =
              ku.CreateOrUpdateSecretField(ns, kInitialAdminSecretName, "password", *password);
          !st) {
        return st;
      }
      generated.emplace(*password, *hash);
      admin.password_hash = std::move(*hash);
      admin.password_mtime = now;
      log::Info("Initialized admin password");
    }
    if (!admin.password_mtime || admin.password_mtime->time_since_epoch().count() == 0) {
      admin.password_mtime = now;
      log::Info("Initialized admin mtime");
    }
    return {};
  });
  if (!admin_st) return {nullptr, admin_st.error()};
  if (generated) {
    if (auto st = KeepInitialPasswordUsable(generated->first, generated->second); !st) {
      return {nullptr, st.error()};
    }
  }

  auto current = GetSettings();
  if (!current && !IsIncompleteSettingsError(*current.err)) return current;
  auto record = current.settings ? std::make_shared<VuveDUSettings>(*current.settings)
                                 : std::make_shared<VuveDUSettings>();
  const bool make_signature = record->server_signature.empty();
  if (make_signature) {
    auto signature = MakeSignature(32);
    if (!signature) {
      return {nullptr, errors::Wrap(signature.error(), "error setting JWT signature")};
    }
    record->server_signature = std::move(*signature);
    log::Info("Initialized server signature");
  }
  const bool make_certificate = !record->certificate && !insecure;
  if (make_certificate) {
    auto pair = tls::GenerateX509KeyPair(
        {.hosts = {"localhost", kServerServiceName, fmt::format("{}.{}", kServerServiceName, ns),
                   fmt::format("{}.{}.svc", kServerServiceName, ns),
                   fmt::format("{}.{}.svc.cluster.local", kServerServiceName, ns)},
         .organization = "Vorn CD"});
    if (!pair) return {nullptr, pair.error()};
    record->certificate = std::make_shared<const tls::KeyPair>(std::move(*pair));
    log::Info("Initialized TLS certificate");
  }
  auto saved = UpdateSecret([&](Secret& secret) -> errors::Status {
    // The record was read before this secret: what was made here goes only where the secret
    // written still has nothing. A value another server stored meanwhile is that server's, and
    // this one takes it (the conflict below) rather than overwrite it; what the record read
    // from the secret is left as the secret has it.
    auto stored = [&](const char* key) {
      auto it = secret.data.find(key);
      return it != secret.data.end() && !it->second.empty();
    };
    auto taken = [] {
      return errors::Fail(kube::NewConflict(
          "secrets", kSecretName,
          "the object has been modified; please apply your changes to the latest version and try "
          "again"));
    };
    if (make_signature) {
      if (stored("server.secretkey")) return taken();
      secret.data["server.secretkey"] = record->server_signature;
    }
    if (!record->certificate || record->certificate_is_external) {
      // The record would hold a pair stored here: it came after the record was read.
      if (!record->certificate && stored("tls.crt") && stored("tls.key")) return taken();
      secret.data.erase("tls.crt");
      secret.data.erase("tls.key");
    } else if (make_certificate) {
      if (stored("tls.crt") && stored("tls.key")) return taken();
      auto [crt, key] = tls::EncodeX509KeyPair(*record->certificate);
      secret.data["tls.crt"] = crt;
      secret.data["tls.key"] = key;
    }
    return {};
  });
  if (!saved) {
    if (kube::IsConflict(saved.error())) {
      log::Warn("conflict when initializing settings. assuming updated by another replica");
      // The other replica's values may not have reached the cache yet; read from a cache
      // that holds them, or the settings would look incomplete.
      if (auto st = impl_->CatchUp(impl_->ctx, /*secret=*/true, kSecretName); !st) {
        return {nullptr, errors::Wrap(st.error(), "failed to read the initialized settings")};
      }
      return GetSettings();
    }
    // What was generated but not stored would differ on the next start and on every other
    // replica: report it rather than serve with it.
    return {std::move(record),
            errors::Wrap(saved.error(), "failed to save the initialized settings")};
  }
  return {std::move(record), std::nullopt};
}

errors::Status SettingsManager::UpdateConfigMapData(
    const context::Context& ctx, const std::string& name,
    const std::function<errors::Result<bool>(std::map<std::string, std::string>& data)>& change) {
  // Each conflict means another writer got through; writers that keep meeting each other
  // spread out (a wait of up to twice its length, doubling to half a second) rather than give
  // up.
  const ConflictRetry retry{.attempts = 10,
                            .first_wait = std::chrono::milliseconds(10),
                            .factor = 2,
                            .max_wait = std::chrono::milliseconds(500),
                            .jitter = 1.0};
  // The first attempt starts from the cache; after a conflict the cache may not hold the
  // winner's write yet, so the next ones read the object from the API server.
  ReadFrom from = ReadFrom::kCache;
  return RetryOnConflict(
      [&]() -> errors::Status {
        auto read = std::exchange(from, ReadFrom::kServer);
        return impl_->UpdateConfigMap(ctx, name, read, IfMissing::kFail,
                                      [&](ConfigMap& cm) -> errors::Status {
                                        auto data = cm.data;
                                        auto changed = change(data);
                                        if (!changed) return errors::Fail(changed.error());
                                        if (*changed) cm.data = std::move(data);
                                        return {};
                                      });
      },
      retry);
}

}  // namespace vuvedu::settings
