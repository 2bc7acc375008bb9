// A storage object over a fake API server, for the tests and benchmarks of this folder.
#pragma once

#include <nlohmann/json.hpp>

#include "test/fakekube/server.h"
#include "util/base64/base64.h"
#include "util/db/db.h"
#include "util/settings/settings.h"

namespace vuvedu::db::testing {

inline constexpr char kNs[] = "vorncd";

// The fake server of these tests: its clients reach it over HTTP, or over the in-process
// transport when the run asks for it (the suite runs these tests both ways).
inline fakekube::Options ServerOptions() { return {.in_process = fakekube::InProcessRequested()}; }

inline nlohmann::json Secret(const std::string& name,
                             const std::map<std::string, std::string>& data,
                             const std::string& type = "",
                             const std::map<std::string, std::string>& annotations = {}) {
  nlohmann::json encoded = nlohmann::json::object();
  for (const auto& [k, v] : data) encoded[k] = base64::Encode(v);
  nlohmann::json s = {{"apiVersion", "v1"},
                      {"kind", "Secret"},
                      {"metadata", {{"name", name}, {"namespace", kNs}}},
                      {"type", "Opaque"},
                      {"data", encoded}};
  if (!type.empty()) s["metadata"]["labels"] = {{kSecretTypeLabel, type}};
  if (!annotations.empty()) s["metadata"]["annotations"] = annotations;
  return s;
}

inline nlohmann::json ConfigMap(const std::string& name,
                                const std::map<std::string, std::string>& data) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata",
           {{"name", name},
            {"namespace", kNs},
            {"labels", {{settings::kPartOfLabel, settings::kPartOfValue}}}}},
          {"data", data}};
}

// The fake server, a settings manager and the storage object; seed before the first read.
struct Env {
  explicit Env(const std::map<std::string, std::string>& cm = {}) {
    server.api().Create(ConfigMap(settings::kConfigMapName, cm));
    server.api().Create(Secret(settings::kSecretName, {{"server.secretkey", "sig"}}));
  }
  void Seed(const nlohmann::json& object) { server.api().Create(object); }
  // The stored secret's decoded data, or nullopt when it is gone.
  std::optional<std::map<std::string, std::string>> Data(const std::string& name) {
    auto got = server.Client()->Resource(kube::kSecrets).Namespace(kNs).Get(ctx, name);
    if (!got) return std::nullopt;
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : (*got)["data"].items()) {
      out[k] = *base64::Decode(v.get<std::string>());
    }
    return out;
  }
  nlohmann::json Raw(const std::string& name) {
    auto got = server.Client()->Resource(kube::kSecrets).Namespace(kNs).Get(ctx, name);
    return got ? *got : nlohmann::json();
  }

  fakekube::Server server{ServerOptions()};
  context::Context ctx;
  settings::SettingsManager settings{ctx, server.Client(), kNs};
  VornDB db{kNs, settings, server.Client()};
};

}  // namespace vuvedu::db::testing
