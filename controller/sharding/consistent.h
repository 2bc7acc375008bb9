// A consistent-hash ring with bounded loads: each host takes 1000 points of a 64-bit ring, and a
// key goes to the first host clockwise from the key's hash whose load is under a bound derived
// from the average load.
//
//   sharding::Consistent ring;
//   for (int shard = 0; shard < 3; ++shard) ring.Add(std::to_string(shard));
//   auto host = ring.GetLeast(cluster_id);        // Result<std::string>
//   ring.UpdateLoad(*host, load_of_that_host);    // before the next key
//
// The caller reports a host's new load after each placement; the ring never changes loads on
// its own. Points are BLAKE2b-512 digests (the first 8 bytes, little-endian) of the texts
// "<host><i>", so a point whose text two hosts share (host 1 with i = 11 and host 11 with i = 1
// both give "111") belongs to the host added later.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "util/errors/errors.h"

namespace vuvedu::controller::sharding {

// The error of GetLeast on a ring without hosts: "no hosts added".
const errors::Error& ErrNoRingHosts();

struct Host {
  std::string name;
  int64_t load = 0;
};

class Consistent {
 public:
  Consistent() = default;

  // Adds a host with load 0 and its points; a host already present is left as it is.
  void Add(const std::string& host);
  // The first acceptable host clockwise from the key's hash (a point equal to the hash is
  // passed over); ErrNoRingHosts on an empty ring.
  errors::Result<std::string> GetLeast(std::string_view key) const;
  // Sets a host's load and adjusts the total; unknown hosts are ignored.
  void UpdateLoad(const std::string& host, int64_t load);

  // The ring point of a text.
  static uint64_t Hash(std::string_view text);
  // The host owning a point, or "" (for tests).
  std::string Owner(uint64_t point) const;

 private:
  static constexpr int kReplicationFactor = 1000;
  bool LoadOK(const Host& host) const;

  std::map<uint64_t, std::string> servers_;
  std::set<uint64_t> clients_;
  std::map<std::string, Host, std::less<>> load_map_;
  int64_t total_load_ = 0;
  mutable std::shared_mutex mu_;
};

}  // namespace vuvedu::controller::sharding
