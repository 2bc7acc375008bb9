/*
 * Keeps objects by key and, for each named index, a map from index value to keys, behind one
 * reader-writer lock. Writers change the objects and the indexes under the same exclusive lock, so
 * the two move together. Readers get copies of shared pointers, which stay valid after the lock is
 * released and the cache has moved on. The listers first pass their gate, if they have one, and
 * then read the indexer; reads with a context return the gate's error, the others go on
 * regardless.
 */
#include "platform/kube/indexer.h"

#include <mutex>

#include "platform/kube/status.h"

namespace vuvedu::kube {

std::vector<std::string> MetaNamespaceIndexFunc(const nlohmann::json& object) {
  return {NamespaceOf(object)};
}

Indexer::Indexer(Indexers indexers) : indexers_(std::move(indexers)) {}

errors::Status Indexer::AddIndexers(const Indexers& indexers) {
  std::unique_lock lock(mu_);
  // All names are checked before the first one is added, so a conflict leaves the indexer as it
  // was.
  for (const auto& [name, fn] : indexers) {
    if (indexers_.contains(name)) return errors::Fail("indexer conflict: {}", name);
  }
  for (const auto& [name, fn] : indexers) {
    indexers_[name] = fn;
    auto& index = indices_[name];
    // Objects stored earlier are indexed under the same lock, so a new index is complete when
    // readers first see it.
    for (const auto& [key, obj] : items_) {
      for (const auto& v : fn(*obj)) index[v].insert(key);
    }
  }
  return {};
}

// The caller must hold the lock exclusively. An object for which an index function gives no values
// is stored but cannot be found through that index.
void Indexer::IndexLocked(const std::string& key, const nlohmann::json& object) {
  for (const auto& [name, fn] : indexers_) {
    auto& index = indices_[name];
    for (const auto& v : fn(object)) index[v].insert(key);
  }
}

// The caller must hold the lock exclusively and pass the object as it was stored. The values to
// remove are computed again from it, so an index function must give the same values for the same
// object each time, or old entries stay behind.
void Indexer::UnindexLocked(const std::string& key, const nlohmann::json& object) {
  for (const auto& [name, fn] : indexers_) {
    auto& index = indices_[name];
    for (const auto& v : fn(object)) {
      auto it = index.find(v);
      if (it == index.end()) continue;
      it->second.erase(key);
      // Empty sets are dropped, so the listed values of an index are those that still have
      // objects.
      if (it->second.empty()) index.erase(it);
    }
  }
}

void Indexer::Update(Object object) {
  std::string key = MetaNamespaceKey(*object);
  std::unique_lock lock(mu_);
  // The old object's entries go first. If an object moves from value a to value b, its key leaves
  // a and enters b; without this step it would be found under both.
  if (auto it = items_.find(key); it != items_.end()) UnindexLocked(key, *it->second);
  IndexLocked(key, *object);
  items_[key] = std::move(object);
}

void Indexer::Delete(const std::string& key) {
  std::unique_lock lock(mu_);
  // An unknown key is ignored, so deleting twice does no harm.
  auto it = items_.find(key);
  if (it == items_.end()) return;
  UnindexLocked(key, *it->second);
  items_.erase(it);
}

void Indexer::Replace(std::vector<Object> objects) {
  std::unique_lock lock(mu_);
  // The content is swapped under one lock hold, so readers see the old set or the new one, not a
  // half-filled cache. The index functions themselves stay.
  items_.clear();
  indices_.clear();
  for (auto& obj : objects) {
    std::string key = MetaNamespaceKey(*obj);
    IndexLocked(key, *obj);
    items_[key] = std::move(obj);
  }
}

Object Indexer::GetByKey(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : it->second;
}

std::vector<Object> Indexer::List() const {
  std::shared_lock lock(mu_);
  std::vector<Object> out;
  out.reserve(items_.size());
  for (const auto& [key, obj] : items_) out.push_back(obj);
  return out;
}

std::vector<std::string> Indexer::ListKeys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& [key, obj] : items_) out.push_back(key);
  return out;
}

size_t Indexer::Size() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

errors::Result<std::vector<std::string>> Indexer::IndexKeys(const std::string& index,
                                                            const std::string& value) const {
  std::shared_lock lock(mu_);
  // The registered functions decide whether an index exists. The stored values cannot: an indexer
  // that has had no objects has no entry there, and that gives an empty result instead of an
  // error.
  if (!indexers_.contains(index)) return errors::Fail("Index with name {} does not exist", index);
  auto idx = indices_.find(index);
  if (idx == indices_.end()) return std::vector<std::string>();
  auto it = idx->second.find(value);
  if (it == idx->second.end()) return std::vector<std::string>();
  return std::vector<std::string>(it->second.begin(), it->second.end());
}

errors::Result<std::vector<Object>> Indexer::ByIndex(const std::string& index,
                                                     const std::string& value) const {
  // The key lookup takes and releases the lock itself, so it must be called before the lock is
  // taken here: a shared_mutex may not be locked twice by one thread.
  auto keys = IndexKeys(index, value);
  if (!keys) return std::unexpected(keys.error());
  std::shared_lock lock(mu_);
  std::vector<Object> out;
  for (const auto& key : *keys) {
    // A key may have been deleted between the two locks; it is skipped.
    if (auto it = items_.find(key); it != items_.end()) out.push_back(it->second);
  }
  return out;
}

// Unlike the lookups by value, an unknown index gives an empty list here, not an error.
std::vector<std::string> Indexer::ListIndexFuncValues(const std::string& index) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  auto idx = indices_.find(index);
  if (idx == indices_.end()) return out;
  for (const auto& [value, keys] : idx->second) out.push_back(value);
  return out;
}

std::vector<Object> Lister::ListCached(const Selector& selector) const {
  std::vector<Object> out;
  // The list is a private copy, so the selector runs without the lock and the pointers can be
  // moved out.
  for (auto& obj : indexer_->List()) {
    if (selector.MatchesObject(*obj)) out.push_back(std::move(obj));
  }
  return out;
}

// The name is used as the whole key, which fits cluster-scoped objects only; namespaced ones are
// reached through the namespace lister.
errors::Result<Object> Lister::GetCached(const std::string& name) const {
  Object obj = indexer_->GetByKey(name);
  if (!obj) return errors::Fail(NewNotFound(resource_.String(), name));
  return obj;
}

namespace {

// Without a gate a read passes at once.
errors::Status Pass(const std::shared_ptr<const ReadGate>& gate, const context::Context& ctx) {
  return gate ? gate->BeforeRead(ctx) : errors::Status();
}

}  // namespace

// A read without a context of its own waits as long as the gate lets it, and then reads the
// cache as it stands, as a cache run without a gate is read.
std::vector<Object> Lister::List(const Selector& selector) const {
  (void)Pass(gate_, context::Background());
  return ListCached(selector);
}

errors::Result<Object> Lister::Get(const std::string& name) const {
  (void)Pass(gate_, context::Background());
  return GetCached(name);
}

errors::Result<std::vector<Object>> Lister::List(const context::Context& ctx,
                                                 const Selector& selector) const {
  // The cache is not read when the wait fails, so the caller gets the error and not a list that
  // may be incomplete.
  if (auto st = Pass(gate_, ctx); !st) return std::unexpected(st.error());
  return ListCached(selector);
}

errors::Result<Object> Lister::Get(const context::Context& ctx, const std::string& name) const {
  if (auto st = Pass(gate_, ctx); !st) return std::unexpected(st.error());
  return GetCached(name);
}

std::vector<Object> NamespaceLister::ListCached(const Selector& selector) const {
  std::vector<Object> out;
  auto in_ns = indexer_->ByIndex(kNamespaceIndex, ns_);
  std::vector<Object> candidates;
  if (in_ns) {
    // The index narrows the candidates to one namespace. An indexer built without that index still
    // gives the right answer by the scan below, at the cost of visiting every object.
    candidates = std::move(*in_ns);
  } else {
    for (auto& obj : indexer_->List()) {
      if (NamespaceOf(*obj) == ns_) candidates.push_back(std::move(obj));
    }
  }
  for (auto& obj : candidates) {
    if (selector.MatchesObject(*obj)) out.push_back(std::move(obj));
  }
  return out;
}

errors::Result<Object> NamespaceLister::GetCached(const std::string& name) const {
  // Builds the key the objects are stored under: namespace "ns" and name "x" give "ns/x", and an
  // empty namespace gives "x".
  Object obj = indexer_->GetByKey(ns_.empty() ? name : ns_ + "/" + name);
  if (!obj) return errors::Fail(NewNotFound(resource_.String(), name));
  return obj;
}

std::vector<Object> NamespaceLister::List(const Selector& selector) const {
  (void)Pass(gate_, context::Background());
  return ListCached(selector);
}

errors::Result<Object> NamespaceLister::Get(const std::string& name) const {
  (void)Pass(gate_, context::Background());
  return GetCached(name);
}

errors::Result<std::vector<Object>> NamespaceLister::List(const context::Context& ctx,
                                                          const Selector& selector) const {
  if (auto st = Pass(gate_, ctx); !st) return std::unexpected(st.error());
  return ListCached(selector);
}

errors::Result<Object> NamespaceLister::Get(const context::Context& ctx,
                                            const std::string& name) const {
  if (auto st = Pass(gate_, ctx); !st) return std::unexpected(st.error());
  return GetCached(name);
}

}  // namespace vuvedu::kube
