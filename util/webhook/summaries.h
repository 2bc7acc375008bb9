// What the handler's scan of the stored applications reads of each one (its namespace and the
// repository URLs of its sources), kept from event to event. A push concerns few of many
// applications; reading thousands of stored objects for every event would cost more than all
// the rest of its handling.
//
//   ApplicationSummaries summaries;
//   auto apps = summaries.Scan(lister.List(), [&](std::string_view ns) { return ns == "vorncd"; },
//                              [&](const std::string& url) { return regex.Matches(url); });
//
// The informer's objects are immutable (a changed application is a new object), so a summary
// stays valid for as long as its object lives. Scan is safe to call from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/kube/indexer.h"

namespace vuvedu::webhook::internal {

class ApplicationSummaries {
 public:
  // The objects, in order, whose namespace `namespace_allowed` accepts and one of whose source
  // repository URLs (the effective sources and the hydrator's dry source) `url_matches`
  // accepts. Each predicate is asked at most once per distinct value and scan.
  std::vector<kube::Object> Scan(const std::vector<kube::Object>& objects,
                                 const std::function<bool(std::string_view)>& namespace_allowed,
                                 const std::function<bool(const std::string&)>& url_matches);

  // Summaries held (for tests).
  std::size_t size() const;

 private:
  struct Summary {
    std::weak_ptr<const nlohmann::json> object;
    std::string ns;
    std::vector<std::uint32_t> urls;  // ids into urls_
    std::uint64_t seen = 0;           // the last scan that met the object
  };
  Summary Summarize(const kube::Object& object);
  std::uint32_t Intern(const std::string& url);

  mutable std::mutex mu_;
  std::unordered_map<const nlohmann::json*, Summary> by_object_;
  std::unordered_map<std::string, std::uint32_t> url_ids_;
  std::vector<const std::string*> urls_;  // by id, pointing into url_ids_
  std::uint64_t scans_ = 0;
};

}  // namespace vuvedu::webhook::internal
