// Waiting on an application: the wait conditions, the watch loop shared by `app wait`,
// `app sync` and `app rollback`, and the printer of its result.
//
//   WatchOpts watch = GetWatchOpts({});                  // sync, health and operation
//   auto [app, op, err] = WaitOnApplicationStatus(ctx, client, "team-a/web", 60, watch, {},
//                                                 "wide");
//   if (err) cli::CheckError(*err);
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "cmd/vuvedu/commands/app_resources.h"
#include "pkg/apiclient/apiclient.h"
#include "pkg/apis/application/v1alpha1/types.h"
#include "util/context/context.h"
#include "util/errors/errors.h"

namespace vuvedu::commands {

struct WatchOpts {
  bool sync = false;
  bool health = false;
  bool operation = false;
  bool suspended = false;
  bool degraded = false;
  bool delete_ = false;
  bool hydrated = false;
};

// With no condition asked for: sync, health and operation. Otherwise the flags unchanged.
WatchOpts GetWatchOpts(WatchOpts flags);

// Whether a resource or application with this health and sync status meets the conditions.
bool CheckResourceStatus(const WatchOpts& watch, std::string_view health,
                         std::string_view sync_status, bool operation_pending,
                         bool hydration_finished);

struct WaitConditions {
  bool ready = false;
  bool operation_in_progress = false;
};
// Readiness of the application (or of its selected resources) and whether an operation is
// still in progress (pending, running, or finished but not reconciled since).
WaitConditions CheckAppWaitConditions(const v1alpha1::Application& app, const WatchOpts& watch,
                                      const std::vector<v1alpha1::SyncOperationResource>& selectors);

// Runs `fire` on a thread of its own once `delay` has passed, unless destroyed first. The
// destructor stops it: a timer that has not fired never fires, and a firing in progress
// completes before the destructor returns.
class OneShotTimer {
 public:
  OneShotTimer(std::chrono::seconds delay, std::function<void()> fire);
  ~OneShotTimer();
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

 private:
  std::mutex mu_;
  bool stopped_ = false;
  context::CancelFunc stop_;
  std::thread thread_;
};

// The latest application seen, shared between the wait loop and its timer.
class AppWithLock {
 public:
  void SetApp(v1alpha1::Application app) {
    std::lock_guard lock(mu_);
    app_ = std::move(app);
  }
  v1alpha1::Application GetApp() const {
    std::lock_guard lock(mu_);
    return app_;
  }

 private:
  mutable std::mutex mu_;
  v1alpha1::Application app_;
};

// The resource tree maps of an application (ResourceTree call; failure ends through the shared
// error check).
TreeMaps ParentChildDetails(const context::Context& ctx, const apiclient::ServiceClient& apps,
                            const std::string& name, const std::string& namespace_);

// Tree maps plus the states by Kind/Name of the freshly read application; opens its own
// application connection.
struct ParentChild {
  TreeMaps tree;
  std::map<std::string, ResourceState> states;
};
ParentChild ResourceParentChild(const context::Context& ctx, const apiclient::Client& client,
                                const std::string& name, const std::string& namespace_);

// How the result printer prints: see PrintWaitResult.
struct WaitPrintSettings {
  const apiclient::Client* client = nullptr;
  context::Context ctx;
  std::string name;
  std::string namespace_;
  bool refresh = false;
  bool print_summary = true;
  bool watch_operation = false;
  std::string app_url;
  std::string output;
};
// Prints the outcome of a wait (rereading the application with a normal refresh when
// `refresh`): summary and operation, then the resources as a table, JSON, YAML or tree. An
// unknown output ends through the shared error check. Returns the application printed.
v1alpha1::Application PrintWaitResult(v1alpha1::Application app, const WaitPrintSettings& s);

struct WaitResult {
  std::optional<v1alpha1::Application> app;
  std::optional<v1alpha1::OperationState> operation_state;
  std::optional<errors::Error> error;
};
// Follows the application until the conditions hold, it is deleted (with `delete_` watched),
// a watched health turns Degraded, or `timeout_seconds` (0: none) pass. Failed reads end
// through the shared error check.
WaitResult WaitOnApplicationStatus(const context::Context& ctx,
                                   const std::shared_ptr<apiclient::Client>& client,
                                   const std::string& qualified_name, unsigned timeout_seconds,
                                   const WatchOpts& watch,
                                   const std::vector<v1alpha1::SyncOperationResource>& selectors,
                                   const std::string& output);

// The final check of a command that started an operation and waited for it (`app sync`, `app
// rollback`): a wait that saw no operation result ends the program with status 1 and
// "Operation has completed without a result", and one whose operation did not succeed with
// "Operation has completed with phase: %s".
void CheckOperationSucceeded(const WaitResult& result);

}  // namespace vuvedu::commands
