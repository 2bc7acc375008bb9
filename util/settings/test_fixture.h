// A settings manager over a fake API server, for the tests of this folder.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "test/fakekube/server.h"
#include "util/base64/base64.h"
#include "util/log/log.h"
#include "util/settings/settings.h"

namespace vuvedu::settings::testing {

inline constexpr char kNs[] = "vorncd";

// The fake server of these tests: its clients reach it over HTTP, or over the in-process
// transport when the run asks for it (the suite runs these tests both ways).
inline fakekube::Options ServerOptions() { return {.in_process = fakekube::InProcessRequested()}; }

inline nlohmann::json ConfigMapObject(const std::string& name,
                                      const std::map<std::string, std::string>& data,
                                      bool labelled = true) {
  nlohmann::json cm = {{"apiVersion", "v1"},
                       {"kind", "ConfigMap"},
                       {"metadata", {{"name", name}, {"namespace", kNs}}},
                       {"data", data}};
  if (labelled) cm["metadata"]["labels"] = {{kPartOfLabel, kPartOfValue}};
  return cm;
}

inline nlohmann::json SecretObject(const std::string& name,
                                   const std::map<std::string, std::string>& data,
                                   bool labelled = true,
                                   const std::map<std::string, std::string>& extra_labels = {}) {
  nlohmann::json encoded = nlohmann::json::object();
  for (const auto& [k, v] : data) encoded[k] = base64::Encode(v);
  nlohmann::json s = {{"apiVersion", "v1"},
                      {"kind", "Secret"},
                      {"metadata", {{"name", name}, {"namespace", kNs}}},
                      {"type", "Opaque"},
                      {"data", encoded}};
  if (labelled) s["metadata"]["labels"] = {{kPartOfLabel, kPartOfValue}};
  for (const auto& [k, v] : extra_labels) s["metadata"]["labels"][k] = v;
  return s;
}

// Captures the service logger's output for the life of the object.
class LogCapture {
 public:
  LogCapture() { log::SetOutput(&out_); }
  ~LogCapture() { log::SetOutput(nullptr); }
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

class SettingsTest : public ::testing::Test {
 protected:
  // Seeds "vuvedu-cm" and "vuvedu-secret" (with a server key unless told otherwise).
  void Seed(const std::map<std::string, std::string>& cm,
            std::map<std::string, std::string> secret = {{"server.secretkey", "sig"}}) {
    ASSERT_FALSE(server_.api().Create(ConfigMapObject(kConfigMapName, cm)).value("kind", "") ==
                 "Status");
    ASSERT_FALSE(server_.api().Create(SecretObject(kSecretName, secret)).value("kind", "") ==
                 "Status");
  }
  SettingsManager& Manager() {
    if (!manager_) manager_ = std::make_unique<SettingsManager>(ctx_, server_.Client(), kNs);
    return *manager_;
  }
  size_t Requests(const std::string& line) {
    size_t n = 0;
    for (const auto& l : server_.api().RequestLog()) n += l == line;
    return n;
  }

  fakekube::Server server_{ServerOptions()};
  context::Context ctx_;
  std::unique_ptr<SettingsManager> manager_;
};

}  // namespace vuvedu::settings::testing
