// A thread-safe object cache with named indexes, and listers over it.
//
// Informers fill an `Indexer`; readers query it without touching the API server:
//
//   kube::Indexers indexers = {{kube::kNamespaceIndex, kube::MetaNamespaceIndexFunc},
//                              {"byServer", [](const nlohmann::json& o) { ... }}};
//   auto secrets = informer.Lister({"", "secrets"}).Namespace("ns");
//   auto one = secrets.Get("name");                    // NotFound error when absent
//   auto hits = informer.GetIndexer()->ByIndex("byServer", "https://x");
//
// Objects are stored under "namespace/name" (just "name" when cluster-scoped) as immutable
// shared values: a reader that wants to change one copies it first.
//
// A lister made by an informer that runs on demand (informer.h, RunOnDemand) starts it with its
// first read, and every read waits until the informer's first list is in the cache. The reads
// that take a context end that wait with it, and fail when it ends first (or the informer's own
// bound passes, or its first list fails in a way that waiting does not mend):
//
//   auto apps = lister.Namespace("ns").List(ctx, selector);   // errors::Result<std::vector<...>>
//   if (!apps) return apps.error();
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/kube/labels.h"
#include "platform/kube/object.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::kube {

using Object = std::shared_ptr<const nlohmann::json>;

// Gives the index values of an object (none, one or several).
using IndexFunc = std::function<std::vector<std::string>(const nlohmann::json&)>;
using Indexers = std::map<std::string, IndexFunc>;

inline constexpr char kNamespaceIndex[] = "namespace";
// The object's namespace as its only index value.
std::vector<std::string> MetaNamespaceIndexFunc(const nlohmann::json& object);

class Indexer {
 public:
  explicit Indexer(Indexers indexers = {});

  // Adds indexes; existing objects are indexed at once. Fails when a name is already taken.
  errors::Status AddIndexers(const Indexers& indexers);

  // Stores (or replaces) an object under its key.
  void Update(Object object);
  void Delete(const std::string& key);
  // Replaces the whole content.
  void Replace(std::vector<Object> objects);

  Object GetByKey(const std::string& key) const;  // null when absent
  std::vector<Object> List() const;
  std::vector<std::string> ListKeys() const;
  size_t Size() const;
  // The objects whose index `index` has the value `value`. Fails for an unknown index
  // ("Index with name x does not exist").
  errors::Result<std::vector<Object>> ByIndex(const std::string& index,
                                              const std::string& value) const;
  errors::Result<std::vector<std::string>> IndexKeys(const std::string& index,
                                                     const std::string& value) const;
  // The values an index currently holds.
  std::vector<std::string> ListIndexFuncValues(const std::string& index) const;

 private:
  void IndexLocked(const std::string& key, const nlohmann::json& object);
  void UnindexLocked(const std::string& key, const nlohmann::json& object);

  mutable std::shared_mutex mu_;
  Indexers indexers_;
  std::map<std::string, Object> items_;
  // index -> value -> keys
  std::map<std::string, std::map<std::string, std::set<std::string>>> indices_;
};

// What the cache behind a lister does before each read: the informer that fills it is started
// when it runs on demand, and the read waits for its first list.
class ReadGate {
 public:
  virtual ~ReadGate() = default;
  // Called before every read; returns once the cache may be read, or with the error the read
  // fails with when its wait for the cache ended first (`ctx`, the gate's own bound, the
  // informer's end, a first list that failed for good).
  virtual errors::Status BeforeRead(const context::Context& ctx) const = 0;
  // Whether anything fills the cache yet: false for an informer that runs on demand and was not
  // asked for yet (what was written before it starts is in its first list).
  virtual bool Started() const = 0;
};

// Reads the objects of one namespace from an indexer.
class NamespaceLister {
 public:
  NamespaceLister(std::shared_ptr<const Indexer> indexer, GroupResource resource, std::string ns,
                  std::shared_ptr<const ReadGate> gate = nullptr)
      : indexer_(std::move(indexer)),
        resource_(std::move(resource)),
        ns_(std::move(ns)),
        gate_(std::move(gate)) {}
  std::vector<Object> List(const Selector& selector = {}) const;
  // Fails with a NotFound error (`secrets "x" not found`) when absent.
  errors::Result<Object> Get(const std::string& name) const;
  // The same, waiting for a cache that is not filled yet at most as long as `ctx` lasts (see
  // ReadGate::BeforeRead for how else the wait ends); fail with the wait's error.
  errors::Result<std::vector<Object>> List(const context::Context& ctx,
                                           const Selector& selector = {}) const;
  errors::Result<Object> Get(const context::Context& ctx, const std::string& name) const;

 private:
  std::vector<Object> ListCached(const Selector& selector) const;
  errors::Result<Object> GetCached(const std::string& name) const;

  std::shared_ptr<const Indexer> indexer_;
  GroupResource resource_;
  std::string ns_;
  std::shared_ptr<const ReadGate> gate_;
};

class Lister {
 public:
  Lister(std::shared_ptr<const Indexer> indexer, GroupResource resource,
         std::shared_ptr<const ReadGate> gate = nullptr)
      : indexer_(std::move(indexer)), resource_(std::move(resource)), gate_(std::move(gate)) {}
  // Every object (all namespaces) that matches the selector. The reads without a context wait
  // for a cache that is not filled yet until the gate's own bound or the informer's end, and
  // then read the cache as it stands.
  std::vector<Object> List(const Selector& selector = {}) const;
  // A cluster-scoped object by name.
  errors::Result<Object> Get(const std::string& name) const;
  // The same, waiting at most as long as `ctx` lasts; fail with the wait's error
  // (NamespaceLister::List).
  errors::Result<std::vector<Object>> List(const context::Context& ctx,
                                           const Selector& selector = {}) const;
  errors::Result<Object> Get(const context::Context& ctx, const std::string& name) const;
  NamespaceLister Namespace(std::string ns) const {
    return NamespaceLister(indexer_, resource_, std::move(ns), gate_);
  }
  // Whether anything fills the cache yet (ReadGate::Started); reading starts what runs on
  // demand, this does not.
  bool Started() const { return gate_ == nullptr || gate_->Started(); }
  // Waits as a read with `ctx` would, without reading: for a caller that goes on to the cache's
  // handlers rather than to the cache.
  errors::Status WaitReadable(const context::Context& ctx) const {
    return gate_ ? gate_->BeforeRead(ctx) : errors::Status();
  }

 private:
  std::vector<Object> ListCached(const Selector& selector) const;
  errors::Result<Object> GetCached(const std::string& name) const;

  std::shared_ptr<const Indexer> indexer_;
  GroupResource resource_;
  std::shared_ptr<const ReadGate> gate_;
};

}  // namespace vuvedu::kube
