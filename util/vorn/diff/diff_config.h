// The settings of an application's state diff, built once and then only read.
//
//   auto config = diff::NewDiffConfigBuilder()
//                     .WithDiffSettings(app.spec.ignore_differences, overrides, false, {})
//                     .WithTracking("app.kubernetes.io/instance", "annotation")
//                     .WithNoCache()
//                     .Build();
//   if (!config) return Fail(config.error());
//   auto result = diff::StateDiff(live, target, **config);
//
// A configuration is valid only after WithDiffSettings and after either WithNoCache or
// WithCache with both a cache and an application name; WithNoCache wins over WithCache.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/pkg/diff/options.h"
#include "engine/pkg/utils/kube/gvk_parser.h"
#include "pkg/apis/application/v1alpha1/destination.h"
#include "pkg/apis/application/v1alpha1/resource_override.h"
#include "pkg/apis/application/v1alpha1/tree.h"
#include "util/errors/errors.h"
#include "util/vorn/normalizers/ignore.h"

namespace vuvedu::log {
class Logger;
}
namespace vuvedu::cache::appstate {
class Cache;
}

namespace vuvedu::vorn::diff {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
using normalizers::IgnoreNormalizerOpts;

class DiffConfig {
 public:
  virtual ~DiffConfig() = default;
  // Label key of application tracking.
  virtual const std::string& AppLabelKey() const = 0;
  // The application whose cached diff is read.
  virtual const std::string& AppName() const = 0;
  // The application's cached managed resources, each with its key, resource version, modified
  // flag and normalised forms (the stored objects and diff text are not read): found (with the
  // list) when the cache may be used and holds them. A read failure is logged at error level
  // and counts as not found.
  virtual std::pair<bool, std::optional<std::vector<v1alpha1::ResourceDiff>>> DiffFromCache(
      const std::string& app_name) const = 0;
  // Typed schemas for structured-merge diff and managed-field normalisation; may be null.
  virtual const std::shared_ptr<const engine::kube::GVKParser>& GVKParser() const = 0;
  virtual bool IgnoreAggregatedRoles() const = 0;
  virtual bool IgnoreMutationWebhook() const = 0;
  virtual const IgnoreNormalizerOpts& GetIgnoreNormalizerOpts() const = 0;
  // The application's ignore rules (empty when none were set).
  virtual const std::vector<v1alpha1::ResourceIgnoreDifferences>& Ignores() const = 0;
  // May be null.
  virtual log::Logger* Logger() const = 0;
  virtual const std::string& Manager() const = 0;
  virtual bool NoCache() const = 0;
  // Resource overrides by override key (empty when none were set).
  virtual const std::map<std::string, v1alpha1::ResourceOverride>& Overrides() const = 0;
  virtual bool ServerSideDiff() const = 0;
  // May be null.
  virtual const std::shared_ptr<const engine::diff::ServerSideDryRunner>& ServerSideDryRunner()
      const = 0;
  // May be null.
  virtual const std::shared_ptr<cache::appstate::Cache>& StateCache() const = 0;
  virtual bool StructuredMergeDiff() const = 0;
  virtual const std::string& TrackingMethod() const = 0;
  // The first of: "diffConfig validation error: ResourceIgnoreDifferences can not be nil",
  // "...: ResourceOverride can not be nil", "...: AppName must be set when retrieving from
  // cache", "...: StateCache must be set when retrieving from cache", "...: serverSideDryRunner
  // must be set when using server side diff".
  virtual errors::Status Validate() const = 0;
};

class DiffConfigBuilder {
 public:
  DiffConfigBuilder();

  // Null lists and maps (std::nullopt) are stored empty.
  DiffConfigBuilder& WithDiffSettings(
      std::optional<std::vector<v1alpha1::ResourceIgnoreDifferences>> ignores,
      std::optional<std::map<std::string, v1alpha1::ResourceOverride>> overrides,
      bool ignore_aggregated_roles, IgnoreNormalizerOpts opts);
  DiffConfigBuilder& WithTracking(std::string app_label_key, std::string tracking_method);
  DiffConfigBuilder& WithNoCache();
  DiffConfigBuilder& WithCache(std::shared_ptr<cache::appstate::Cache> state_cache,
                               std::string app_name);
  DiffConfigBuilder& WithLogger(log::Logger* logger);
  DiffConfigBuilder& WithGVKParser(std::shared_ptr<const engine::kube::GVKParser> parser);
  DiffConfigBuilder& WithStructuredMergeDiff(bool enabled);
  DiffConfigBuilder& WithManager(std::string manager);
  DiffConfigBuilder& WithServerSideDryRunner(
      std::shared_ptr<const engine::diff::ServerSideDryRunner> runner);
  DiffConfigBuilder& WithServerSideDiff(bool enabled);
  DiffConfigBuilder& WithIgnoreMutationWebhook(bool enabled);
  // Validates; the builder and the configuration share one record.
  errors::Result<std::shared_ptr<const DiffConfig>> Build();

  struct Record;

 private:
  std::shared_ptr<Record> diff_config_;
};

DiffConfigBuilder NewDiffConfigBuilder();

}  // namespace vuvedu::vorn::diff
