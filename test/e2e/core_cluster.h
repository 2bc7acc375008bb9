// What the core-mode end-to-end tests share: the cluster's Redis as core mode finds it, the
// state cache over it, and readers of kubectl's and the program's output.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/redis/client.h"
#include "test/controlplane/controlplane.h"
#include "test/redisserver/server.h"
#include "util/cache/appstate/appstate.h"
#include "util/cache/cache.h"
#include "util/cache/redis.h"
#include "util/exec/exec.h"

namespace vuvedu::e2e {

// A real Redis behind the control plane's ready "vuvedu-redis-0" pod, where core mode's port
// forward reaches the cluster's Redis; null (with the test failed) when it does not start.
inline std::unique_ptr<testredis::Server> StartClusterRedis(testcp::ControlPlane& cp) {
  auto redis = testredis::Server::Start({});
  if (!redis) {
    ADD_FAILURE() << redis.error().message();
    return nullptr;
  }
  cp.AddReadyPod("vuvedu-redis-0", {{"app.kubernetes.io/name", "vuvedu-redis"}}, 6379,
                 (*redis)->port());
  return std::move(*redis);
}

// The cache client over that Redis, gzip-compressed as the program reads it and the cluster's
// controller writes it.
inline std::shared_ptr<cache::CacheClient> ClusterRedisCache(const testredis::Server& redis) {
  platform::redis::Options options;
  options.addr = redis.addr();
  return cache::NewRedisCache(std::make_shared<platform::redis::Client>(options),
                              std::chrono::hours(1), cache::RedisCompressionType::kGZip);
}

// The application state cache over that Redis.
inline std::shared_ptr<cache::appstate::Cache> ClusterAppState(const testredis::Server& redis) {
  return cache::appstate::NewCache(cache::NewCache(ClusterRedisCache(redis)),
                                   std::chrono::hours(1));
}

// kubectl's JSON for `args` against the control plane; null when kubectl fails.
inline nlohmann::json KubectlJSON(const testcp::ControlPlane& cp,
                                  const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--kubeconfig", cp.KubeconfigPath()};
  all.insert(all.end(), args.begin(), args.end());
  all.insert(all.end(), {"-o", "json"});
  auto out = exec::Run({.program = "kubectl", .args = all});
  if (!out) return nullptr;
  return nlohmann::json::parse(*out);
}

// How often `part` occurs in `text` (overlapping occurrences counted): how many times the
// program said something.
inline std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A table's rows with their columns joined by single blanks, header and blank lines left out.
inline std::set<std::string> TableRows(const std::string& table) {
  std::set<std::string> rows;
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word, row;
    while (words >> word) row += (row.empty() ? "" : " ") + word;
    if (!row.empty()) rows.insert(row);
  }
  return rows;
}

}  // namespace vuvedu::e2e
