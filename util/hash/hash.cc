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

}  // namespace vuvedu::hash
