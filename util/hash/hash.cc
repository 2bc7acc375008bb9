#include "util/hash/hash.h"

namespace vuvedu::hash {

uint32_t FNVa(std::string_view text) {
  constexpr uint32_t kOffsetBasis = 2166136261u;
  constexpr uint32_t kPrime = 16777619u;
  uint32_t h = kOffsetBasis;
  for (unsigned char c : text) {
    h ^= c;
    h *= kPrime;
  }
  return h;
}

uint64_t FNVa64(std::string_view text) {
  constexpr uint64_t kOffsetBasis = 14695981039346656037ull;
  constexpr uint64_t kPrime = 1099511628211ull;
  uint64_t h = kOffsetBasis;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  // Each step depends on the one before, so the loop is bound by the multiply's latency;
  // unrolling only saves the loop's own overhead on large texts.
  for (; end - p >= 4; p += 4) {
    h = (h ^ p[0]) * kPrime;
    h = (h ^ p[1]) * kPrime;
    h = (h ^ p[2]) * kPrime;
    h = (h ^ p[3]) * kPrime;
  }
  for (; p < end; ++p) h = (h ^ *p) * kPrime;
  return h;
}

}  // namespace vuvedu::hash
