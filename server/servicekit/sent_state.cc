#include "server/servicekit/sent_state.h"

#include "server/servicekit/writes.h"

namespace vuvedu::server::servicekit {

void SentState::Add(std::string key, std::string resource_version) {
  std::lock_guard lock(mu_);
  sent_[std::move(key)] = std::move(resource_version);
}

bool SentState::Repeats(std::string_view type, const std::string& key,
                        std::string_view resource_version) {
  std::lock_guard lock(mu_);
  auto it = sent_.find(key);
  if (it == sent_.end()) return false;
  if (type != "DELETED") {
    bool numeric_sent = false, numeric_now = false;
    const int64_t sent = ParseResourceVersion(it->second, &numeric_sent);
    const int64_t now = ParseResourceVersion(resource_version, &numeric_now);
    const bool repeats = numeric_sent && numeric_now ? now <= sent : resource_version == it->second;
    if (repeats) return true;
  }
  sent_.erase(it);
  return false;
}

}  // namespace vuvedu::server::servicekit
