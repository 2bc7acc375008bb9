/*
 * Picks out the applications that a push may concern, keeping a short summary of each object
 * between scans so that unchanged objects are not read again. URLs are interned as small ids,
 * which lets a scan remember each URL's verdict in a plain vector. Scan holds the mutex
 * throughout; Summarize and Intern take no lock and rely on that.
 */
#include "util/webhook/summaries.h"

#include <nlohmann/json.hpp>

#include "util/jsonread/jsonread.h"

namespace vuvedu::webhook::internal {
namespace {

// The pointer leads into `object`, so callers copy the text or intern it at once.
const std::string* StringAt(const nlohmann::json& object, jsonread::Path path) {
  const nlohmann::json* v = jsonread::Find(object, path);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::uint32_t ApplicationSummaries::Intern(const std::string& url) {
  // The next id is the current size, so ids index urls_ directly. Map keys keep their address
  // through a rehash, which keeps the stored pointers valid.
  auto [it, inserted] = url_ids_.try_emplace(url, static_cast<std::uint32_t>(urls_.size()));
  if (inserted) urls_.push_back(&it->first);
  return it->second;
}

ApplicationSummaries::Summary ApplicationSummaries::Summarize(const kube::Object& object) {
  Summary s;
  s.object = object;
  if (const auto* ns = StringAt(*object, {"metadata", "namespace"})) s.ns = *ns;
  const nlohmann::json* spec = jsonread::Find(*object, "spec");
  if (spec == nullptr) return s;
  if (const auto* url = StringAt(*spec, {"sourceHydrator", "drySource", "repoURL"})) {
    s.urls.push_back(Intern(*url));
  }
  if (const auto* url = StringAt(*spec, {"source", "repoURL"})) s.urls.push_back(Intern(*url));
  for (const auto& source : jsonread::Array(*spec, "sources")) {
    if (const auto* url = StringAt(source, {"repoURL"})) s.urls.push_back(Intern(*url));
  }
  return s;
}

std::vector<kube::Object> ApplicationSummaries::Scan(
    const std::vector<kube::Object>& objects,
    const std::function<bool(std::string_view)>& namespace_allowed,
    const std::function<bool(const std::string&)>& url_matches) {
  std::vector<kube::Object> found;
  std::lock_guard lock(mu_);
  const std::uint64_t scan = ++scans_;
  // -1 means not asked yet, 0 refused, 1 accepted.
  std::vector<std::int8_t> matches(urls_.size(), -1);
  std::unordered_map<std::string_view, bool> namespaces;
  std::size_t live_urls = 0;
  for (const auto& object : objects) {
    auto [it, inserted] = by_object_.try_emplace(object.get());
    Summary& s = it->second;
    // An address met before may belong to a new object now.
    if (inserted || s.object.lock() != object) s = Summarize(object);
    s.seen = scan;
    live_urls += s.urls.size();
    auto [ns, first] = namespaces.try_emplace(s.ns, false);
    if (first) ns->second = namespace_allowed(s.ns);
    if (!ns->second) continue;
    for (std::uint32_t id : s.urls) {
      // Summarize may have interned new URLs since the vector was sized.
      if (id >= matches.size()) matches.resize(urls_.size(), -1);
      if (matches[id] < 0) matches[id] = url_matches(*urls_[id]) ? 1 : 0;
      if (matches[id] == 1) {
        found.push_back(object);
        // One matching URL is enough; going on could list the application twice.
        break;
      }
    }
  }
  if (by_object_.size() > objects.size()) {
    std::erase_if(by_object_, [scan](const auto& entry) { return entry.second.seen != scan; });
  }
  // URLs no application uses any more are dropped once they are the larger part.
  if (url_ids_.size() > 2 * live_urls + 1024) {
    std::unordered_map<std::string, std::uint32_t> ids;
    std::vector<const std::string*> urls;
    for (auto& [key, summary] : by_object_) {
      for (std::uint32_t& id : summary.urls) {
        // Old ids are resolved through the old urls_, so both tables are replaced only after the
        // loop.
        auto [at, inserted] = ids.try_emplace(*urls_[id], static_cast<std::uint32_t>(urls.size()));
        if (inserted) urls.push_back(&at->first);
        id = at->second;
      }
    }
    url_ids_ = std::move(ids);
    urls_ = std::move(urls);
  }
  return found;
}

std::size_t ApplicationSummaries::size() const {
  std::lock_guard lock(mu_);
  return by_object_.size();
}

}  // namespace vuvedu::webhook::internal
