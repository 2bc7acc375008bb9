/*
 * Puts the parts of an Endpoints object's subsets into one fixed order by rewriting the JSON in
 * place. SortSubsets works from the inside out: addresses by LessEndpointAddress, ports by digest,
 * and last the subsets by a digest of their whole content. That order matters, as two subsets with
 * the same entries get the same digest only once their own lists are sorted.
 */
#include "engine/internal/endpoints/endpoints.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string>

namespace vuvedu::engine::endpoints {

namespace {

using nlohmann::json;

std::string Text(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The digest of the record's compact JSON form (keys sorted): equal records, equal digests.
std::array<unsigned char, SHA256_DIGEST_LENGTH> Hash(const json& value) {
  std::string dump = value.dump();
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out{};
  SHA256(reinterpret_cast<const unsigned char*>(dump.data()), dump.size(), out.data());
  return out;
}

void SortByHash(json& list) {
  if (!list.is_array()) return;
  std::vector<std::pair<std::array<unsigned char, SHA256_DIGEST_LENGTH>, json>> keyed;
  keyed.reserve(list.size());
  // Hash returns its digest before emplace_back moves the item, because std::move by itself moves
  // nothing.
  for (json& item : list) keyed.emplace_back(Hash(item), std::move(item));
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  list = json::array();
  for (auto& [unused, item] : keyed) list.push_back(std::move(item));
}

}  // namespace

bool LessEndpointAddress(const json& a, const json& b) {
  std::string ip_a = a.is_object() ? Text(a, "ip") : "";
  std::string ip_b = b.is_object() ? Text(b, "ip") : "";
  if (ip_a != ip_b) return ip_a < ip_b;
  auto ref_b = b.is_object() ? b.find("targetRef") : b.end();
  if (!b.is_object() || ref_b == b.end() || !ref_b->is_object()) return false;
  auto ref_a = a.is_object() ? a.find("targetRef") : a.end();
  if (!a.is_object() || ref_a == a.end() || !ref_a->is_object()) return true;
  return Text(*ref_a, "uid") < Text(*ref_b, "uid");
}

void SortSubsets(json& subsets) {
  if (!subsets.is_array()) return;
  for (json& subset : subsets) {
    if (!subset.is_object()) continue;
    for (const char* key : {"addresses", "notReadyAddresses"}) {
      if (auto it = subset.find(key); it != subset.end() && it->is_array()) {
        std::sort(it->begin(), it->end(), LessEndpointAddress);
      }
    }
    if (auto it = subset.find("ports"); it != subset.end()) SortByHash(*it);
  }
  SortByHash(subsets);
}

}  // namespace vuvedu::engine::endpoints
