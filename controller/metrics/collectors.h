// The collectors of the metrics server: gauges built afresh on every scrape from the
// applications and from the cached clusters.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller/metrics/metrics.h"
#include "platform/metrics/metrics.h"

namespace vuvedu::controller::metrics {

// vuvedu_app_info for every application the filter accepts, vuvedu_app_labels when label
// names are configured and vuvedu_app_condition when condition types are.
class AppCollector : public vuvedu::metrics::Collector {
 public:
  AppCollector(const ApplicationLister* store,
               std::function<bool(const v1alpha1::Application&)> app_filter,
               std::vector<std::string> app_labels, std::vector<std::string> app_conditions,
               db::ClusterGetter* db);

  // The first invalid description (label names that normalise to the same label), if any.
  const std::optional<errors::Error>& err() const;

  void Describe(std::vector<const vuvedu::metrics::Desc*>& out) const override;
  void Collect(std::vector<vuvedu::metrics::Sample>& out) const override;

 private:
  const ApplicationLister* store_;
  std::function<bool(const v1alpha1::Application&)> app_filter_;
  std::vector<std::string> app_labels_;
  std::vector<std::string> app_conditions_;
  db::ClusterGetter* db_;
  vuvedu::metrics::Desc info_;
  std::optional<vuvedu::metrics::Desc> labels_;
  std::optional<vuvedu::metrics::Desc> conditions_;
};

// The five cluster gauges, and vuvedu_cluster_labels when label names are configured, from
// data refreshed every 30 seconds on a thread of the collector's own.
class ClusterCollector : public vuvedu::metrics::Collector {
 public:
  ClusterCollector(const context::Context& ctx, HasClustersInfo* source, ClusterLister lister,
                   std::vector<std::string> cluster_labels);
  ~ClusterCollector() override;  // stops the refresh thread

  void Describe(std::vector<const vuvedu::metrics::Desc*>& out) const override;
  void Collect(std::vector<vuvedu::metrics::Sample>& out) const override;

 private:
  struct ClusterData {
    engine::cache::ClusterInfo info;
    v1alpha1::Cluster cluster;
  };
  // Replaces the data; keeps the old data when listing the stored clusters fails.
  void SetClusterData(const context::Context& ctx);

  HasClustersInfo* info_source_;
  mutable std::shared_mutex lock_;
  std::vector<std::string> cluster_labels_;
  ClusterLister cluster_lister_;
  std::vector<ClusterData> latest_info_;
  vuvedu::metrics::Desc info_, objects_, apis_, cache_age_, connection_;
  std::optional<vuvedu::metrics::Desc> labels_;
  context::CancelFunc stop_;
  std::jthread refresh_;
};

}  // namespace vuvedu::controller::metrics
