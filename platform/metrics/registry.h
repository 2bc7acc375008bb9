// A registry: the collectors one scrape endpoint serves, and the gathering of their samples into
// families.
//
//   metrics::Registry registry;
//   if (auto st = registry.Register(collector); !st) ...   // a family name already taken
//   auto families = registry.Gather();
//
// The same collector may be registered in several registries (a vector made once per process
// and served by several endpoints); each registry keeps a shared reference to it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/metrics/metrics.h"
#include "util/errors/errors.h"

namespace vuvedu::metrics {

// The samples of one family, ready for the exposition.
struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<std::string> label_names;
  // Sorted by label values; each set of label values appears once.
  std::vector<Sample> samples;
};

class Registry {
 public:
  // Registers a collector. Fails, registering nothing, when one of its descriptions is invalid
  // or names a family that an earlier collector of this registry describes:
  // "a collector of the metric \"x\" is already registered".
  errors::Status Register(std::shared_ptr<const Collector> collector);
  // Register for collectors whose registration cannot fail but through a programming error:
  // throws std::logic_error with the error's text.
  void MustRegister(std::shared_ptr<const Collector> collector);

  // Collects every registered collector, in registration order, and groups the samples into
  // families sorted by name. A sample of a family its collector did not describe, a sample
  // whose type or number of label values differs from its family's, or a second sample with
  // the same label values is an error; gathering goes on, and the error lists every problem
  // while the families hold the samples that were sound.
  struct Gathered {
    std::vector<MetricFamily> families;
    std::optional<errors::Error> err;
  };
  Gathered Gather() const;

 private:
  struct Entry {
    std::shared_ptr<const Collector> collector;
    std::vector<const Desc*> descs;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// The process-wide registry, for collectors that exist once per process and are registered when
// their package starts (the GitHub API metrics). Made on first use; never destroyed.
Registry& DefaultRegistry();

}  // namespace vuvedu::metrics
