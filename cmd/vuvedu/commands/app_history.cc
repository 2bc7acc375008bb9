// `app history` and `app rollback`: the application's deployments and going back to one.
#include "cmd/vuvedu/commands/app_history.h"

#include <cstdlib>
#include <iostream>

#include "cmd/vuvedu/commands/app.h"
#include "cmd/vuvedu/commands/app_wait.h"
#include "cmd/vuvedu/commands/headless/headless.h"
#include "pkg/apiclient/application/application.h"
#include "util/cli/fatal.h"
#include "util/duration/rfc3339.h"
#include "util/env/env.h"
#include "util/gofmt/gofmt.h"
#include "util/process/exit.h"
#include "util/tabwriter/tabwriter.h"
#include "util/vorn/names.h"

namespace vuvedu::commands {
namespace {

namespace appsvc = ::vuvedu::apiclient::application;

// "target (first 7 of revision)" when the resolved revision is long enough, else the target.
std::string RevisionText(const std::string& target, const std::string& resolved) {
  // Target main with resolved revision 0123456789 gives "main (0123456)". An empty or shorter
  // revision gives just main, which also keeps substr within the text.
  if (resolved.size() >= 7) return gofmt::Sprintf("%s (%s)", target, resolved.substr(0, 7));
  return target;
}

}  // namespace

// Relies on the history being ordered oldest first, with the current deployment last. The entry is
// returned as a copy, so it stays valid after the application is gone.
errors::Result<v1alpha1::RevisionHistory> FindRevisionHistory(const v1alpha1::Application& app,
                                                              int64_t id) {
  const auto& history = app.status.history;
  if (id == -1) {
    // With fewer than two entries there is nothing to go back to, and size() - 2 would wrap
    // around, being unsigned.
    if (history.size() < 2) {
      return std::unexpected(gofmt::Errorf(
          "application '%s' should have at least two successful deployments",
          app.metadata.name));
    }
    // For IDs 3, 4 and 5 this is index 1, the deployment with ID 4.
    return history[history.size() - 2];
  }
  // IDs are compared and not used as indexes, since the history need not start at any particular
  // ID.
  for (const auto& entry : history) {
    if (entry.id == id) return entry;
  }
  return std::unexpected(gofmt::Errorf("application '%s' does not have deployment id '%d' in history",
                                       app.metadata.name, id));
}

void PrintApplicationHistoryIDs(const v1alpha1::RevisionHistories& history, std::ostream& out) {
  for (const auto& entry : history) out << entry.id << "\n";
}

// Works in two passes: first the rows are grouped by repository, then one table is written per
// group. A deployment with sources from two repositories appears in both tables under the same ID.
void PrintApplicationHistoryTable(const v1alpha1::RevisionHistories& history,
                                  std::ostream& out) {
  struct Row {
    int64_t id;
    std::string date;
    std::string revision;
  };
  // The map sorts its keys, so this list remembers the order in which the URLs were first met. It
  // holds each key of rows exactly once.
  std::vector<std::string> urls;
  std::map<std::string, std::vector<Row>> rows;
  // Only the first row of a URL adds it to the list; later rows join the group that is already
  // there.
  auto add = [&](const std::string& url, Row row) {
    auto [it, fresh] = rows.try_emplace(url);
    if (fresh) urls.push_back(url);
    it->second.push_back(std::move(row));
  };
  for (const auto& entry : history) {
    std::string date = duration::FormatGoTime(entry.deployed_at, duration::Zone::kLocal);
    if (!entry.sources.empty()) {
      // Revisions belong to sources by index, which holds only when both lists have the same
      // length. Otherwise an index could run past the end or pair a source with the wrong
      // revision, so the target is shown alone.
      const bool paired = entry.revisions.size() == entry.sources.size();
      for (size_t i = 0; i < entry.sources.size(); ++i) {
        const auto& src = entry.sources[i];
        add(src.repo_url, {entry.id, date,
                           RevisionText(src.target_revision,
                                        paired ? entry.revisions[i] : std::string())});
      }
    } else {
      // A deployment without a list of sources has one source and one revision, and so gives a
      // single row.
      add(entry.source.repo_url,
          {entry.id, date, RevisionText(entry.source.target_revision, entry.revision)});
    }
  }
  tabwriter::Writer w(out, 0, 0, 2, ' ', 0);
  for (size_t i = 0; i < urls.size(); ++i) {
    // Written before every table but the first, so the output neither starts nor ends with an
    // empty line.
    if (i > 0) w.Write("\n");
    w.Printf("SOURCE\t%s\n", urls[i]);
    w.Write("ID\tDATE\tREVISION\n");
    for (const auto& row : rows[urls[i]]) {
      w.Printf("%d\t%s\t%s\n", row.id, row.date, row.revision);
    }
  }
  w.Flush();
}

// Fetches the application once and prints the history stored in its status, so no further request
// is needed.
std::unique_ptr<pcli::Command> NewApplicationHistoryCommand(ClientOptionsPtr opts) {
  struct Flags {
    std::string app_namespace;
    std::string output;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "history APPNAME";
  cmd->short_description = "Show application deployment history";
  cmd->Flags().StringVarP(&f->app_namespace, "app-namespace", "N", "",
                          "Only show application deployment history in namespace");
  cmd->Flags().StringVarP(&f->output, "output", "o", "wide", "Output format. One of: wide|id");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    // Exactly one name is accepted here, whereas rollback also takes an ID.
    if (args.size() != 1) {
      c.Help();
      process::Exit(1);
    }
    auto [name, ns] = vorn::ParseFromQualifiedName(args[0], f->app_namespace);
    auto client = headless::NewClientOrDie(*opts, c);
    auto apps = client->NewApplicationClientOrDie();
    auto app = apps.Call(c.Context(), appsvc::kGet,
                         appsvc::ApplicationQuery{.name = name, .app_namespace = ns});
    cli::CheckError(app);
    // Only the exact value id selects the bare list, which suits scripts; any other value gives
    // the tables.
    if (f->output == "id") {
      PrintApplicationHistoryIDs(app->status.history, std::cout);
    } else {
      PrintApplicationHistoryTable(app->status.history, std::cout);
    }
    return {};
  };
  return cmd;
}

// Reads the application, picks the entry from its history, asks the server to roll back to it and
// then waits for the operation to finish.
std::unique_ptr<pcli::Command> NewApplicationRollbackCommand(ClientOptionsPtr opts) {
  struct Flags {
    bool prune = false;
    unsigned timeout = 0;
    std::string output;
    std::string app_namespace;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "rollback APPNAME [ID]";
  cmd->short_description =
      "Rollback application to a previous deployed version by History ID, omitted will Rollback "
      "to the previous version";
  auto& fl = cmd->Flags();
  fl.BoolVar(&f->prune, "prune", false, "Allow deleting unexpected resources");
  fl.UintVar(&f->timeout, "timeout", 0, "Time out after this many seconds");
  fl.StringVarP(&f->output, "output", "o", "wide",
                "Output format. One of: json|yaml|wide|tree|tree=detailed");
  fl.StringVarP(&f->app_namespace, "app-namespace", "N", "", "Rollback application in namespace");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    if (args.empty()) {
      c.Help();
      process::Exit(1);
    }
    auto [name, ns] = vorn::ParseFromQualifiedName(args[0], f->app_namespace);
    // The value FindRevisionHistory takes as the deployment before the current one, used when no
    // ID was typed.
    int64_t id = -1;
    if (args.size() > 1) {
      // The ID is parsed before any client is made, so a mistyped number is reported without
      // contacting the server.
      auto parsed = env::Atoi(args[1]);
      cli::CheckError(parsed);
      id = *parsed;
    }
    context::Context ctx = c.Context();
    auto client = headless::NewClientOrDie(*opts, c);
    auto apps = client->NewApplicationClientOrDie();
    auto app = apps.Call(ctx, appsvc::kGet,
                         appsvc::ApplicationQuery{.name = name, .app_namespace = ns});
    cli::CheckError(app);
    // Looking the entry up first means that an unknown ID, or a history that is too short, ends
    // the command before a rollback is requested.
    auto entry = FindRevisionHistory(*app, id);
    cli::CheckError(entry);
    // The request carries the ID of the entry found, not the local id, which may still be -1.
    cli::CheckError(apps.Call(ctx, appsvc::kRollback,
                              appsvc::ApplicationRollbackRequest{.name = name,
                                                                 .id = entry->id,
                                                                 .prune = f->prune,
                                                                 .app_namespace = ns}));
    // Waits for the operation alone, not for other conditions such as health. The name is taken
    // from the fetched application, so it includes the namespace the server reported.
    auto result = WaitOnApplicationStatus(ctx, client, app->QualifiedName(), f->timeout,
                                          WatchOpts{.operation = true}, {}, f->output);
    if (result.error) cli::CheckError(*result.error);
    // The wait can end without an error although the operation itself failed, so its outcome is
    // checked separately.
    CheckOperationSucceeded(result);
    return {};
  };
  return cmd;
}

}  // namespace vuvedu::commands
