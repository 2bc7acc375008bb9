/*
 * Holds the counter, gauge and histogram vectors: one metric with a separate series for each set
 * of label values. An update hashes its label values, reaches the series through SeriesShards and
 * changes it with atomic operations. Each vector gives the shards a factory for its own series
 * type, and the callbacks cast back to that type. A scrape calls Collect, which walks the shards
 * and emits a sample per series, all pointing to the description that Describe reported.
 */
#include "platform/metrics/vec.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <stdexcept>

namespace vuvedu::metrics {

namespace internal {

// Refuses a wrong number of values before hashing, so that Find can compare position by position
// without checking lengths.
uint64_t SeriesShards::Hash(const LabelValues& values) const {
  if (values.size() != desc_.label_names().size()) {
    throw std::invalid_argument(fmt::format("metric {}: {} label values given for {} label names",
                                            desc_.name(), values.size(),
                                            desc_.label_names().size()));
  }
  uint64_t h = 0x84222325cbf29ce4ULL;
  for (size_t i = 0; i < values.size(); ++i) {
    // The running hash is mixed into each step, so the order of the values matters: a, b and b, a
    // normally hash differently. A collision does no harm, since Find compares the values
    // themselves.
    h ^= std::hash<std::string_view>{}(values[i]) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

// Takes no lock, so the caller must hold the shard's mutex while searching and for as long as it
// uses the series.
SeriesShards::Series* SeriesShards::Find(Shard& shard, uint64_t hash, const LabelValues& values) {
  auto it = shard.series.find(hash);
  if (it == shard.series.end()) return nullptr;
  for (const auto& s : it->second) {
    bool same = true;
    for (size_t i = 0; i < values.size() && same; ++i) same = s->label_values[i] == values[i];
    if (same) return s.get();
  }
  return nullptr;
}

// Does not look for an existing series. The caller must hold the shard's lock exclusively and have
// searched under that same lock, or two series with equal labels could arise and Gather would
// report a duplicate.
SeriesShards::Series* SeriesShards::Insert(Shard& shard, uint64_t hash, const LabelValues& values) {
  auto series = factory_();
  series->label_values.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) series->label_values.emplace_back(values[i]);
  auto& list = shard.series[hash];
  list.push_back(std::move(series));
  // The list holds owning pointers, so this address survives later growth of the list and ends
  // only when the series is removed.
  return list.back().get();
}

// Locks one shard at a time, so a walk is not a snapshot of all series at one moment. The visitor
// runs under a shared lock and must not call Clear, which needs the same lock exclusively.
void SeriesShards::ForEach(const std::function<void(const Series&)>& visit) const {
  for (const auto& shard : shards_) {
    std::shared_lock lock(shard.mu);
    for (const auto& [hash, list] : shard.series) {
      for (const auto& s : list) visit(*s);
    }
  }
}

void SeriesShards::Clear() {
  for (auto& shard : shards_) {
    // The exclusive lock waits for walks of this shard to finish before its series are destroyed.
    std::unique_lock lock(shard.mu);
    shard.series.clear();
  }
}

double AtomicDouble::Load() const { return std::bit_cast<double>(bits_.load()); }

void AtomicDouble::Store(double value) { bits_.store(std::bit_cast<uint64_t>(value)); }

void AtomicDouble::Add(double delta) {
  uint64_t old = bits_.load(std::memory_order_relaxed);
  // A failed exchange loads the current bits into old, so the next try adds delta to the fresh
  // value and no concurrent addition is lost. The weak form may also fail for no reason, which the
  // loop absorbs.
  while (!bits_.compare_exchange_weak(old,
                                      std::bit_cast<uint64_t>(std::bit_cast<double>(old) + delta),
                                      std::memory_order_relaxed)) {
  }
}

}  // namespace internal

namespace {

using internal::SeriesShards;

// Whole increments go to an integer (one atomic add, no retry loop); others to a double.
struct CounterSeries : SeriesShards::Series {
  std::atomic<uint64_t> whole{0};
  internal::AtomicDouble fraction;
  // The two parts are loaded separately, so a read during updates may include one addition and
  // miss another.
  double Value() const { return static_cast<double>(whole.load()) + fraction.Load(); }
};

struct GaugeSeries : SeriesShards::Series {
  internal::AtomicDouble value;
};

struct HistogramSeries : SeriesShards::Series {
  explicit HistogramSeries(const std::vector<double>& bounds)
      : bounds(bounds), counts(new std::atomic<uint64_t>[bounds.size() + 1]) {
    // One more counter than bounds: the last holds the values above every bound.
    for (size_t i = 0; i <= bounds.size(); ++i) counts[i].store(0);
  }
  HistogramValue Value() const {
    // The sum is loaded before the counts and nothing holds writers back, so a concurrent
    // observation may show in the counts but not yet in the sum.
    HistogramValue v{bounds, std::vector<uint64_t>(bounds.size() + 1), sum.Load()};
    for (size_t i = 0; i <= bounds.size(); ++i) v.counts[i] = counts[i].load();
    return v;
  }
  // Refers to the vector's own bounds instead of copying them into each series, so the vector must
  // outlive its series.
  const std::vector<double>& bounds;
  std::unique_ptr<std::atomic<uint64_t>[]> counts;
  internal::AtomicDouble sum;
};

}  // namespace

// --- CounterVec --------------------------------------------------------------------------------

CounterVec::CounterVec(std::string name, std::string help, std::vector<std::string> label_names)
    : desc_(std::move(name), std::move(help), std::move(label_names)),
      series_(desc_, [] { return std::make_unique<CounterSeries>(); }) {}

void CounterVec::Inc(const LabelValues& values) {
  series_.With(values, [](SeriesShards::Series& s) {
    static_cast<CounterSeries&>(s).whole.fetch_add(1, std::memory_order_relaxed);
  });
}

void CounterVec::Add(const LabelValues& values, double delta) {
  // NaN needs its own test because every ordered comparison with it is false.
  if (delta < 0 || std::isnan(delta)) {
    throw std::invalid_argument(
        fmt::format("metric {}: a counter cannot be decreased ({})", desc_.name(), delta));
  }
  series_.With(values, [delta](SeriesShards::Series& s) {
    auto& c = static_cast<CounterSeries&>(s);
    // A delta is not split: 3 goes to the integer, 2.5 entirely to the double. The upper limit
    // keeps the conversion to an integer in range and sends infinity, which equals its own floor,
    // to the double.
    if (delta == std::floor(delta) && delta < 9.0e15) {
      c.whole.fetch_add(static_cast<uint64_t>(delta), std::memory_order_relaxed);
    } else {
      c.fraction.Add(delta);
    }
  });
}

// The result stays 0 when no such series exists, so a missing series and one at zero look the
// same.
double CounterVec::Value(const LabelValues& values) const {
  double v = 0;
  series_.IfExists(values, [&v](const SeriesShards::Series& s) {
    v = static_cast<const CounterSeries&>(s).Value();
  });
  return v;
}

void CounterVec::Reset() { series_.Clear(); }

// Collect puts this same address into its samples, which is how Gather recognises them.
void CounterVec::Describe(std::vector<const Desc*>& out) const { out.push_back(&desc_); }

void CounterVec::Collect(std::vector<Sample>& out) const {
  series_.ForEach([&](const SeriesShards::Series& s) {
    out.push_back(Sample{&desc_, MetricType::kCounter, s.label_values,
                         static_cast<const CounterSeries&>(s).Value(), std::nullopt});
  });
}

// --- GaugeVec ----------------------------------------------------------------------------------

GaugeVec::GaugeVec(std::string name, std::string help, std::vector<std::string> label_names)
    : desc_(std::move(name), std::move(help), std::move(label_names)),
      series_(desc_, [] { return std::make_unique<GaugeSeries>(); }) {}

void GaugeVec::Set(const LabelValues& values, double value) {
  series_.With(values, [value](SeriesShards::Series& s) {
    // Overwrites whatever is there; between concurrent Set calls the last store wins.
    static_cast<GaugeSeries&>(s).value.Store(value);
  });
}

// Unlike the counter's Add, this takes a negative delta.
void GaugeVec::Add(const LabelValues& values, double delta) {
  series_.With(values,
               [delta](SeriesShards::Series& s) { static_cast<GaugeSeries&>(s).value.Add(delta); });
}

double GaugeVec::Value(const LabelValues& values) const {
  double v = 0;
  series_.IfExists(values, [&v](const SeriesShards::Series& s) {
    v = static_cast<const GaugeSeries&>(s).value.Load();
  });
  return v;
}

void GaugeVec::Reset() { series_.Clear(); }

void GaugeVec::Describe(std::vector<const Desc*>& out) const { out.push_back(&desc_); }

void GaugeVec::Collect(std::vector<Sample>& out) const {
  series_.ForEach([&](const SeriesShards::Series& s) {
    out.push_back(Sample{&desc_, MetricType::kGauge, s.label_values,
                         static_cast<const GaugeSeries&>(s).value.Load(), std::nullopt});
  });
}

// --- HistogramVec ------------------------------------------------------------------------------

namespace {

// Observe searches the bounds by bisection, which needs them in order; equal neighbours such as 1,
// 1 are refused as well. An empty list passes and leaves just the bucket above every bound.
std::vector<double> CheckedBuckets(std::string_view name, std::vector<double> buckets) {
  for (size_t i = 0; i < buckets.size(); ++i) {
    if (std::isnan(buckets[i]) || (i > 0 && buckets[i] <= buckets[i - 1])) {
      throw std::invalid_argument(
          fmt::format("metric {}: bucket bounds must be strictly increasing", name));
    }
  }
  // The bucket above every bound is implied; an explicit +Inf would be written twice.
  if (!buckets.empty() && std::isinf(buckets.back()) && buckets.back() > 0) buckets.pop_back();
  return buckets;
}

std::vector<std::string> CheckedHistogramLabels(std::string_view name,
                                                std::vector<std::string> labels) {
  // The bucket lines add their own "le", so a user label of that name would appear twice on one
  // line.
  if (std::find(labels.begin(), labels.end(), "le") != labels.end()) {
    throw std::invalid_argument(
        fmt::format("metric {}: the label name \"le\" is kept for the buckets", name));
  }
  return labels;
}

}  // namespace

// The name is copied into the description, not moved, because both checks read it too. The factory
// captures this and hands out references to buckets_, so the object must stay at its address while
// it has series.
HistogramVec::HistogramVec(std::string name, std::string help, std::vector<std::string> label_names,
                           std::vector<double> buckets)
    : desc_(name, std::move(help), CheckedHistogramLabels(name, std::move(label_names))),
      buckets_(CheckedBuckets(name, std::move(buckets))),
      series_(desc_, [this] { return std::make_unique<HistogramSeries>(buckets_); }) {}

// With bounds 0.25, 1 and 1048576, the value 0.25 goes to bucket 0, 0.5 to bucket 1 and 2e6 to
// bucket 3, the one past the last bound.
void HistogramVec::Observe(const LabelValues& values, double value) {
  // Bucket i holds the values at most bounds[i]; NaN goes above every bound.
  size_t bucket = std::isnan(value) ? buckets_.size()
                                    : std::lower_bound(buckets_.begin(), buckets_.end(), value) -
                                          buckets_.begin();
  series_.With(values, [bucket, value](SeriesShards::Series& s) {
    auto& h = static_cast<HistogramSeries&>(s);
    h.counts[bucket].fetch_add(1, std::memory_order_relaxed);
    h.sum.Add(value);
  });
}

// Empty when the series does not exist, where the counter and the gauge return 0.
std::optional<HistogramValue> HistogramVec::Value(const LabelValues& values) const {
  std::optional<HistogramValue> v;
  series_.IfExists(values, [&v](const SeriesShards::Series& s) {
    v = static_cast<const HistogramSeries&>(s).Value();
  });
  return v;
}

void HistogramVec::Reset() { series_.Clear(); }

void HistogramVec::Describe(std::vector<const Desc*>& out) const { out.push_back(&desc_); }

void HistogramVec::Collect(std::vector<Sample>& out) const {
  series_.ForEach([&](const SeriesShards::Series& s) {
    // The plain value is a mere placeholder 0; the text writer reads only the histogram data for
    // this type.
    out.push_back(Sample{&desc_, MetricType::kHistogram, s.label_values, 0,
                         static_cast<const HistogramSeries&>(s).Value()});
  });
}

}  // namespace vuvedu::metrics
