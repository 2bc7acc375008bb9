// Shared inside the storage component only: the secret routines the object kinds build on.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/kube/dynamic.h"
#include "util/db/db.h"
#include "util/settings/settings.h"

namespace vuvedu::db {

using nlohmann::json;

// A secret's data, decoded ("data" holds Base64 in the API object).
using SecretData = std::map<std::string, std::string>;
SecretData DecodeData(const json& secret);
void EncodeData(const SecretData& data, json& secret);

// A server URL without trailing slashes, the form clusters are stored and looked up by.
std::string TrimTrailingSlashes(std::string s);
// A new secret object named `name` in `ns`.
json NewSecret(const std::string& name, const std::string& ns);
std::map<std::string, std::string> StringMapField(const json& secret, const char* field);
void SetStringMapField(json& secret, const char* field,
                       const std::map<std::string, std::string>& m);

// Field readers: absent gives false / 0; other text than a boolean or integer is an error.
errors::Result<bool> BoolOrFalse(const SecretData& data, const std::string& key);
errors::Result<int64_t> IntOrZero(const SecretData& data, const std::string& key);
// Field writers: a key is written when present already or when the value is not the zero value.
void UpdateSecretBool(SecretData& data, const std::string& key, bool value);
void UpdateSecretInt(SecretData& data, const std::string& key, int64_t value);
void UpdateSecretString(SecretData& data, const std::string& key, const std::string& value);
// Sets the managed-by annotation and the secret-type label.
void AddSecretMetadata(json& secret, const std::string& type);

struct VornDB::Internals {
  static kube::ResourceClient Secrets(const VornDB& db);
  // Cached secrets of one type (shared objects: copy before changing).
  static errors::Result<std::vector<settings::SettingsManager::SecretObject>> ListSecretsByType(
      const VornDB& db, const std::string& type);
  static errors::Result<json> CreateSecret(const VornDB& db, const context::Context& ctx,
                                           const json& secret);
  static errors::Result<json> UpdateSecret(const VornDB& db, const context::Context& ctx,
                                           const json& secret);
  // Deletes a managed secret; releases (removes the type label from) any other.
  static errors::Status DeleteSecret(const VornDB& db, const context::Context& ctx,
                                     const json& secret);
  static errors::Status Resync(const VornDB& db);
  // Secret events of one type until `ctx` ends.
  static void WatchSecrets(const VornDB& db, const context::Context& ctx, const std::string& type,
                           std::function<void(const json&)> on_add,
                           std::function<void(const json&, const json&)> on_modify,
                           std::function<void(const json&)> on_delete);
  static settings::SettingsManager& Settings(const VornDB& db) { return *db.settings_; }
  static const std::shared_ptr<kube::DynamicClient>& Client(const VornDB& db) { return db.client_; }
  // "cluster.inClusterEnabled", with the warning naming `op` when it cannot be read.
  static bool InClusterEnabled(const VornDB& db, const char* op);
};

}  // namespace vuvedu::db
