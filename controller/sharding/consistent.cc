/*
 * Keeps the ring as a sorted set of points, a map from point to host and a map from host to load,
 * and answers a key by walking the points upward from its hash until LoadOK accepts a host. Add
 * and UpdateLoad hold mu_ exclusively while lookups share it. LoadOK takes no lock itself and
 * relies on GetLeast holding one. Answers depend on call order, since each reported load moves the
 * bound for the next key.
 */
#include "controller/sharding/consistent.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

namespace vuvedu::controller::sharding {

const errors::Error& ErrNoRingHosts() {
  static const errors::Error* err = new errors::Error(errors::Error::Sentinel("no hosts added"));
  return *err;
}

uint64_t Consistent::Hash(std::string_view text) {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
  // One context per thread, reused: a ring of ten hosts hashes ten thousand texts.
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                           EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestInit_ex2(ctx.get(), md, nullptr);
  EVP_DigestUpdate(ctx.get(), text.data(), text.size());
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  uint64_t point = 0;
  for (int i = 7; i >= 0; --i) point = (point << 8) | digest[i];
  return point;
}

void Consistent::Add(const std::string& host) {
  std::unique_lock lock(mu_);
  // Storing the host again would reset its load to 0 while total_load_ still counted the old one.
  if (load_map_.contains(host)) return;
  load_map_[host] = Host{host, 0};
  std::string text = host;
  for (int i = 0; i < kReplicationFactor; ++i) {
    text.resize(host.size());
    text += std::to_string(i);
    uint64_t point = Hash(text);
    servers_[point] = host;
    clients_.insert(point);
  }
}

bool Consistent::LoadOK(const Host& host) const {
  int64_t total = std::max<int64_t>(total_load_, 0);
  // Divides by the host count, so at least one host must exist; GetLeast ensures this by returning
  // early on an empty ring. Total 10 on 4 hosts gives 11 / 4 = 2 and a bound of ceil(2.5) = 3, so
  // loads up to 2 pass.
  int64_t average = (total + 1) / static_cast<int64_t>(load_map_.size());
  if (average == 0) average = 1;
  double bound = std::ceil(1.25 * static_cast<double>(average));
  return static_cast<double>(host.load) < bound;
}

errors::Result<std::string> Consistent::GetLeast(std::string_view key) const {
  std::shared_lock lock(mu_);
  if (clients_.empty()) return std::unexpected(ErrNoRingHosts());
  uint64_t h = Hash(key);
  // Bounded by one turn per host: some host is always under the bound.
  for (size_t steps = 0; steps <= clients_.size(); ++steps) {
    // The search is strictly greater, so setting h to a rejected point moves on by exactly one
    // point.
    auto it = clients_.upper_bound(h);
    if (it == clients_.end()) it = clients_.begin();
    const std::string& candidate = servers_.at(*it);
    auto host = load_map_.find(candidate);
    if (host != load_map_.end() && LoadOK(host->second)) return candidate;
    h = *it;
  }
  return errors::Fail("no host on the ring is under its load bound");
}

void Consistent::UpdateLoad(const std::string& host, int64_t load) {
  std::unique_lock lock(mu_);
  auto it = load_map_.find(host);
  if (it == load_map_.end()) return;
  total_load_ += load - it->second.load;
  it->second.load = load;
}

std::string Consistent::Owner(uint64_t point) const {
  std::shared_lock lock(mu_);
  auto it = servers_.find(point);
  return it == servers_.end() ? "" : it->second;
}

}  // namespace vuvedu::controller::sharding
