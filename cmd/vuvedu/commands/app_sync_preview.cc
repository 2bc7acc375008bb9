// `app sync --preview-changes`: the differences a sync would apply, shown before it is sent.
#include <cstdlib>
#include <iostream>

#include "cmd/vuvedu/commands/app_diff.h"
#include "cmd/vuvedu/commands/app_sync.h"
#include "cmd/vuvedu/commands/project.h"
#include "pkg/apiclient/project/project.h"
#include "pkg/apiclient/settings/settings.h"
#include "util/cli/fatal.h"
#include "util/cli/prompt.h"
#include "util/gofmt/gofmt.h"
#include "util/process/exit.h"
#include "util/vorn/names.h"

namespace vuvedu::commands {

// Loads the managed resources, then the settings, then the project, and hands all three to
// FindAndPrintDiff, whose result decides what follows. The name is split once, so the resource
// query and the diff address the same application. The dereferences of resources and settings rely
// on CheckError not returning for a failed call.
bool PreviewSync(const context::Context& ctx, pcli::Command& c,
                 const apiclient::ClientOptions& opts, const apiclient::Client& client,
                 const apiclient::ServiceClient& apps,
                 std::optional<apiclient::ServiceClient>& settings_client,
                 const v1alpha1::Application& app, const std::string& qualified,
                 const DiffTargetOpts& local, const SyncPreviewOptions& options) {
  namespace appsvc = ::vuvedu::apiclient::application;
  namespace settingssvc = ::vuvedu::apiclient::settings;
  auto [name, ns] = vorn::ParseFromQualifiedName(qualified, "");
  auto resources = apps.Call(ctx, appsvc::kManagedResources,
                             appsvc::ResourcesQuery{.application_name = name, .app_namespace = ns});
  cli::CheckError(resources);
  // The optional belongs to the caller, so a client opened for one application is reused for the
  // next.
  if (!settings_client) settings_client.emplace(client.NewSettingsClientOrDie());
  auto settings = settings_client->Call(ctx, settingssvc::kGet, settingssvc::SettingsQuery{});
  cli::CheckError(settings);
  std::cout << gofmt::Sprintf(
      "====== Previewing differences between live and desired state of application %s "
      "======\n",
      qualified);
  auto project = GetProject(ctx, c, opts, app.spec.project);
  // The application's own annotation selects the server-side diff; no field of the options does.
  bool server_side = HasAnnotationOption(app, kCompareOptionsAnnotation, "ServerSideDiff=true");
  // A response without a project is diffed against an empty AppProject.
  bool found = FindAndPrintDiff(ctx, app, project.project.value_or(v1alpha1::AppProject{}),
                                *resources, *settings, local, server_side, apps, name, ns,
                                options.concurrency, options.max_batch_kb, options.jq_timeout);
  if (!found) {
    // Nothing to apply here; the applications after this one are still synced.
    std::cout << "====== No Differences found ======\n";
    std::cout.flush();
    return false;
  }
  // With assume_yes the condition stops early, so no prompt is printed and no answer is read.
  if (!options.assume_yes &&
      !cli::AskToProceed(gofmt::Sprintf("Please review changes to application %s shown "
                                        "above. Do you want to continue the sync process? "
                                        "(y/n): ",
                                        qualified))) {
    std::cout.flush();
    // Declining ends the whole run with status 0, so applications after this one are not reached,
    // unlike the return of false above.
    process::Exit(0);
  }
  return true;
}

}  // namespace vuvedu::commands
