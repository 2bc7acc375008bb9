/*
 * Implements the diff settings as one mutable record that the builder fills and then hands out
 * behind a read-only interface. The With methods just store values, so they may be called in any
 * order; consistency is checked once, in Build. Build does not copy: the configuration it returns
 * is the builder's own record, and a later With call on that builder changes a configuration
 * already handed out. Use a new builder for each independent configuration.
 */
#include "util/vorn/diff/diff_config.h"

#include "util/cache/appstate/appstate.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"

namespace vuvedu::vorn::diff {

// Serves both as the builder's storage and as the DiffConfig that readers see. The header merely
// declares it, so fields can change here without touching the interface.
struct DiffConfigBuilder::Record final : DiffConfig {
  // An unset optional means that WithDiffSettings was not called, which Validate refuses. A set
  // but empty list is valid, so the two states must stay distinct; the same holds for `overrides`.
  std::optional<std::vector<v1alpha1::ResourceIgnoreDifferences>> ignores;
  std::optional<std::map<std::string, v1alpha1::ResourceOverride>> overrides;
  std::string app_label_key;
  std::string tracking_method;
  std::string app_name;
  bool no_cache = false;
  std::shared_ptr<cache::appstate::Cache> state_cache;
  bool ignore_aggregated_roles = false;
  // A plain pointer that is not owned here: the logger must outlive the uses made of it through
  // this configuration.
  log::Logger* logger = nullptr;
  std::shared_ptr<const engine::kube::GVKParser> gvk_parser;
  bool structured_merge_diff = false;
  std::string manager;
  bool server_side_diff = false;
  std::shared_ptr<const engine::diff::ServerSideDryRunner> server_side_dry_runner;
  // Starts as true, unlike the other flags, so turning it off takes an explicit
  // WithIgnoreMutationWebhook(false).
  bool ignore_mutation_webhook = true;
  IgnoreNormalizerOpts ignore_normalizer_opts;

  const std::string& AppLabelKey() const override { return app_label_key; }
  const std::string& AppName() const override { return app_name; }

  std::pair<bool, std::optional<std::vector<v1alpha1::ResourceDiff>>> DiffFromCache(
      const std::string& name) const override {
    // Reads under the `name` argument, not under the stored app_name. With caching off, no cache
    // or an empty name, the answer is "not found" without a read or a log line.
    if (no_cache || !state_cache || name.empty()) return {false, std::nullopt};
    std::vector<v1alpha1::ResourceDiff> cached;
    // A missing entry takes this failure path as well, so callers can't tell it from a read error
    // and should compute the diff afresh in both cases.
    if (auto st = state_cache->GetAppManagedResourceDiffs(name, &cached); !st) {
      log::Error(gofmt::Sprintf(
          "DiffFromCache error: error getting managed resources for app %s: %s", name,
          st.error().message()));
      return {false, std::nullopt};
    }
    return {true, std::move(cached)};
  }

  const std::shared_ptr<const engine::kube::GVKParser>& GVKParser() const override {
    return gvk_parser;
  }
  bool IgnoreAggregatedRoles() const override { return ignore_aggregated_roles; }
  bool IgnoreMutationWebhook() const override { return ignore_mutation_webhook; }
  const IgnoreNormalizerOpts& GetIgnoreNormalizerOpts() const override {
    return ignore_normalizer_opts;
  }
  const std::vector<v1alpha1::ResourceIgnoreDifferences>& Ignores() const override {
    // The method returns a reference, so the unset case needs an object that outlives the call. A
    // local empty list would leave the reference dangling.
    static const std::vector<v1alpha1::ResourceIgnoreDifferences> kNone;
    return ignores ? *ignores : kNone;
  }
  log::Logger* Logger() const override { return logger; }
  const std::string& Manager() const override { return manager; }
  bool NoCache() const override { return no_cache; }
  const std::map<std::string, v1alpha1::ResourceOverride>& Overrides() const override {
    static const std::map<std::string, v1alpha1::ResourceOverride> kNone;
    return overrides ? *overrides : kNone;
  }
  bool ServerSideDiff() const override { return server_side_diff; }
  const std::shared_ptr<const engine::diff::ServerSideDryRunner>& ServerSideDryRunner()
      const override {
    return server_side_dry_runner;
  }
  const std::shared_ptr<cache::appstate::Cache>& StateCache() const override {
    return state_cache;
  }
  bool StructuredMergeDiff() const override { return structured_merge_diff; }
  const std::string& TrackingMethod() const override { return tracking_method; }

  // Checks run in a fixed order and the first failure is the one reported, so a record with
  // several gaps yields a single message.
  errors::Status Validate() const override {
    constexpr char kPrefix[] = "diffConfig validation error";
    if (!ignores) return errors::Fail("{}: ResourceIgnoreDifferences can not be nil", kPrefix);
    if (!overrides) return errors::Fail("{}: ResourceOverride can not be nil", kPrefix);
    // With neither WithCache nor WithNoCache called, both the name and the cache are missing, and
    // the name is reported because it is checked first. WithNoCache skips both checks.
    if (!no_cache) {
      if (app_name.empty()) {
        return errors::Fail("{}: AppName must be set when retrieving from cache", kPrefix);
      }
      if (!state_cache) {
        return errors::Fail("{}: StateCache must be set when retrieving from cache", kPrefix);
      }
    }
    // Stands outside the cache block, so it applies with caching off too.
    if (server_side_diff && !server_side_dry_runner) {
      return errors::Fail("{}: serverSideDryRunner must be set when using server side diff",
                          kPrefix);
    }
    return {};
  }
};

// The record is held by shared pointer, so copying a builder gives a second handle on the same
// settings, not an independent set.
DiffConfigBuilder::DiffConfigBuilder() : diff_config_(std::make_shared<Record>()) {}

DiffConfigBuilder NewDiffConfigBuilder() { return DiffConfigBuilder(); }

DiffConfigBuilder& DiffConfigBuilder::WithDiffSettings(
    std::optional<std::vector<v1alpha1::ResourceIgnoreDifferences>> ignores,
    std::optional<std::map<std::string, v1alpha1::ResourceOverride>> overrides,
    bool ignore_aggregated_roles, IgnoreNormalizerOpts opts) {
  // A null argument becomes a set, empty list. Assigning the null optional straight through would
  // leave the field unset and make Validate fail even though the settings were given.
  diff_config_->ignores = ignores ? std::move(*ignores)
                                  : std::vector<v1alpha1::ResourceIgnoreDifferences>{};
  diff_config_->overrides =
      overrides ? std::move(*overrides) : std::map<std::string, v1alpha1::ResourceOverride>{};
  diff_config_->ignore_aggregated_roles = ignore_aggregated_roles;
  diff_config_->ignore_normalizer_opts = opts;
  return *this;
}

DiffConfigBuilder& DiffConfigBuilder::WithTracking(std::string app_label_key,
                                                   std::string tracking_method) {
  diff_config_->app_label_key = std::move(app_label_key);
  diff_config_->tracking_method = std::move(tracking_method);
  return *this;
}

DiffConfigBuilder& DiffConfigBuilder::WithNoCache() {
  // Any cache and name already stored are left in place. The flag is what DiffFromCache and
  // Validate test first, so it wins whether WithCache comes before or after.
  diff_config_->no_cache = true;
  return *this;
}

DiffConfigBuilder& DiffConfigBuilder::WithCache(std::shared_ptr<cache::appstate::Cache> state_cache,
                                                std::string app_name) {
  // A null cache or an empty name is stored without complaint; Build refuses it later unless
  // caching is off.
  diff_config_->state_cache = std::move(state_cache);
  diff_config_->app_name = std::move(app_name);
  return *this;
}

DiffConfigBuilder& DiffConfigBuilder::WithLogger(log::Logger* logger) {
  diff_config_->logger = logger;
  return *this;
}

DiffConfigBuilder& DiffConfigBuilder::WithGVKParser(
    std::shared_ptr<const engine::kube::GVKParser> parser) {
  diff_config_->gvk_parser = std::move(parser);
  return *this;
}

DiffConfigBuilder& DiffConfigBuilder::WithStructuredMergeDiff(bool enabled) {
  diff_config_->structured_merge_diff = enabled;
  return *this;
}

DiffConfigBuilder& DiffConfigBuilder::WithManager(std::string manager) {
  diff_config_->manager = std::move(manager);
  return *this;
}

DiffConfigBuilder& DiffConfigBuilder::WithServerSideDryRunner(
    std::shared_ptr<const engine::diff::ServerSideDryRunner> runner) {
  diff_config_->server_side_dry_runner = std::move(runner);
  return *this;
}

DiffConfigBuilder& DiffConfigBuilder::WithServerSideDiff(bool enabled) {
  // Turning this on also requires WithServerSideDryRunner with a non-null runner, before or after
  // this call but ahead of Build.
  diff_config_->server_side_diff = enabled;
  return *this;
}

DiffConfigBuilder& DiffConfigBuilder::WithIgnoreMutationWebhook(bool enabled) {
  diff_config_->ignore_mutation_webhook = enabled;
  return *this;
}

errors::Result<std::shared_ptr<const DiffConfig>> DiffConfigBuilder::Build() {
  if (auto st = diff_config_->Validate(); !st) return errors::Fail(st.error());
  // Shares ownership, so the configuration stays valid after the builder is gone, as when Build
  // ends a chain on a temporary.
  return std::shared_ptr<const DiffConfig>(diff_config_);
}

}  // namespace vuvedu::vorn::diff
