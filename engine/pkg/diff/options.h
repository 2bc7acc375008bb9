// The settings of one diff call, the custom normalisation step and the server-side dry run the
// diff may use.
//
//   auto result = diff::Diff(config, live, {diff::WithNormalizer(normalizer),
//                                            diff::IgnoreAggregatedRoles(true)});
//
// Options are applied in list order over the defaults, so a later option wins.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "engine/pkg/utils/kube/dry_run_mode.h"
#include "engine/pkg/utils/kube/gvk_parser.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::log {
class Logger;
}

namespace vuvedu::engine::diff {

// Rewrites an object in place before it is compared (ignore rules, known types, ...). Must be
// usable from several threads at once when diffs run in parallel.
class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual errors::Status Normalize(nlohmann::json& object) const = 0;

  // Rewrites many objects, each as Normalize would, and returns one status per object in order.
  // DiffArray hands over all its objects at once, so that a normaliser with a slow step per call
  // (a run in another process) overrides this to take that step in batches. The default calls
  // Normalize on each.
  virtual std::vector<errors::Status> NormalizeAll(
      const std::vector<nlohmann::json*>& objects) const;
};

// The normaliser that changes nothing; one shared instance.
const std::shared_ptr<const Normalizer>& GetNoopNormalizer();

// Runs a server-side apply of `object` as `manager` in dry-run mode and returns the JSON text
// of the object as the cluster would store it.
class ServerSideDryRunner {
 public:
  virtual ~ServerSideDryRunner() = default;
  virtual errors::Result<std::string> Run(const context::Context& ctx, const nlohmann::json& object,
                                          const std::string& manager) const = 0;
};

// Applies one object to the cluster and returns the command's output text (for a server-side
// dry run, the object as the cluster would store it).
class KubeApplier {
 public:
  virtual ~KubeApplier() = default;
  virtual errors::Result<std::string> ApplyResource(const context::Context& ctx,
                                                    const nlohmann::json& object,
                                                    kube::DryRunMode dry_run, bool force,
                                                    bool validate, bool server_side,
                                                    const std::string& manager) const = 0;
};

// The dry runner over an applier: server dry run, no force, no validation, server-side apply.
class K8sServerSideDryRunner : public ServerSideDryRunner {
 public:
  explicit K8sServerSideDryRunner(std::shared_ptr<const KubeApplier> applier)
      : dryrun_applier_(std::move(applier)) {}
  errors::Result<std::string> Run(const context::Context& ctx, const nlohmann::json& object,
                                  const std::string& manager) const override;

 private:
  std::shared_ptr<const KubeApplier> dryrun_applier_;
};

std::shared_ptr<const ServerSideDryRunner> NewK8sServerSideDryRunner(
    std::shared_ptr<const KubeApplier> applier);

struct Options {
  // Aggregated RBAC roles' rules are not compared.
  bool ignore_aggregated_roles = false;
  // Custom normalisation after the built-in one; never null after ApplyOptions.
  std::shared_ptr<const Normalizer> normalizer;
  // The custom normaliser is not run.
  bool skip_full_normalize = false;
  // Where the diff logs; null means the default logger. Detail ("verbosity 1") goes at debug
  // level.
  log::Logger* log = nullptr;
  // Use the structured-merge diff.
  bool structured_merge_diff = false;
  // Typed schemas for the structured-merge and server-side diffs (the cluster's models).
  std::shared_ptr<const kube::GVKParser> gvk_parser;
  // Field manager of the structured-merge and server-side diffs.
  std::string manager;
  // Use the server-side diff.
  bool server_side_diff = false;
  std::shared_ptr<const ServerSideDryRunner> server_side_dry_runner;
  // The server-side diff keeps only the manager's own fields of the dry-run answer.
  bool ignore_mutation_webhook = true;
};

using Option = std::function<void(Options&)>;

// The defaults, then each option in order.
Options ApplyOptions(const std::vector<Option>& options);

Option IgnoreAggregatedRoles(bool ignore);
Option WithNormalizer(std::shared_ptr<const Normalizer> normalizer);
Option WithSkipFullNormalize(bool skip);
Option WithLogr(log::Logger* logger);
Option WithStructuredMergeDiff(bool enabled);
Option WithGVKParser(std::shared_ptr<const kube::GVKParser> parser);
Option WithManager(std::string manager);
Option WithServerSideDiff(bool enabled);
Option WithServerSideDryRunner(std::shared_ptr<const ServerSideDryRunner> runner);
Option WithIgnoreMutationWebhook(bool enabled);

}  // namespace vuvedu::engine::diff
