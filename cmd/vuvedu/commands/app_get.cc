/*
 * Implements the command that fetches one application and prints it as a table, a tree, JSON or
 * YAML. The fetch runs on its own thread, so that a time-out or a server that has stopped
 * answering can end a wait for a refresh; after a time-out the application is asked for once more
 * without refresh. The command then reads the project, whose sync windows appear in the summary,
 * and prints in the chosen format. The time limit covers only the fetch, so the later calls need a
 * context that it has not cancelled.
 */
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "cmd/vuvedu/commands/app.h"
#include "cmd/vuvedu/commands/app_details.h"
#include "cmd/vuvedu/commands/app_reach.h"
#include "cmd/vuvedu/commands/app_source.h"
#include "cmd/vuvedu/commands/app_wait.h"
#include "cmd/vuvedu/commands/headless/headless.h"
#include "pkg/apiclient/application/application.h"
#include "pkg/apiclient/project/project.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/context/channel.h"
#include "util/process/exit.h"
#include "util/vorn/names.h"

namespace vuvedu::commands {
namespace {

namespace appsvc = ::vuvedu::apiclient::application;
namespace projsvc = ::vuvedu::apiclient::project;

// Filled in when the flags are parsed and read when the command runs. A timeout of 0 means no
// limit, and a source_position of -1 means that no position was given.
struct GetFlags {
  std::string output;
  unsigned timeout = 0;
  bool show_operation = false;
  bool show_params = false;
  bool refresh = false;
  bool hard_refresh = false;
  std::string app_namespace;
  int source_position = -1;
  std::string source_name;
};

// Fetches the application on a task of its own; when `ctx` ends first, fetches it again
// without refresh on a fresh context. The first task's call ends with the cancelled context
// and is joined before returning.
// `retry_limit` bounds the second fetch (none when zero): a server too slow for the first must
// not hold the command forever on the second. While a refresh is waited for, ReachCheck says
// so when nothing answers any more, and without a time-out gives up in the end: that error is
// the answer then, with no second fetch.
errors::Result<v1alpha1::Application> FetchApplication(
    const context::Context& ctx, const std::shared_ptr<apiclient::Client>& client,
    const apiclient::ServiceClient& apps, const appsvc::ApplicationQuery& query,
    std::chrono::seconds retry_limit) {
  // A child context, so that the reachability check can end the wait without cancelling the
  // caller's ctx. The test of ctx.Done() further down relies on that difference.
  auto [wait_ctx, stop_waiting] = context::WithCancel(ctx);
  // Guards gave_up, which the callback of the check writes while this function may be reading it.
  std::mutex gave_up_mu;
  std::optional<errors::Error> gave_up;
  std::optional<ReachCheck> reach;
  if (query.refresh) {
    reach.emplace(
        ReachCheck::Options{.client = client,
                            .name = query.name,
                            .namespace_ = query.app_namespace,
                            .waiting_for = "to be refreshed",
                            .timeout = retry_limit,
                            .give_up = [&, stop = stop_waiting](const errors::Error& why) {
                              {
                                // The reason is stored before the wait is stopped, so whoever is
                                // woken by the cancellation already finds it.
                                std::lock_guard lock(gave_up_mu);
                                gave_up = why;
                              }
                              stop();
                            }});
  }
  // With a time-out the command bounds the wait itself. A deadline on the call, after the
  // time-out that cancels it first, tells an in-process server so: its own bound is for waits
  // without one.
  context::Context call_ctx = wait_ctx;
  // Does nothing unless a deadline is set, so the paths below can call it without asking.
  context::CancelFunc end_call = [] {};
  std::optional<context::Time> call_deadline;
  if (retry_limit.count() > 0) {
    // With a limit of 10 seconds the caller's timer cancels at 10, and this deadline lies
    // kReachCheckLimit after that, so it normally never fires first.
    call_deadline = context::Clock::now() + retry_limit + kReachCheckLimit;
    std::tie(call_ctx, end_call) = context::WithDeadline(wait_ctx, *call_deadline);
  }
  // Room for one result lets the task deliver even when nobody receives any more; otherwise the
  // joins below could wait forever.
  auto results = std::make_shared<context::Channel<errors::Result<v1alpha1::Application>>>(1);
  // The task holds apps by reference, so every path must join it before returning. It shares
  // ownership of the channel and has its own copies of the context and the query.
  std::thread task([&apps, call_ctx, query, results] {
    results->Send(apps.Call(call_ctx, appsvc::kGet, query));
  });
  // Comes back empty when wait_ctx ends before the result arrives.
  auto first = results->Recv(wait_ctx);
  // The check is ended before its verdict is read, as its callback refers to locals of this
  // function.
  reach.reset();
  {
    std::lock_guard lock(gave_up_mu);
    // A verdict from the check wins over whatever the call delivered. The callback cancels
    // wait_ctx, from which the context of the call derives, so the join does not wait for a silent
    // server.
    if (gave_up) {
      task.join();
      stop_waiting();
      end_call();
      return std::unexpected(*gave_up);
    }
  }
  stop_waiting();
  end_call();
  // The call that the time-out cancelled may deliver its failure before the cancellation is
  // seen here; that, too, means asking again without refresh, as does the end of its own
  // deadline.
  const bool timed_out = ctx.Done() || (call_deadline && context::Clock::now() >= *call_deadline);
  // A success is returned even if the time ran out meanwhile, and a failure only if it did not. A
  // failure after the time-out, or no result at all, leads to the second fetch.
  if (first && (first->has_value() || !timed_out)) {
    task.join();
    return std::move(*first);
  }
  // The caller's context may already be cancelled, and anything derived from it would fail at
  // once, so the second fetch starts from a fresh one.
  context::Context retry_ctx = context::Background();
  context::CancelFunc cancel = [] {};
  if (retry_limit.count() > 0) {
    std::tie(retry_ctx, cancel) = context::WithTimeout(context::Background(), retry_limit);
  }
  // Only the name and the namespace are carried over; leaving out refresh lets the server answer
  // with what it has.
  auto retry =
      apps.Call(retry_ctx, appsvc::kGet,
                appsvc::ApplicationQuery{.name = query.name, .app_namespace = query.app_namespace});
  cancel();
  task.join();
  return retry;
}

// The part shared by the wide and the tree output. Conditions are printed whenever there are some,
// the operation only if it was asked for and exists, and the parameters only on request.
void PrintHeader(const context::Context& ctx, const apiclient::Client& client,
                 v1alpha1::Application& app, const v1alpha1::SyncWindows& windows,
                 const GetFlags& f, int source_position) {
  std::ostream& out = std::cout;
  std::string url = GetAppURL(ctx, client, app.metadata.name);
  PrintAppSummaryTable(app, url, windows, out);
  if (!app.status.conditions.empty()) {
    out << "\n";
    tabwriter::Writer w(out, 0, 0, 2, ' ', 0);
    PrintAppConditions(w, app);
    // The writer holds back its text to align the columns, so it must be flushed before anything
    // else goes to the same stream.
    w.Flush();
    out << "\n";
  }
  if (f.show_operation && app.status.operation_state) {
    out << "\n";
    PrintOperationResult(app.status.operation_state, out);
  }
  if (f.show_params) PrintParams(app, source_position, out);
}

}  // namespace

// Builds the command. The flags live in a shared object because the run function uses them long
// after this function has returned.
std::unique_ptr<pcli::Command> NewApplicationGetCommand(ClientOptionsPtr opts) {
  auto f = std::make_shared<GetFlags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "get APPNAME";
  cmd->short_description = "Get application details";
  cmd->example = cli::Examples(R"(
  # Get basic details about the application "my-app" in wide format
  vuvedu app get my-app -o wide

  # Get detailed information about the application "my-app" in YAML format
  vuvedu app get my-app -o yaml

  # Get details of the application "my-app" in JSON format
  vuvedu app get my-app -o json

  # Get application details and include information about the current operation
  vuvedu app get my-app --show-operation

  # Show application parameters and overrides
  vuvedu app get my-app --show-params

  # Show application parameters and overrides for a source at position 1 under spec.sources of app my-app
  vuvedu app get my-app --show-params --source-position 1

  # Show application parameters and overrides for a source named "test"
  vuvedu app get my-app --show-params --source-name test

  # Refresh application data when retrieving
  vuvedu app get my-app --refresh

  # Perform a hard refresh, including refreshing application data and target manifests cache
  vuvedu app get my-app --hard-refresh

  # Get application details and display them in a tree format
  vuvedu app get my-app --output tree

  # Get application details and display them in a detailed tree format
  vuvedu app get my-app --output tree=detailed)");
  auto& fl = cmd->Flags();
  fl.StringVarP(&f->output, "output", "o", "wide", "Output format. One of: json|yaml|wide|tree");
  fl.UintVar(&f->timeout, "timeout", 0, "Time out after this many seconds");
  fl.BoolVar(&f->show_operation, "show-operation", false, "Show application operation");
  fl.BoolVar(&f->show_params, "show-params", false, "Show application parameters and overrides");
  fl.BoolVar(&f->refresh, "refresh", false, "Refresh application data when retrieving");
  fl.BoolVar(&f->hard_refresh, "hard-refresh", false,
             "Refresh application data as well as target manifests cache");
  fl.StringVarP(&f->app_namespace, "app-namespace", "N", "", "Only get application from namespace");
  fl.IntVar(&f->source_position, "source-position", -1,
            "Position of the source from the list of sources of the app. Counting starts at 1.");
  fl.StringVar(&f->source_name, "source-name", "",
               "Name of the source from the list of sources of the app.");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    auto [fetch_ctx, cancel] = context::WithCancel(c.Context());
    // Cancels the fetch context on every return from the run function, which also releases what
    // hangs on it.
    struct CancelOnReturn {
      context::CancelFunc cancel;
      ~CancelOnReturn() { cancel(); }
    } cancel_on_return{cancel};
    if (args.empty()) {
      c.Help();
      process::Exit(1);
    }
    auto client = headless::NewClientOrDie(*opts, c);
    auto apps = client->NewApplicationClientOrDie();
    auto [name, ns] = vorn::ParseFromQualifiedName(args[0], f->app_namespace);

    // Exists only when a limit was given. When it fires it cancels fetch_ctx, which makes
    // FetchApplication ask again without refresh rather than fail.
    std::optional<OneShotTimer> timer;
    if (f->timeout > 0) {
      timer.emplace(std::chrono::seconds(f->timeout), [ctx = fetch_ctx, cancel = cancel] {
        if (auto err = ctx.Err()) {
          std::cout << "Timeout function: context already cancelled: " << err->message() << "\n";
        } else {
          std::cout << "Timeout function: cancelling context manually\n";
          cancel();
        }
        std::cout.flush();
      });
    }
    // The same limit is passed on to bound the second fetch, so with --timeout 5 a slow server can
    // hold the command for about 10 seconds in all.
    auto fetched = FetchApplication(
        fetch_ctx, client, apps,
        appsvc::ApplicationQuery{.name = name,
                                 .refresh = GetRefreshType(f->refresh, f->hard_refresh),
                                 .app_namespace = ns},
        std::chrono::seconds(f->timeout));
    // The time limit covers the fetch alone: the calls that follow must not be cut short.
    timer.reset();
    cli::CheckError(fetched);
    v1alpha1::Application app = std::move(*fetched);
    // When the timer fired but the second fetch succeeded, fetch_ctx is already cancelled and the
    // project call would fail on it.
    context::Context ctx = fetch_ctx.Done() ? context::Background() : fetch_ctx;

    // The position matters only for printing parameters, so it is checked only when those were
    // asked for.
    int source_position = ResolveSourcePosition(app, f->source_name, f->source_position);
    if (f->show_params) CheckSourcePosition(app, source_position);

    auto project_client = headless::NewClientOrDie(*opts, c);
    auto projects = project_client->NewProjectClientOrDie();
    auto project = projects.Call(ctx, projsvc::kGet, projsvc::ProjectQuery{.name = app.spec.project});
    cli::CheckError(project);
    v1alpha1::SyncWindows windows = v1alpha1::Matches(project->spec.sync_windows, app);

    const std::string& output = f->output;
    if (output.empty() || output == "wide") {
      PrintHeader(ctx, *client, app, windows, *f, source_position);
      if (!app.status.resources.empty()) {
        std::cout << "\n";
        tabwriter::Writer w(std::cout, 0, 0, 2, ' ', 0);
        PrintAppResources(w, app);
        w.Flush();
      }
    } else if (output == "json" || output == "yaml") {
      // An ordered JSON value keeps the fields in the order ToJSON wrote them; the plain type
      // would sort them by name.
      cli::CheckError(cli::PrintResource(
          nlohmann::ordered_json::parse(codec::ToJSON(app)), output));
    } else if (output == "tree" || output == "tree=detailed") {
      PrintHeader(ctx, *client, app, windows, *f, source_position);
      // The tree needs a further request for the resources and their states; when it has no nodes,
      // the header alone is printed.
      auto pc = ResourceParentChild(ctx, *client, name, ns);
      if (!pc.tree.nodes.empty()) {
        std::cout << "\n";
        if (output == "tree") {
          PrintTreeView(pc.tree, pc.states, std::cout);
        } else {
          PrintTreeViewDetailed(pc.tree, pc.states, std::cout);
        }
      }
    } else {
      cli::CheckError(gofmt::Errorf("unknown output format: %s", output));
    }
    std::cout.flush();
    return {};
  };
  return cmd;
}

}  // namespace vuvedu::commands
