// `admin app`: applications without an API server.
//
//   vuvedu admin app generate-spec guestbook --repo https://git.example.com/repo.git
//       --path guestbook --dest-namespace default --dest-server https://kubernetes.default.svc
//   vuvedu admin app get-reconcile-results before.yaml            # from the stored status
//   vuvedu admin app get-reconcile-results after.yaml --refresh   # compared in this process
//   vuvedu admin app diff-reconcile-results before.yaml after.yaml
//
// A refresh runs the reconciliation core in the command's process: the application and
// project informers, the live state cache over each destination cluster, and a comparison of
// every application (with all its sources) against the manifests of the cluster's repository
// server, reached through a port forward opened with the command's own connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/apiclient/client_options.h"
#include "pkg/apis/application/v1alpha1/application.h"
#include "platform/cli/command.h"

namespace vuvedu::commands::admin {

namespace pcli = ::vuvedu::platform::cli;

// One application of a reconcile report.
struct appReconcileResult {
  std::string name;
  std::string health;
  std::optional<application::v1alpha1::SyncStatus> sync;
  std::vector<application::v1alpha1::ApplicationCondition> conditions;
};

// `app` with generate-spec, get-reconcile-results and diff-reconcile-results; alone it prints
// its help (status 0).
std::unique_ptr<pcli::Command> NewAppCommand(std::shared_ptr<apiclient::ClientOptions> opts);
std::unique_ptr<pcli::Command> NewGenAppSpecCommand();
std::unique_ptr<pcli::Command> NewReconcileCommand(std::shared_ptr<apiclient::ClientOptions> opts);
std::unique_ptr<pcli::Command> NewDiffReconcileResults();

// The report's text: "json" is one line of compact JSON (keys applications, then name, health,
// sync, conditions; no application gives null, as do an absent sync and no conditions), "yaml"
// the YAML of that JSON. Other formats: "format %s is not supported".
errors::Result<std::string> reconcileReportText(const std::vector<appReconcileResult>& results,
                                                std::string_view format);

}  // namespace vuvedu::commands::admin
