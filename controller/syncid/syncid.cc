/*
 * Builds the ids of sync runs by joining a process-wide atomic counter with a random suffix.
 */
#include "controller/syncid/syncid.h"

#include <atomic>

#include "fmt/format.h"
#include "util/rand/rand.h"

namespace vuvedu::controller::syncid {
namespace {

std::atomic<uint64_t> counter{0};

}  // namespace

std::string Format(uint64_t n, std::string_view suffix) {
  return fmt::format("{:05d}-{}", n, suffix);
}

errors::Result<std::string> Generate() {
  auto suffix = rand::String(5);
  if (!suffix)
    return errors::Fail(errors::Wrap(suffix.error(), "failed to generate random suffix"));
  // fetch_add returns the old value, so the first id is number 1.
  return Format(counter.fetch_add(1) + 1, *suffix);
}

}  // namespace vuvedu::controller::syncid
