// Metrics in the Prometheus model: counters, gauges and histograms with labels, collectors that
// produce samples when scraped, registries that gather them, and the text exposition format
// (version 0.0.4) that scrapers read.
//
//   // Made once, shared by every registry that registers it.
//   auto requests = std::make_shared<metrics::CounterVec>(
//       "vuvedu_requests_total", "Number of requests.", std::vector<std::string>{"code", "verb"});
//   requests->Inc({"200", "get"});
//
//   metrics::Registry registry;
//   registry.MustRegister(requests);
//   auto families = registry.Gather();           // Result<std::vector<MetricFamily>>
//   std::string text = metrics::ExpositionText(*families);
//
// A collector that produces its samples at scrape time (state that lives elsewhere, such as the
// objects of a cache) implements `Collector`: `Describe` names the families it may send,
// `Collect` sends the current samples (`Sample::Gauge(desc, value, label values)`).
//
// Label values are given in the order of the family's label names. Giving the wrong number of
// values to a vector is a programming error and throws std::invalid_argument.
//
// Vectors are safe for concurrent use. A series is found by the hash of its label values in one
// of several independently locked shards, and its value changes with atomic operations under a
// shared (reader) lock, so writers to different series rarely meet on a lock and writers to the
// same series never wait for each other. A scrape reads each shard under its reader lock too.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::metrics {

enum class MetricType { kCounter, kGauge, kHistogram, kUntyped };

// "counter", "gauge", "histogram", "untyped".
std::string_view TypeName(MetricType type);

// Whether `name` may name a metric: [a-zA-Z_:][a-zA-Z0-9_:]*.
bool ValidMetricName(std::string_view name);
// Whether `name` may name a label: [a-zA-Z_][a-zA-Z0-9_]*, not beginning with "__".
bool ValidLabelName(std::string_view name);

// What a metric family is: its name, help text and label names. A description with an invalid
// or repeated name keeps the problem in `err()`; registering a collector that describes it
// fails with that error.
class Desc {
 public:
  Desc(std::string name, std::string help, std::vector<std::string> label_names);

  const std::string& name() const { return name_; }
  const std::string& help() const { return help_; }
  const std::vector<std::string>& label_names() const { return label_names_; }
  const std::optional<errors::Error>& err() const { return err_; }

 private:
  std::string name_;
  std::string help_;
  std::vector<std::string> label_names_;
  std::optional<errors::Error> err_;
};

// Label values in the order of a family's label names. Built implicitly from a braced list of
// texts, a vector of strings or a span of views; it only refers to them, so it lives no longer
// than the call it is passed to.
class LabelValues {
 public:
  LabelValues(std::initializer_list<std::string_view> values)
      : views_(values.begin(), values.size()) {}
  LabelValues(std::span<const std::string_view> values) : views_(values) {}
  LabelValues(const std::vector<std::string>& values) : strings_(values) {}

  size_t size() const { return views_.empty() ? strings_.size() : views_.size(); }
  std::string_view operator[](size_t i) const { return views_.empty() ? strings_[i] : views_[i]; }

 private:
  std::span<const std::string_view> views_;
  std::span<const std::string> strings_;
};

// Buckets and totals of one histogram series. `counts[i]` is the number of observations in
// bucket i alone (not cumulative): at most `bounds[i]` and above the bound before it; the last
// entry counts the observations above every bound.
struct HistogramValue {
  std::vector<double> bounds;
  std::vector<uint64_t> counts;  // bounds.size() + 1 entries
  double sum = 0;
};

// One sample of a family, as a collector sends it.
struct Sample {
  // The family; owned by the collector, which outlives the gathering.
  const Desc* desc = nullptr;
  MetricType type = MetricType::kUntyped;
  std::vector<std::string> label_values;
  double value = 0;  // counters, gauges and untyped samples
  std::optional<HistogramValue> histogram;

  static Sample Gauge(const Desc& desc, double value, std::vector<std::string> label_values) {
    return Sample{&desc, MetricType::kGauge, std::move(label_values), value, std::nullopt};
  }
};

// Produces samples when a registry gathers. Implementations must be safe to call from several
// threads at once (scrapes may overlap).
class Collector {
 public:
  virtual ~Collector() = default;
  // Appends every description this collector may send.
  virtual void Describe(std::vector<const Desc*>& out) const = 0;
  // Appends the current samples.
  virtual void Collect(std::vector<Sample>& out) const = 0;
};

}  // namespace vuvedu::metrics
