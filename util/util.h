// Signatures, cache keys and list copies shared by the server-side parts.
//
//   auto key = util::GenerateCacheKey("%s|%s", repo_url, revision);   // 64 hex digits
//   auto secret = util::MakeSignature(32);                             // random, Base64
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::util {

// `size` cryptographically random bytes, encoded in standard Base64 with padding. Fails with
// the random source's error.
errors::Result<std::string> MakeSignature(size_t size);

// The SHA-256 digest of `text` in lower-case hexadecimal (64 characters).
std::string Sha256Hex(std::string_view text);

// The SHA-256 digest, in lower-case hexadecimal, of the text gofmt::Sprintf builds from
// `format` and `args`.
template <typename... Ts>
std::string GenerateCacheKey(std::string_view format, const Ts&... args) {
  return Sha256Hex(gofmt::Sprintf(format, args...));
}

// A new list holding a deep copy of each element, made by the element's own DeepCopy().
template <typename T>
std::vector<std::unique_ptr<T>> SliceCopy(const std::vector<std::unique_ptr<T>>& items) {
  std::vector<std::unique_ptr<T>> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item ? item->DeepCopy() : nullptr);
  return out;
}

}  // namespace vuvedu::util
