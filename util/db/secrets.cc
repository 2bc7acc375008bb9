/*
 * Derives names for stored secrets, converts their base64 data and metadata to and from plain
 * maps, and holds the storage object's calls to the Kubernetes API. The field helpers fit a cycle
 * of decoding the data, changing the map, encoding it back and sending the object. Lists go
 * through the settings manager by type label, while create, update and delete go to the API
 * client, so that label is what ties a secret to its family. The rest runs an informer for one
 * type until its context ends and looks up the controller's replica count.
 */
#include <arpa/inet.h>

#include <charconv>
#include <thread>

#include "platform/kube/informer.h"
#include "platform/kube/object.h"
#include "platform/kube/status.h"
#include "util/base64/base64.h"
#include "util/db/internal.h"
#include "util/env/env.h"
#include "util/git/url.h"
#include "util/gofmt/gofmt.h"
#include "util/hash/hash.h"
#include "util/jsonread/jsonread.h"
#include "util/log/log.h"

namespace vuvedu::db {

using namespace std::chrono_literals;

// --- Names ------------------------------------------------------------------------------------

errors::Result<std::string> URIToSecretName(std::string_view prefix, std::string_view uri) {
  // A URI needs a scheme or a leading slash, so a bare word such as "not a uri" stops here. A path
  // alone passes this test and leaves host empty.
  size_t scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos && !uri.starts_with('/')) {
    return errors::Fail(errors::Error(gofmt::Sprintf("parse %q: invalid URI for request", uri)));
  }
  if (auto valid = git::Hostname(uri); !valid) return errors::Fail(valid.error());
  std::string_view host;
  if (scheme_end != std::string_view::npos) {
    std::string_view rest = uri.substr(scheme_end + 3);
    host = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' ends the user info, which stays out of the readable name but still counts in
    // the hash.
    if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  }
  std::string name_host;
  // Parsing and printing the address gives equal addresses one spelling: [2001:db8:0::1] becomes
  // 2001:db8::1 and then 2001-db8--1, as a Kubernetes object name cannot hold a colon.
  if (host.starts_with('[') && host.find(']') != std::string_view::npos) {
    std::string addr(host.substr(1, host.find(']') - 1));
    unsigned char buf[16];
    char text[INET6_ADDRSTRLEN];
    if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
      inet_ntop(AF_INET6, buf, text, sizeof(text));
    } else if (inet_pton(AF_INET, addr.c_str(), buf) == 1) {
      inet_ntop(AF_INET, buf, text, sizeof(text));
    } else {
      return errors::Fail(errors::Error(gofmt::Sprintf("ParseAddr(%q): unable to parse IP", addr)));
    }
    name_host = text;
    for (char& c : name_host) {
      if (c == ':') c = '-';
    }
  } else {
    name_host = std::string(host.substr(0, host.find(':')));
  }
  for (char& c : name_host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The hash covers the URI exactly as given. URLs that differ just in port or letter case share
  // the readable part and are told apart by the number.
  return gofmt::Sprintf("%s-%s-%v", prefix, name_host, hash::FNVa(uri));
}

std::string RepoURLToSecretName(std::string_view prefix, std::string_view repo_url,
                                std::string_view project) {
  // URL and project are hashed as one string, so without a project the hash is that of the URL
  // alone.
  std::string key(repo_url);
  key += project;
  return gofmt::Sprintf("%s-%v", prefix, hash::FNVa(key));
}

// --- Secret objects ---------------------------------------------------------------------------

SecretData DecodeData(const json& secret) {
  SecretData out;
  auto it = secret.find("data");
  if (it == secret.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) continue;
    auto decoded = base64::Decode(v.get<std::string>());
    // A value that does not decode keeps its key with an empty string. The key thus counts as
    // present in the helpers below, and BoolOrFalse and IntOrZero report a syntax error for it
    // instead of using their default.
    out.emplace(k, decoded ? std::move(*decoded) : std::string());
  }
  return out;
}

// Replaces the whole data object, so a key missing from the map is dropped from the secret.
// stringData has to go as well: the API server lays it over data on a write, and an old entry
// there would win against the new value.
void EncodeData(const SecretData& data, json& secret) {
  json out = json::object();
  for (const auto& [k, v] : data) out[k] = base64::Encode(v);
  secret["data"] = std::move(out);
  secret.erase("stringData");
}

json NewSecret(const std::string& name, const std::string& ns) {
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"metadata", {{"name", name}, {"namespace", ns}}},
          {"type", "Opaque"}};
}

std::map<std::string, std::string> StringMapField(const json& secret, const char* field) {
  const json* m = kube::MetadataField(secret, field);
  return m != nullptr ? jsonread::StringMap(*m) : std::map<std::string, std::string>();
}

void SetStringMapField(json& secret, const char* field,
                       const std::map<std::string, std::string>& m) {
  json& meta = secret["metadata"];
  // An empty map removes the field instead of leaving an empty object behind.
  if (m.empty()) {
    meta.erase(field);
    return;
  }
  json out = json::object();
  for (const auto& [k, v] : m) out[k] = v;
  meta[field] = std::move(out);
}

// Accepts the spellings of Go's strconv.ParseBool and returns its error text. A missing key is
// false, but a key with an empty value is an error.
errors::Result<bool> BoolOrFalse(const SecretData& data, const std::string& key) {
  auto it = data.find(key);
  if (it == data.end()) return false;
  const std::string& v = it->second;
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    return false;
  }
  return errors::Fail(
      errors::Error(gofmt::Sprintf("strconv.ParseBool: parsing %q: invalid syntax", v)));
}

errors::Result<int64_t> IntOrZero(const SecretData& data, const std::string& key) {
  auto it = data.find(key);
  if (it == data.end()) return 0;
  const std::string& v = it->second;
  int64_t n = 0;
  const char* begin = v.data();
  // std::from_chars does not accept a leading plus sign, so it is skipped by hand.
  if (!v.empty() && v[0] == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, v.data() + v.size(), n);
  // Leftover text is tested before the range. On overflow from_chars still consumes every digit,
  // so 99999999999999999999 goes on to the range error below, while the same digits followed by x
  // are a syntax error.
  if (v.empty() || ec == std::errc::invalid_argument || ptr != v.data() + v.size()) {
    return errors::Fail(
        errors::Error(gofmt::Sprintf("strconv.ParseInt: parsing %q: invalid syntax", v)));
  }
  if (ec == std::errc::result_out_of_range) {
    return errors::Fail(
        errors::Error(gofmt::Sprintf("strconv.ParseInt: parsing %q: value out of range", v)));
  }
  return n;
}

// False is written just over an existing key, where it must replace a stored true; without the key
// nothing is added, since absence already reads as false. The integer and string helpers apply the
// same rule to 0 and the empty string.
void UpdateSecretBool(SecretData& data, const std::string& key, bool value) {
  if (data.contains(key) || value) data[key] = value ? "true" : "false";
}

void UpdateSecretInt(SecretData& data, const std::string& key, int64_t value) {
  if (data.contains(key) || value != 0) data[key] = std::to_string(value);
}

void UpdateSecretString(SecretData& data, const std::string& key, const std::string& value) {
  if (data.contains(key) || !value.empty()) data[key] = value;
}

// Files the secret under its type and marks it as managed by this service, keeping its other
// labels and annotations. DeleteSecret decides by this annotation whether it may remove the
// object.
void AddSecretMetadata(json& secret, const std::string& type) {
  json& meta = secret["metadata"];
  if (!meta.contains("annotations") || !meta["annotations"].is_object()) {
    meta["annotations"] = json::object();
  }
  if (!meta.contains("labels") || !meta["labels"].is_object()) meta["labels"] = json::object();
  meta["annotations"][kManagedByAnnotation] = kManagedByValue;
  meta["labels"][kSecretTypeLabel] = type;
}

// --- VornDB frame -----------------------------------------------------------------------------

VornDB::VornDB(std::string namespace_, settings::SettingsManager& settings,
               std::shared_ptr<kube::DynamicClient> client)
    : ns_(std::move(namespace_)), settings_(&settings), client_(std::move(client)) {}

VornDB::~VornDB() = default;

kube::ResourceClient VornDB::Internals::Secrets(const VornDB& db) {
  return db.client_->Resource(kube::kSecrets).Namespace(db.ns_);
}

errors::Result<std::vector<settings::SettingsManager::SecretObject>>
VornDB::Internals::ListSecretsByType(const VornDB& db, const std::string& type) {
  return db.settings_->ListSecretObjects(std::string(kSecretTypeLabel) + "=" + type);
}

errors::Result<json> VornDB::Internals::CreateSecret(const VornDB& db, const context::Context& ctx,
                                                     const json& secret) {
  return Secrets(db).Create(ctx, secret);
}

errors::Result<json> VornDB::Internals::UpdateSecret(const VornDB& db, const context::Context& ctx,
                                                     const json& secret) {
  return Secrets(db).Update(ctx, secret);
}

// Deletes the object just when it carries the managed-by annotation. Another secret, such as one a
// user created, loses its type label and keeps its data, after which the selector of
// ListSecretsByType no longer matches it.
errors::Status VornDB::Internals::DeleteSecret(const VornDB& db, const context::Context& ctx,
                                               const json& secret) {
  auto annotations = StringMapField(secret, "annotations");
  auto it = annotations.find(kManagedByAnnotation);
  if (it != annotations.end() && it->second == kManagedByValue) {
    return Secrets(db).Delete(ctx, kube::NameOf(secret));
  }
  json released = secret;
  auto labels = StringMapField(released, "labels");
  labels.erase(kSecretTypeLabel);
  SetStringMapField(released, "labels", labels);
  auto updated = Secrets(db).Update(ctx, released);
  if (!updated) return errors::Fail(updated.error());
  return {};
}

errors::Status VornDB::Internals::Resync(const VornDB& db) {
  return db.settings_->ResyncInformers();
}

// The status is true on success. A failed check is logged and does not stop the caller, who gets
// the value that came with the error.
bool VornDB::Internals::InClusterEnabled(const VornDB& db, const char* op) {
  auto [enabled, err] = db.settings_->IsInClusterEnabled();
  if (!err) {
    log::Warnf("%s: error checking if in-cluster is enabled: %v", op, err.error().message());
  }
  return enabled;
}

// Blocks the calling thread until ctx ends. The handlers refer to locals and parameters of this
// frame, so the function must not return while the informer can still call them.
void VornDB::Internals::WatchSecrets(const VornDB& db, const context::Context& ctx,
                                     const std::string& type,
                                     std::function<void(const json&)> on_add,
                                     std::function<void(const json&, const json&)> on_modify,
                                     std::function<void(const json&)> on_delete) {
  auto is_secret = [](const json& o) { return jsonread::StringView(o, "kind") == "Secret"; };
  // The API server applies the selector to the watch too, and reports an object that stops
  // matching as deleted. A secret released by DeleteSecret therefore leaves the watch like one
  // that was removed.
  std::string selector = std::string(kSecretTypeLabel) + "=" + type;
  kube::SharedIndexInformer informer(
      kube::NewListWatch(Secrets(db),
                         [selector](kube::ListOptions& o) { o.label_selector = selector; }),
      3min, {{kube::kNamespaceIndex, kube::MetaNamespaceIndexFunc}});
  informer.AddEventHandler({
      .on_add =
          [&](const kube::Object& o, bool) {
            if (is_secret(*o)) on_add(*o);
          },
      .on_update =
          [&](const kube::Object& o, const kube::Object& n) {
            if (is_secret(*o) && is_secret(*n)) on_modify(*o, *n);
          },
      .on_delete =
          [&](const kube::Object& o) {
            if (is_secret(*o)) on_delete(*o);
          },
  });
  log::Info("Starting secretInformer for" + type);
  std::thread runner([&] {
    informer.Run(ctx);
    log::Info("secretInformer for" + type + "cancelled");
  });
  ctx.Wait();
  // Waits for Run to return before the informer is destroyed. Destroying a std::thread that was
  // not joined would also end the process.
  runner.join();
}

// A replica count in the deployment wins over the environment. The environment decides when the
// deployment is not found, cannot be read or has no integer spec.replicas; just the failed read is
// logged.
int VornDB::GetApplicationControllerReplicas() {
  const char* env_name = std::getenv("VUVEDU_APPLICATION_CONTROLLER_NAME");
  std::string name =
      env_name != nullptr && *env_name != '\0' ? env_name : "vuvedu-application-controller";
  auto deployment = client_->Resource(kube::kDeployments)
                        .Namespace(settings_->GetNamespace())
                        .Get(context::Background(), name);
  if (deployment) {
    auto spec = deployment->find("spec");
    if (spec != deployment->end() && spec->is_object()) {
      auto replicas = spec->find("replicas");
      if (replicas != spec->end() && replicas->is_number_integer()) {
        return replicas->get<int>();
      }
    }
  } else if (!kube::IsNotFound(deployment.error())) {
    log::Warnf("error retrieveing Vorn CD controller deployment: %s", deployment.error().message());
  }
  // The upper bound is the largest 32-bit int, so the cast keeps the value.
  return static_cast<int>(env::ParseNumFromEnv("VUVEDU_CONTROLLER_REPLICAS", 0, 0, 2147483647));
}

}  // namespace vuvedu::db
