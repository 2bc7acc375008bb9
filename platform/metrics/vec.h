// Counter, gauge and histogram vectors: one family each, one series per distinct set of label
// values, created on first use. A family without labels has one series, reached with `{}`.
//
//   metrics::HistogramVec latency("vuvedu_latency_seconds", "Latency.", {"host"},
//                                 {0.1, 0.5, 2});
//   latency.Observe({"example.com"}, 0.3);
//   latency.Reset();   // every series gone until the next observation
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/metrics/metrics.h"

namespace vuvedu::metrics {

namespace internal {

// The series of one family, split into shards by the hash of their label values.
class SeriesShards {
 public:
  // What a series holds; created on the first write to it.
  struct Series {
    virtual ~Series() = default;
    std::vector<std::string> label_values;
  };
  using Factory = std::function<std::unique_ptr<Series>()>;

  SeriesShards(const Desc& desc, Factory factory) : desc_(desc), factory_(std::move(factory)) {}

  // Calls `op(series)` with the series of `values`, creating it first when needed, while the
  // series cannot be removed. Throws std::invalid_argument on a wrong number of values.
  template <typename Op>
  void With(const LabelValues& values, Op&& op) {
    uint64_t hash = Hash(values);
    Shard& shard = shards_[hash % kShards];
    {
      std::shared_lock lock(shard.mu);
      if (Series* s = Find(shard, hash, values)) {
        op(*s);
        return;
      }
    }
    std::unique_lock lock(shard.mu);
    Series* s = Find(shard, hash, values);
    if (!s) s = Insert(shard, hash, values);
    op(*s);
  }

  // Calls `op(series)` with the series of `values` when it exists; returns whether it did.
  template <typename Op>
  bool IfExists(const LabelValues& values, Op&& op) const {
    uint64_t hash = Hash(values);
    const Shard& shard = shards_[hash % kShards];
    std::shared_lock lock(shard.mu);
    const Series* s = Find(const_cast<Shard&>(shard), hash, values);
    if (s) op(*s);
    return s != nullptr;
  }

  // Calls `visit` for every series, each shard under its reader lock.
  void ForEach(const std::function<void(const Series&)>& visit) const;
  // Removes every series.
  void Clear();

 private:
  static constexpr size_t kShards = 32;
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    // Series by hash; a collision of hashes keeps several in one list.
    std::unordered_map<uint64_t, std::vector<std::unique_ptr<Series>>> series;
  };

  uint64_t Hash(const LabelValues& values) const;
  static Series* Find(Shard& shard, uint64_t hash, const LabelValues& values);
  Series* Insert(Shard& shard, uint64_t hash, const LabelValues& values);

  const Desc& desc_;
  Factory factory_;
  std::array<Shard, kShards> shards_;
};

// A double that several threads add to without a lock.
class AtomicDouble {
 public:
  double Load() const;
  void Store(double value);
  void Add(double delta);

 private:
  std::atomic<uint64_t> bits_{0};  // the bits of 0.0
};

}  // namespace internal

class CounterVec : public Collector {
 public:
  CounterVec(std::string name, std::string help, std::vector<std::string> label_names);

  void Inc(const LabelValues& values);
  // Adds `delta`, which must not be negative (std::invalid_argument otherwise).
  void Add(const LabelValues& values, double delta);
  // The value of a series (0 when it does not exist; it is not created).
  double Value(const LabelValues& values) const;
  void Reset();

  const Desc& desc() const { return desc_; }
  void Describe(std::vector<const Desc*>& out) const override;
  void Collect(std::vector<Sample>& out) const override;

 private:
  Desc desc_;
  mutable internal::SeriesShards series_;
};

class GaugeVec : public Collector {
 public:
  GaugeVec(std::string name, std::string help, std::vector<std::string> label_names);

  void Set(const LabelValues& values, double value);
  void Inc(const LabelValues& values) { Add(values, 1); }
  void Dec(const LabelValues& values) { Add(values, -1); }
  void Add(const LabelValues& values, double delta);
  // The value of a series (0 when it does not exist; it is not created).
  double Value(const LabelValues& values) const;
  void Reset();

  const Desc& desc() const { return desc_; }
  void Describe(std::vector<const Desc*>& out) const override;
  void Collect(std::vector<Sample>& out) const override;

 private:
  Desc desc_;
  mutable internal::SeriesShards series_;
};

class HistogramVec : public Collector {
 public:
  // `buckets` are the upper bounds, strictly increasing (std::invalid_argument otherwise); the
  // bucket above the last bound is implied.
  HistogramVec(std::string name, std::string help, std::vector<std::string> label_names,
               std::vector<double> buckets);

  void Observe(const LabelValues& values, double value);
  // The buckets and totals of a series, or nullopt when it does not exist.
  std::optional<HistogramValue> Value(const LabelValues& values) const;
  void Reset();

  const Desc& desc() const { return desc_; }
  const std::vector<double>& buckets() const { return buckets_; }
  void Describe(std::vector<const Desc*>& out) const override;
  void Collect(std::vector<Sample>& out) const override;

 private:
  Desc desc_;
  std::vector<double> buckets_;
  mutable internal::SeriesShards series_;
};

}  // namespace vuvedu::metrics
