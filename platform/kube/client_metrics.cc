/*
 * Keeps the process's metric hooks and takes URLs and API paths apart for request reports.
 * Registering stores a new set and switches one atomic pointer to it, so readers fetch the current
 * set without taking the mutex. The two parsers share no state with the hooks.
 */
#include "platform/kube/client_metrics.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace vuvedu::kube {

namespace {

struct InstalledHooks {
  std::mutex mu;
  std::vector<std::unique_ptr<const ClientMetrics>> all;  // every set ever installed
  std::atomic<const ClientMetrics*> current{nullptr};
};

InstalledHooks& Installed() {
  // Allocated once and not freed, so the hooks stay usable while other static objects are
  // destroyed at exit.
  static auto* installed = new InstalledHooks();
  return *installed;
}

}  // namespace

void RegisterClientMetrics(ClientMetrics hooks) {
  auto& installed = Installed();
  std::lock_guard lock(installed.mu);
  installed.all.push_back(std::make_unique<const ClientMetrics>(std::move(hooks)));
  // The set is complete before its pointer is published, and the release store pairs with the
  // acquire load in CurrentClientMetrics. Growing the vector moves the unique_ptrs, not the sets
  // they point to.
  installed.current.store(installed.all.back().get(), std::memory_order_release);
}

const ClientMetrics& CurrentClientMetrics() {
  static const ClientMetrics kNone;
  const ClientMetrics* current = Installed().current.load(std::memory_order_acquire);
  return current ? *current : kNone;
}

std::string_view URLHost(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  // Cutting the path off first keeps an "@" in a path or query from being taken for the end of
  // user information.
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  return url;
}

void ParseResourcePath(std::string_view path, RequestReport& into) {
  path = path.substr(0, path.find('?'));
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) break;
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  size_t first;  // the first part after the group and version
  if (parts.size() >= 2 && parts[0] == "api") {
    first = 2;
  } else if (parts.size() >= 3 && parts[0] == "apis") {
    first = 3;
  } else {
    // Fields are left as they were, so callers pass a fresh report.
    return;
  }
  std::span<const std::string_view> rest(parts.begin() + first, parts.end());
  // A namespace's own subresources; any other third part is a collection in the namespace.
  bool namespace_subresource =
      rest.size() == 3 && rest[0] == "namespaces" && (rest[2] == "status" || rest[2] == "finalize");
  // For namespaces/ns/pods/web/log this takes ns and leaves pods, web, log; namespaces/ns/status
  // is kept whole, as resource, name and subresource.
  if (rest.size() >= 3 && rest[0] == "namespaces" && !namespace_subresource) {
    into.namespace_ = rest[1];
    rest = rest.subspan(2);
  }
  if (rest.size() > 0) into.resource = rest[0];
  if (rest.size() > 1) into.name = rest[1];
  if (rest.size() > 2) into.subresource = rest[2];
}

}  // namespace vuvedu::kube
