/*
 * Deletes applications named on the command line or matched by a label selector. The handler
 * settles the list of names first, then takes them one at a time: confirm, send the delete
 * request, wait if asked, report. Names found by the selector replace the arguments instead of
 * adding to them. The flag values live in one shared struct, written by the flag parser and read
 * when the handler runs. An answer of "all" carries over to the names that follow.
 */
#include <cstdlib>
#include <iostream>

#include "cmd/vuvedu/commands/app.h"
#include "cmd/vuvedu/commands/headless/headless.h"
#include "pkg/apiclient/application/application.h"
#include "platform/term/term.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/cli/prompt.h"
#include "util/gofmt/gofmt.h"
#include "util/process/exit.h"
#include "util/vorn/names.h"

namespace vuvedu::commands {
namespace {

namespace appsvc = ::vuvedu::apiclient::application;

// How often the wait for a deletion checks that the application still exists, so that one
// already gone before the watch started does not keep the command waiting.
constexpr std::chrono::seconds kDeletePollInterval{2};

// Targets of the flag bindings; a field holds its default until the parser writes it, so the
// handler asks `Changed` where it must tell a given value from a default one.
struct DeleteFlags {
  bool cascade = true;
  std::string propagation_policy;
  bool no_prompt = false;
  std::string selector;
  bool wait = false;
  std::string app_namespace;
};

// An empty selector gives an empty list, which the caller reads as "use the arguments". A selector
// that matches nothing is an error instead, so it can't fall through to the arguments.
errors::Result<std::vector<std::string>> GetAppNamesBySelector(const context::Context& ctx,
                                                               const apiclient::ServiceClient& apps,
                                                               const std::string& selector) {
  std::vector<std::string> names;
  if (selector.empty()) return names;
  auto list = apps.Call(ctx, appsvc::kList, appsvc::ApplicationQuery{.selector = selector});
  if (!list) return std::unexpected(list.error());
  // Qualified names are kept because the handler splits each entry into name and namespace again.
  for (const auto& app : list->items) names.push_back(app.QualifiedName());
  if (names.empty()) return std::unexpected(gofmt::Errorf("no apps match selector %v", selector));
  return names;
}

// The server answers a read of a missing application that names no project as it answers a
// forbidden one (PermissionDenied); right after the caller deleted it, that means it is gone.
bool IsGone(const context::Context& ctx, const apiclient::ServiceClient& apps,
            const std::string& name, const std::string& ns) {
  auto app =
      apps.Call(ctx, appsvc::kGet, appsvc::ApplicationQuery{.name = name, .app_namespace = ns});
  if (app) return false;
  const auto code = errors::CodeOf(app.error());
  // Other errors count as "still there": a failed lookup must not be reported as a finished
  // deletion.
  return code == errors::Code::kNotFound || code == errors::Code::kPermissionDenied;
}

// Returns once the application is gone: a DELETED event arrives, the watch ends, or a lookup
// finds it no longer exists (it may have gone before the watch began).
void WaitForDeletion(const context::Context& ctx, apiclient::Client& client,
                     const apiclient::ServiceClient& apps, const std::string& name,
                     const std::string& ns) {
  // A child context lets `cancel` end this watch while the caller's context stays usable for the
  // next application.
  auto [watch_ctx, cancel] = context::WithCancel(ctx);
  std::string qualified = ns.empty() ? name : ns + "/" + name;
  auto events = client.WatchApplicationWithRetry(watch_ctx, qualified, "");
  // The lookup runs before the first receive and again after each event or poll timeout, so a
  // deletion that the watch missed is still noticed.
  while (!IsGone(watch_ctx, apps, name, ns)) {
    // The timeout covers this one receive. When it runs out, `Recv` comes back without an event
    // and the loop does another lookup, while the watch itself stays open.
    auto poll_ctx = context::WithTimeout(watch_ctx, kDeletePollInterval);
    auto event = events->Recv(poll_ctx.first);
    poll_ctx.second();
    if (event) {
      if (event->type == "DELETED") break;
      continue;
    }
    // No event means either that the poll time ran out, which continues the loop, or that the
    // watch is over, which ends it.
    if (watch_ctx.Err() || events->Closed()) break;
  }
  cancel();
  // The watch also ends when the in-process server stopped for good: that is no deletion.
  if (auto stopped = client.ServerStopped()) cli::CheckError(*stopped);
}

}  // namespace

std::unique_ptr<pcli::Command> NewApplicationDeleteCommand(ClientOptionsPtr opts) {
  // The flag bindings below hold raw pointers into this struct; the copy captured by the handler
  // keeps it alive after this function returns.
  auto f = std::make_shared<DeleteFlags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "delete APPNAME";
  cmd->short_description = "Delete an application";
  cmd->example = cli::Examples(R"(
  # Delete an app
  vuvedu app delete my-app

  # Delete multiple apps
  vuvedu app delete my-app other-app

  # Delete apps by label
  vuvedu app delete -l app.kubernetes.io/instance=my-app
  vuvedu app delete -l app.kubernetes.io/instance!=my-app
  vuvedu app delete -l app.kubernetes.io/instance
  vuvedu app delete -l '!app.kubernetes.io/instance'
  vuvedu app delete -l 'app.kubernetes.io/instance notin (my-app,other-app)')");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    auto ctx = c.Context();
    if (args.empty() && f->selector.empty()) {
      c.Help();
      process::Exit(1);
    }
    auto client = headless::NewClientOrDie(*opts, c);
    auto apps = client->NewApplicationClientOrDie();
    const bool is_terminal = term::IsTerminal(term::kStdout);
    auto selected = GetAppNamesBySelector(ctx, apps, f->selector);
    cli::CheckError(selected);
    // With arguments {a} and a selector matching {b, c}, the list is {b, c} and a is left alone.
    std::vector<std::string> names = selected->empty() ? args : *selected;
    // Prompting needs a cascading delete, a terminal on stdout and no --yes; if one of these is
    // missing, it is off.
    auto prompt = cli::NewPrompt(f->cascade && is_terminal && !f->no_prompt);
    const bool cascade_given = c.Flags().Changed("cascade");
    const bool policy_given = c.Flags().Changed("propagation-policy");
    bool all = false;
    for (const auto& entry : names) {
      auto [name, ns] = vorn::ParseFromQualifiedName(entry, f->app_namespace);
      appsvc::ApplicationDeleteRequest request{.name = name, .app_namespace = ns};
      // Only values the user gave are put in the request, so an untouched flag stays
      // distinguishable from one set to its default.
      if (cascade_given) request.cascade = f->cascade;
      if (policy_given) request.propagation_policy = f->propagation_policy;
      // Once `all` is true it stays so: answering "a" at the second of three names also confirms
      // the third without asking.
      bool confirmed = all;
      if (!all) {
        std::tie(confirmed, all) = prompt.ConfirmBaseOnCount(
            "Are you sure you want to delete '" + entry + "' and all its resources? [y/n] ",
            "Are you sure you want to delete '" + entry +
                "' and all its resources? [y/n/a] where 'a' is to delete all specified apps and "
                "their resources without prompting ",
            static_cast<int>(names.size()));
      }
      // A refusal skips this name only; the loop goes on to the next one.
      if (!confirmed) {
        std::cout << "The command to delete '" << entry << "' was cancelled.\n";
        continue;
      }
      cli::CheckError(apps.Call(ctx, appsvc::kDelete, request));
      // The wait sits inside the loop, so with --wait the next request is sent only after this
      // wait has returned.
      if (f->wait) WaitForDeletion(ctx, *client, apps, name, ns);
      std::cout << gofmt::Sprintf("application '%s' deleted\n", entry);
      std::cout.flush();
    }
    return {};
  };
  auto& fl = cmd->Flags();
  fl.BoolVar(&f->cascade, "cascade", true,
             "Perform a cascaded deletion of all application resources");
  fl.StringVarP(&f->propagation_policy, "propagation-policy", "p", "foreground",
                "Specify propagation policy for deletion of application's resources. One of: "
                "foreground|background");
  fl.BoolVarP(&f->no_prompt, "yes", "y", false,
              "Turn off prompting to confirm cascaded deletion of application resources");
  fl.StringVarP(&f->selector, "selector", "l", "",
                "Delete all apps with matching label. Supports '=', '==', '!=', in, notin, exists "
                "& not exists. Matching apps must satisfy all of the specified label constraints.");
  fl.BoolVar(&f->wait, "wait", false, "Wait until deletion of the application(s) completes");
  fl.StringVarP(&f->app_namespace, "app-namespace", "N", "",
                "Namespace where the application will be deleted from");
  return cmd;
}

}  // namespace vuvedu::commands
