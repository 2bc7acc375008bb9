/*
 * Waits until applications reach the requested state and prints the progress and the final result.
 * For each application the wait reads it once, returns if it is already ready, and otherwise
 * follows a watch, checking the conditions and printing changed resource rows at each event. A
 * timer and a reach check can end that loop from outside: both cancel the loop context, after
 * first storing what the loop needs to explain the end. The newest application is therefore kept
 * in a locked holder, and the code after the loop tests the possible reasons in a fixed order.
 */
#include "cmd/vuvedu/commands/app_wait.h"

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "cmd/vuvedu/commands/app.h"
#include "cmd/vuvedu/commands/app_details.h"
#include "cmd/vuvedu/commands/app_reach.h"
#include "cmd/vuvedu/commands/headless/headless.h"
#include "pkg/apiclient/application/application.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/gofmt/gofmt.h"
#include "util/log/log.h"
#include "util/process/exit.h"
#include "util/vorn/names.h"

namespace vuvedu::commands {
namespace {

namespace appsvc = ::vuvedu::apiclient::application;

// The header and the rows share this format, so both have the same nine columns. The row printer
// takes items 0 to 8, so a new column has to be added to the format, the header and the row
// together.
constexpr std::string_view kProgressRow = "%s\t%5s\t%10s\t%10s\t%20s\t%8s\t%7s\t%10s\t%s\n";

// Being in phase Hydrated is not enough: the last success must also belong to the same hydrator
// settings and the same dry commit as the current operation. If either record is absent the answer
// is false.
bool HydrationFinished(const v1alpha1::Application& app) {
  const auto& h = app.status.source_hydrator;
  if (!h.current_operation || !h.last_successful_operation) return false;
  return h.current_operation->phase == "Hydrated" &&
         h.current_operation->source_hydrator == h.last_successful_operation->source_hydrator &&
         h.current_operation->dry_sha == h.last_successful_operation->dry_sha;
}

// JSON and YAML output must stay a single parsable document, so summary, progress and time-out
// lines are held back for them.
bool SummaryOn(std::string_view output) { return output != "json" && output != "yaml"; }

void PrintProgressRow(tabwriter::Writer& w, const ResourceState& row) {
  auto items = row.FormatItems();
  w.Printf(kProgressRow, items[0], items[1], items[2], items[3], items[4], items[5], items[6],
           items[7], items[8]);
}

// Ends the command on a failed read, so callers always get a value and need no check of their own.
v1alpha1::Application GetAppOrDie(const context::Context& ctx,
                                  const apiclient::ServiceClient& apps, const std::string& name,
                                  const std::string& ns,
                                  std::optional<std::string> refresh = std::nullopt) {
  auto app = apps.Call(ctx, appsvc::kGet,
                       appsvc::ApplicationQuery{.name = name, .refresh = std::move(refresh),
                                                .app_namespace = ns});
  cli::CheckError(app);
  return std::move(*app);
}

}  // namespace

// Runs fire once on its own thread after the delay, unless the timer is destroyed first. The
// callback must not destroy the timer, because it runs while holding the lock that the destructor
// takes.
OneShotTimer::OneShotTimer(std::chrono::seconds delay, std::function<void()> fire) {
  auto [stop_ctx, stop] = context::WithCancel(context::Background());
  stop_ = std::move(stop);
  thread_ = std::thread([this, delay, stop_ctx, fire = std::move(fire)] {
    // A false result means the wait was cut short by stop_, so the thread leaves without firing.
    if (!stop_ctx.WaitFor(delay)) return;
    std::lock_guard lock(mu_);
    // The delay can run out at the moment the destructor starts; testing the flag under the lock
    // makes sure that fire does not begin once stopped_ is set.
    if (!stopped_) fire();
  });
}

// If fire is already running, taking the lock waits for it to finish. The flag is set before the
// context is cancelled, and the join comes last, so nothing the callback refers to can go away
// while it is still in use.
OneShotTimer::~OneShotTimer() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stop_();
  thread_.join();
}

// With no condition flag the wait covers sync, health and operation. A single flag switches that
// default off: --health alone does not wait for sync or for a running operation.
WatchOpts GetWatchOpts(WatchOpts f) {
  if (!f.sync && !f.health && !f.operation && !f.suspended && !f.degraded && !f.delete_ &&
      !f.hydrated) {
    return WatchOpts{.sync = true, .health = true, .operation = true};
  }
  return f;
}

// The three health conditions are alternatives, while everything else must hold as well. Example:
// with health and suspended requested, a Suspended but synced resource passes; if sync is
// requested too and the status is OutOfSync, it fails.
bool CheckResourceStatus(const WatchOpts& watch, std::string_view health,
                         std::string_view sync_status, bool operation_pending,
                         bool hydration_finished) {
  // No state of an existing application satisfies a wait for deletion; only the DELETED event in
  // the watch loop ends it.
  if (watch.delete_) return false;
  bool health_ok = true;
  if (watch.suspended || watch.health || watch.degraded) {
    health_ok = (watch.health && health == v1alpha1::kHealthStatusHealthy) ||
                (watch.suspended && health == v1alpha1::kHealthStatusSuspended) ||
                (watch.degraded && health == v1alpha1::kHealthStatusDegraded);
  }
  bool sync_ok = !watch.sync || sync_status == v1alpha1::kSyncStatusCodeSynced;
  bool operation_ok = !watch.operation || !operation_pending;
  bool hydrated_ok = !watch.hydrated || hydration_finished;
  return health_ok && sync_ok && operation_ok && hydrated_ok;
}

// Answers two separate questions: whether the requested state is reached, and whether an operation
// is still under way. The callers combine them, since the second matters only when operations are
// being waited for.
WaitConditions CheckAppWaitConditions(
    const v1alpha1::Application& app, const WatchOpts& watch,
    const std::vector<v1alpha1::SyncOperationResource>& selectors) {
  WaitConditions out;
  const auto& op = app.status.operation_state;
  if (app.operation) {
    out.operation_in_progress = true;
  } else if (!op) {
    out.operation_in_progress = false;
  } else if (!op->finished_at) {
    out.operation_in_progress = true;
  } else if (op->operation.DryRun()) {
    // A finished dry run needs no later reconciliation and counts as done.
    out.operation_in_progress = false;
  } else {
    // A finished operation still counts as running until the application was reconciled at or
    // after its end, as the status may be older than the result. Finished at 10:00:05 and
    // reconciled at 10:00:03 is still in progress; reconciled at 10:00:05 is done.
    out.operation_in_progress =
        !app.status.reconciled_at || *app.status.reconciled_at < *op->finished_at;
  }
  bool hydrated = HydrationFinished(app);
  // Narrower than operation_in_progress: it looks only at a requested operation and not at one
  // that finished but awaits reconciliation.
  bool pending = app.operation.has_value();
  if (!selectors.empty()) {
    out.ready = true;
    // With selectors every matching row has to meet the conditions, and the overall health and
    // sync of the application are not looked at. If no row matches, ready stays true.
    for (const auto& row : GetResourceStates(app, selectors)) {
      if (!CheckResourceStatus(watch, row.health, row.status, pending, hydrated)) {
        out.ready = false;
        break;
      }
    }
  } else {
    out.ready = CheckResourceStatus(watch, app.status.health.status, app.status.sync.status,
                                    pending, hydrated);
  }
  return out;
}

TreeMaps ParentChildDetails(const context::Context& ctx, const apiclient::ServiceClient& apps,
                            const std::string& name, const std::string& namespace_) {
  auto tree = apps.Call(ctx, appsvc::kResourceTree,
                        appsvc::ResourcesQuery{.application_name = name, .name = name,
                                               .app_namespace = namespace_});
  cli::CheckError(tree);
  return BuildTreeMaps(*tree);
}

// Uses two reads: the resource tree gives the parent and child links, and the application gives
// the states shown beside them.
ParentChild ResourceParentChild(const context::Context& ctx, const apiclient::Client& client,
                                const std::string& name, const std::string& namespace_) {
  auto apps = client.NewApplicationClientOrDie();
  ParentChild out;
  out.tree = ParentChildDetails(ctx, apps, name, namespace_);
  out.states = StatesByKindName(GetAppOrDie(ctx, apps, name, namespace_));
  return out;
}

// Returns the application it printed, which after a refresh is the newly read one and not the one
// passed in.
v1alpha1::Application PrintWaitResult(v1alpha1::Application app, const WaitPrintSettings& s) {
  if (s.refresh) {
    auto apps = s.client->NewApplicationClientOrDie();
    // The passed application may predate the effects of an operation, so a normal refresh is
    // requested and its answer replaces it.
    app = GetAppOrDie(s.ctx, apps, s.name, s.namespace_, std::string(v1alpha1::kRefreshTypeNormal));
  }
  std::ostream& out = std::cout;
  if (s.print_summary) {
    out << "\n";
    PrintAppSummaryTable(app, s.app_url, {}, out);
    out << "\n";
    if (s.watch_operation) PrintOperationResult(app.status.operation_state, out);
  }
  if (s.output == "wide" || s.output.empty()) {
    if (!app.status.resources.empty()) {
      out << "\n";
      tabwriter::Writer w(out, 0, 0, 2, ' ', 0);
      PrintAppResources(w, app);
      w.Flush();
    }
  } else if (s.output == "json" || s.output == "yaml") {
    cli::CheckError(
        cli::PrintResource(nlohmann::ordered_json::parse(codec::ToJSON(app)),
                           s.output, out));
  } else if (s.output == "tree" || s.output == "tree=detailed") {
    auto pc = ResourceParentChild(s.ctx, *s.client, s.name, s.namespace_);
    if (!pc.tree.nodes.empty()) {
      out << "\n";
      if (s.output == "tree") {
        PrintTreeView(pc.tree, pc.states, out);
      } else {
        PrintTreeViewDetailed(pc.tree, pc.states, out);
      }
    }
  } else {
    // The format is first checked here, so an unknown one is reported after the wait and not
    // before it.
    cli::CheckError(gofmt::Errorf("unknown output format: %s", s.output));
  }
  out.flush();
  return app;
}

// A missing operation state is fatal before the phase is read, which keeps the dereference below
// valid.
void CheckOperationSucceeded(const WaitResult& result) {
  if (!result.operation_state) log::Fatalf("%s", "Operation has completed without a result");
  if (!v1alpha1::OperationPhaseSuccessful(result.operation_state->phase)) {
    log::Fatalf("Operation has completed with phase: %s", result.operation_state->phase);
  }
}

// Success returns the printed application, deletion returns three empty values, and a failed wait
// returns an error for the caller to handle. Some failures do not come back at all: a failed first
// read, or a failed last read in the timer, ends the command directly. The name may carry its
// namespace, as in "vorn/guestbook". A time-out of 0 sets no timer, so only the state, the reach
// check or the end of the watch finishes the wait.
WaitResult WaitOnApplicationStatus(const context::Context& ctx,
                                   const std::shared_ptr<apiclient::Client>& client,
                                   const std::string& qualified_name, unsigned timeout_seconds,
                                   const WatchOpts& watch,
                                   const std::vector<v1alpha1::SyncOperationResource>& selectors,
                                   const std::string& output) {
  auto [loop_ctx, cancel] = context::WithCancel(ctx);
  // Cancels the loop context on every way out, so work tied to it is told to stop when this
  // function returns.
  struct CancelOnReturn {
    context::CancelFunc cancel;
    ~CancelOnReturn() { cancel(); }
  } cancel_on_return{cancel};
  AppWithLock latest;
  // Set by the watch loop and cleared by the timer thread, hence atomic. print_result reads it at
  // the moment it is called.
  std::atomic<bool> refresh{false};

  auto [app_name, app_ns] = vorn::ParseFromQualifiedName(qualified_name, "");
  std::string app_url = GetAppURL(loop_ctx, *client, app_name);
  const bool summary = SummaryOn(output);
  std::ostream& out = std::cout;

  auto print_result = [&](v1alpha1::Application app) {
    return PrintWaitResult(std::move(app), WaitPrintSettings{.client = client.get(),
                                                              .ctx = loop_ctx,
                                                              .name = app_name,
                                                              .namespace_ = app_ns,
                                                              .refresh = refresh.load(),
                                                              .print_summary = summary,
                                                              .watch_operation = watch.operation,
                                                              .app_url = app_url,
                                                              .output = output});
  };

  // Declared after the variables its callback refers to, so it is destroyed, and its thread
  // joined, before they are.
  std::optional<OneShotTimer> timer;
  if (timeout_seconds != 0) {
    timer.emplace(std::chrono::seconds(timeout_seconds), [&, loop_ctx = loop_ctx,
                                                          cancel = cancel] {
      if (summary) out << "\nThis is the state of the app after wait timed out:\n";
      // The refresh in PrintWaitResult would use the loop context, which is about to be cancelled,
      // so it is switched off first.
      refresh = false;
      {
        // Bounded: a cluster that stopped answering must not hold the command past its time-out
        // for long.
        auto [read_ctx, end_read] = context::WithTimeout(loop_ctx, kReachCheckLimit);
        auto apps = client->NewApplicationClientOrDie();
        auto read = apps.Call(read_ctx, appsvc::kGet,
                              appsvc::ApplicationQuery{.name = app_name, .app_namespace = app_ns});
        end_read();
        if (!read) {
          cli::CheckError(gofmt::Errorf(
              "timed out (%ds) waiting for app %q match desired state, and %s did not answer the "
              "last read of it: %w",
              timeout_seconds, qualified_name, headless::ServerDescription(*client), read.error()));
        }
        // Must be stored before the cancel below: the cancel ends the watch loop, and the code
        // after the loop prints whatever latest holds.
        latest.SetApp(std::move(*read));
      }
      cancel();
      if (summary) out << "\nThe command timed out waiting for the conditions to be met.\n";
      out.flush();
    });
  }

  // The header stays in this writer until the first Flush in the loop, so an application that is
  // ready at once prints no table.
  tabwriter::Writer w(out, 5, 0, 2, ' ', 0);
  if (summary) {
    w.Printf(kProgressRow, "TIMESTAMP", "GROUP", "KIND", "NAMESPACE", "NAME", "STATUS", "HEALTH",
             "HOOK", "MESSAGE");
  }
  // The last row seen for each resource, used to print only changes and to notice when health
  // turns bad.
  std::map<std::string, ResourceState> previous;

  v1alpha1::Application app;
  {
    auto apps = client->NewApplicationClientOrDie();
    app = GetAppOrDie(loop_ctx, apps, app_name, app_ns);
  }
  latest.SetApp(app);
  std::optional<v1alpha1::OperationState> op_state = app.status.operation_state;

  if (!watch.delete_) {
    auto cond = CheckAppWaitConditions(app, watch, selectors);
    // An operation in progress holds the wait back only if operations are being watched, so --sync
    // alone can return while one is running.
    if (cond.ready && (!cond.operation_in_progress || !watch.operation)) {
      return {print_result(std::move(app)), op_state, std::nullopt};
    }
  }

  // A watch hears nothing from a cluster that stopped answering: say so, and without a
  // time-out of the command's own, give up in the end.
  std::mutex gave_up_mu;
  std::optional<errors::Error> gave_up;
  ReachCheck reach({.client = client,
                    .name = app_name,
                    .namespace_ = app_ns,
                    .waiting_for = "to match the desired state",
                    .timeout = std::chrono::seconds(timeout_seconds),
                    .give_up = [&, cancel = cancel](const errors::Error& why) {
                      {
                        // The reason is recorded before the context is cancelled, so the code
                        // after the loop finds it and does not report a time-out instead.
                        std::lock_guard lock(gave_up_mu);
                        gave_up = why;
                      }
                      cancel();
                    }});
  // The watch starts at the version just read, so a change made between the read and the start of
  // the watch is not lost.
  auto events =
      client->WatchApplicationWithRetry(loop_ctx, qualified_name, app.metadata.resource_version);
  while (auto event = events->Recv(loop_ctx)) {
    latest.SetApp(std::move(event->application));
    app = latest.GetApp();
    op_state = app.status.operation_state;
    // Tested before the conditions, which a wait for deletion cannot meet. There is no application
    // left to print or return.
    if (watch.delete_ && event->type == "DELETED") {
      out << gofmt::Sprintf("Application '%s' deleted\n", app.QualifiedName());
      out.flush();
      return {std::nullopt, std::nullopt, std::nullopt};
    }
    auto cond = CheckAppWaitConditions(app, watch, selectors);
    // Seeing a real operation, as opposed to a dry run, makes the final print ask for fresh state;
    // once set, it stays set until the timer clears it.
    if (app.operation && !app.operation->DryRun()) refresh = true;
    if (cond.ready && (!cond.operation_in_progress || !watch.operation)) {
      return {print_result(std::move(app)), op_state, std::nullopt};
    }
    for (auto& [key, row] : GroupResourceStates(app, selectors)) {
      auto it = previous.find(key);
      if (it == previous.end()) {
        // The row is moved into the map, so from here on it has to be read through the iterator.
        it = previous.emplace(key, std::move(row)).first;
        if (summary) PrintProgressRow(w, it->second);
        continue;
      }
      ResourceState& prev = it->second;
      // Only a change into Degraded from a known other health fails the wait. Progressing to
      // Degraded ends it, while a resource that was Unknown or already Degraded keeps it going,
      // since it may still recover.
      if (watch.health && prev.health != v1alpha1::kHealthStatusUnknown &&
          prev.health != v1alpha1::kHealthStatusDegraded &&
          row.health == v1alpha1::kHealthStatusDegraded) {
        std::string from = prev.health;
        print_result(app);
        return {std::nullopt, op_state,
                gofmt::Errorf(
                    "application '%s' health state has transitioned from %s to %s",
                    qualified_name, from, row.health)};
      }
      // Merge stands first because it has to update the stored row even when no table is printed;
      // swapping the operands would leave old health values behind in JSON and YAML runs.
      if (prev.Merge(row) && summary) PrintProgressRow(w, prev);
    }
    // Flushing after each event shows progress right away instead of at the end of the wait.
    w.Flush();
  }
  {
    std::lock_guard lock(gave_up_mu);
    // Checked first, because giving up also cancels the context and would otherwise look like a
    // time-out.
    if (gave_up) return {std::nullopt, op_state, *gave_up};
  }
  // The watch ends before the time-out only when the in-process server stopped for good.
  if (!loop_ctx.Done()) {
    if (auto stopped = client->ServerStopped()) return {std::nullopt, op_state, *stopped};
  }
  // What remains is the time-out: latest now holds the timer's last read, and refresh is off.
  print_result(latest.GetApp());
  return {std::nullopt, op_state,
          gofmt::Errorf("timed out (%ds) waiting for app %q match desired state",
                                     timeout_seconds, qualified_name)};
}

std::unique_ptr<pcli::Command> NewApplicationWaitCommand(ClientOptionsPtr opts) {
  struct Flags {
    WatchOpts watch;
    std::string selector;
    std::vector<std::string> resources;
    unsigned timeout = 0;
    std::string app_namespace;
    std::string output;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "wait [APPNAME.. | -l selector]";
  cmd->short_description = "Wait for an application to reach a synced and healthy state";
  cmd->example = cli::Examples(R"(
  # Wait for an app
  vuvedu app wait my-app

  # Wait for multiple apps
  vuvedu app wait my-app other-app

  # Wait for apps by resource
  # Resource should be formatted as GROUP:KIND:NAME. If no GROUP is specified then :KIND:NAME.
  vuvedu app wait my-app --resource :Service:my-service
  vuvedu app wait my-app --resource dovivudu.re:Rollout:my-rollout
  vuvedu app wait my-app --resource '!apps:Deployment:my-service'
  vuvedu app wait my-app --resource apps:Deployment:my-service --resource :Service:my-service
  vuvedu app wait my-app --resource '!*:Service:*'
  # Specify namespace if the application has resources with the same name in different namespaces
  vuvedu app wait my-app --resource dovivudu.re:Rollout:my-namespace/my-rollout

  # Wait for apps by label, in this example we waiting for apps that are children of another app (aka app-of-apps)
  vuvedu app wait -l app.kubernetes.io/instance=my-app
  vuvedu app wait -l app.kubernetes.io/instance!=my-app
  vuvedu app wait -l app.kubernetes.io/instance
  vuvedu app wait -l '!app.kubernetes.io/instance'
  vuvedu app wait -l 'app.kubernetes.io/instance notin (my-app,other-app)')");
  auto& fl = cmd->Flags();
  fl.BoolVar(&f->watch.sync, "sync", false, "Wait for sync");
  fl.BoolVar(&f->watch.health, "health", false, "Wait for health");
  fl.BoolVar(&f->watch.suspended, "suspended", false, "Wait for suspended");
  fl.BoolVar(&f->watch.degraded, "degraded", false, "Wait for degraded");
  fl.BoolVar(&f->watch.delete_, "delete", false, "Wait for delete");
  fl.BoolVar(&f->watch.hydrated, "hydrated", false, "Wait for hydration operations");
  fl.StringVarP(&f->selector, "selector", "l", "",
                "Wait for apps by label. Supports '=', '==', '!=', in, notin, exists & not "
                "exists. Matching apps must satisfy all of the specified label constraints.");
  fl.StringArrayVar(&f->resources, "resource", {}, kResourceFlagHelp);
  fl.BoolVar(&f->watch.operation, "operation", false, "Wait for pending operations");
  fl.UintVar(&f->timeout, "timeout", 0, "Time out after this many seconds");
  fl.StringVarP(&f->app_namespace, "app-namespace", "N", "",
                "Only wait for an application  in namespace");
  fl.StringVarP(&f->output, "output", "o", "wide",
                "Output format. One of: json|yaml|wide|tree|tree=detailed");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    if (args.empty() && f->selector.empty()) {
      c.Help();
      process::Exit(1);
    }
    WatchOpts watch = GetWatchOpts(f->watch);
    // Parsed before a client is made, so a malformed resource argument fails without contacting a
    // server.
    auto selectors = ParseSelectedResources(f->resources);
    cli::CheckError(selectors);
    auto client = headless::NewClientOrDie(*opts, c);
    std::vector<std::string> names = args;
    context::Context ctx = c.Context();
    if (!f->selector.empty()) {
      auto apps = client->NewApplicationClientOrDie();
      auto list = apps.Call(ctx, appsvc::kList, appsvc::ApplicationQuery{.selector = f->selector});
      cli::CheckError(list);
      // Matches are added to the names given as arguments, without removing duplicates: an
      // application that is both named and matched is waited for twice.
      for (const auto& a : list->items) names.push_back(a.QualifiedName());
    }
    // Applications are waited for one after another, and the time-out starts anew for each: three
    // names with --timeout 60 can take about 180 seconds.
    for (auto name : names) {
      // The namespace flag fills in only for names without one, so "guestbook" with -N vorn
      // becomes "vorn/guestbook" while "team-a/web" stays as it is.
      if (!f->app_namespace.empty() && name.find('/') == std::string::npos) {
        name = f->app_namespace + "/" + name;
      }
      auto result =
          WaitOnApplicationStatus(ctx, client, name, f->timeout, watch, *selectors, f->output);
      // The first failed wait ends the command, and the names after it are not waited for.
      if (result.error) cli::CheckError(*result.error);
    }
    return {};
  };
  return cmd;
}

}  // namespace vuvedu::commands
