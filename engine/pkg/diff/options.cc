/*
 * Turns a list of Option functions into one Options value and supplies the default normaliser and
 * dry runner. Each With function returns a closure holding its setting, and ApplyOptions runs the
 * closures in order over the defaults. The closures copy what they hold, so one list can be
 * applied several times, as ServerSideDiffBoth does.
 */
#include "engine/pkg/diff/options.h"

#include <nlohmann/json.hpp>

namespace vuvedu::engine::diff {

namespace {

class NoopNormalizer : public Normalizer {
 public:
  errors::Status Normalize(nlohmann::json&) const override { return {}; }
  // Default statuses mean success, one for each object, without touching the objects.
  std::vector<errors::Status> NormalizeAll(
      const std::vector<nlohmann::json*>& objects) const override {
    return std::vector<errors::Status>(objects.size());
  }
};

}  // namespace

// Entry i of the result belongs to objects[i]. A failure does not stop the objects after it, and
// no pointer may be null because each is dereferenced.
std::vector<errors::Status> Normalizer::NormalizeAll(
    const std::vector<nlohmann::json*>& objects) const {
  std::vector<errors::Status> out;
  out.reserve(objects.size());
  for (nlohmann::json* object : objects) out.push_back(Normalize(*object));
  return out;
}

const std::shared_ptr<const Normalizer>& GetNoopNormalizer() {
  // Built on first use, and initialised once even when several threads arrive together.
  static const std::shared_ptr<const Normalizer> noop = std::make_shared<NoopNormalizer>();
  return noop;
}

// The applier's text or error is passed on as it is. The applier given at construction must not be
// null.
errors::Result<std::string> K8sServerSideDryRunner::Run(const context::Context& ctx,
                                                        const nlohmann::json& object,
                                                        const std::string& manager) const {
  return dryrun_applier_->ApplyResource(ctx, object, kube::DryRunMode::kServer, /*force=*/false,
                                        /*validate=*/false, /*server_side=*/true, manager);
}

std::shared_ptr<const ServerSideDryRunner> NewK8sServerSideDryRunner(
    std::shared_ptr<const KubeApplier> applier) {
  return std::make_shared<K8sServerSideDryRunner>(std::move(applier));
}

Options ApplyOptions(const std::vector<Option>& options) {
  Options out;
  out.normalizer = GetNoopNormalizer();
  for (const Option& option : options) option(out);
  // Catches WithNormalizer(nullptr), which would otherwise overwrite the default set above with
  // null.
  if (!out.normalizer) out.normalizer = GetNoopNormalizer();
  return out;
}

Option IgnoreAggregatedRoles(bool ignore) {
  return [ignore](Options& o) { o.ignore_aggregated_roles = ignore; };
}
Option WithNormalizer(std::shared_ptr<const Normalizer> normalizer) {
  return [normalizer = std::move(normalizer)](Options& o) { o.normalizer = normalizer; };
}
Option WithSkipFullNormalize(bool skip) {
  return [skip](Options& o) { o.skip_full_normalize = skip; };
}
// Only the pointer is held, so the logger must outlive every diff that uses this option.
Option WithLogr(log::Logger* logger) {
  return [logger](Options& o) { o.log = logger; };
}
Option WithStructuredMergeDiff(bool enabled) {
  return [enabled](Options& o) { o.structured_merge_diff = enabled; };
}
Option WithGVKParser(std::shared_ptr<const kube::GVKParser> parser) {
  return [parser = std::move(parser)](Options& o) { o.gvk_parser = parser; };
}
Option WithManager(std::string manager) {
  return [manager = std::move(manager)](Options& o) { o.manager = manager; };
}
Option WithServerSideDiff(bool enabled) {
  return [enabled](Options& o) { o.server_side_diff = enabled; };
}
Option WithServerSideDryRunner(std::shared_ptr<const ServerSideDryRunner> runner) {
  return [runner = std::move(runner)](Options& o) { o.server_side_dry_runner = runner; };
}
Option WithIgnoreMutationWebhook(bool enabled) {
  return [enabled](Options& o) { o.ignore_mutation_webhook = enabled; };
}

}  // namespace vuvedu::engine::diff
