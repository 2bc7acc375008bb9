// Small non-cryptographic hashes.
//
//   uint32_t bucket = hash::FNVa("my-app") % shard_count;
//   uint64_t digest = hash::FNVa64(entry_json);
#pragma once

#include <cstdint>
#include <string_view>

namespace vuvedu::hash {

// The 32-bit FNV-1a hash of the bytes of `text`.
uint32_t FNVa(std::string_view text);

// The 64-bit FNV-1a hash of the bytes of `text`.
uint64_t FNVa64(std::string_view text);

}  // namespace vuvedu::hash
