/*
 * Lists applications and renders them as a table, as bare names, or as JSON or YAML. The command
 * sends the label selector and namespace with the request, then narrows the returned list locally
 * by project, repository, cluster and path, and hands what is left to one printer picked by the
 * output flag. The table printer builds its rows from the application's fields and the two
 * formatting helpers, and the wide form appends source columns to the same rows. Flag values live
 * in a shared struct that the flag parser writes and the run function reads.
 */
#include "cmd/vuvedu/commands/app_list.h"

#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "cmd/vuvedu/commands/app.h"
#include "cmd/vuvedu/commands/app_details.h"
#include "cmd/vuvedu/commands/headless/headless.h"
#include "pkg/apiclient/application/application.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/tabwriter/tabwriter.h"
#include "util/vorn/app.h"

namespace vuvedu::commands {

namespace appsvc = ::vuvedu::apiclient::application;

std::string FormatSyncPolicy(const v1alpha1::Application& app) {
  const auto& policy = app.spec.sync_policy;
  // The order matters: `automated` is dereferenced on the next line only after
  // IsAutomatedSyncEnabled() has returned true. A policy that asks for pruning without enabled
  // automated sync therefore still reads "Manual".
  if (!policy || !policy->IsAutomatedSyncEnabled()) return "Manual";
  return policy->automated->GetPrune() ? "Auto-Prune" : "Auto";
}

std::string FormatConditionsSummary(const v1alpha1::Application& app) {
  std::map<std::string, int> counts;  // byte order of the type names
  // A type seen for the first time starts at zero in the map, so conditions B, A, B count as A=1
  // and B=2 and come out as "A,B(2)".
  for (const auto& c : app.status.conditions) ++counts[c.type];
  if (counts.empty()) return "<none>";
  std::string out;
  for (const auto& [type, n] : counts) {
    if (!out.empty()) out += ",";
    out += n > 1 ? fmt::format("{}({})", type, n) : type;
  }
  return out;
}

void PrintApplicationTable(const std::vector<v1alpha1::Application>& apps, std::string_view output,
                           std::ostream& out) {
  // Exact match only: an empty or different value gives the eight-column table without an error.
  const bool wide = output == "wide";
  tabwriter::Writer w(out, 0, 0, 2, ' ', 0);
  w.Write(wide ? "NAME\tCLUSTER\tNAMESPACE\tPROJECT\tSTATUS\tHEALTH\tSYNCPOLICY\tCONDITIONS\tREPO\t"
                 "PATH\tTARGET\n"
               : "NAME\tCLUSTER\tNAMESPACE\tPROJECT\tSTATUS\tHEALTH\tSYNCPOLICY\tCONDITIONS\n");
  std::string line;
  for (const auto& app : apps) {
    // The cells must stay in the order of the header above, because the writer aligns them purely
    // by position.
    line = app.QualifiedName() + "\t" + GetServer(app) + "\t" + app.spec.destination.namespace_ +
           "\t" + app.spec.GetProject() + "\t" + app.status.sync.status + "\t" +
           app.status.health.status + "\t" + FormatSyncPolicy(app) + "\t" +
           FormatConditionsSummary(app);
    if (wide) {
      v1alpha1::ApplicationSource source = app.spec.GetSource();
      // The row so far ends without a tab, so the added cells begin with one.
      line += "\t" + source.repo_url + "\t" + source.path + "\t" + source.target_revision;
    }
    line += "\n";
    w.Write(line);
  }
  // Column widths depend on the longest cell, so rows are held back until the flush.
  w.Flush();
}

void PrintApplicationNames(const std::vector<v1alpha1::Application>& apps, std::ostream& out) {
  for (const auto& app : apps) out << app.QualifiedName() << "\n";
}

std::unique_ptr<pcli::Command> NewApplicationListCommand(ClientOptionsPtr opts) {
  struct Flags {
    std::string output, selector, repo, app_namespace, cluster, path;
    std::vector<std::string> projects;
  };
  // The flags keep raw pointers into this struct. Capturing the shared pointer in `run` keeps it
  // alive after this function has returned.
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "list";
  cmd->short_description = "List applications";
  cmd->example = cli::Examples(R"(
  # List all apps
  vuvedu app list

  # List apps by label, in this example we listing apps that are children of another app (aka app-of-apps)
  vuvedu app list -l app.kubernetes.io/instance=my-app
  vuvedu app list -l app.kubernetes.io/instance!=my-app
  vuvedu app list -l app.kubernetes.io/instance
  vuvedu app list -l '!app.kubernetes.io/instance'
  vuvedu app list -l 'app.kubernetes.io/instance notin (my-app,other-app)')");
  auto& fl = cmd->Flags();
  // With "wide" as the default, a plain `app list` prints eleven columns; the short table needs an
  // explicit empty value.
  fl.StringVarP(&f->output, "output", "o", "wide", "Output format. One of: wide|name|json|yaml");
  fl.StringVarP(&f->selector, "selector", "l", "",
                "List apps by label. Supports '=', '==', '!=', in, notin, exists & not exists. "
                "Matching apps must satisfy all of the specified label constraints.");
  fl.StringArrayVarP(&f->projects, "project", "p", {}, "Filter by project name");
  fl.StringVarP(&f->repo, "repo", "r", "", "List apps by source repo URL");
  fl.StringVarP(&f->app_namespace, "app-namespace", "N", "", "Only list applications in namespace");
  fl.StringVarP(&f->cluster, "cluster", "c", "", "List apps by cluster name or url");
  fl.StringVarP(&f->path, "path", "P", "", "List apps by path");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args&) -> errors::Status {
    auto client = headless::NewClientOrDie(*opts, c);
    auto conn = client->NewApplicationClientOrDie();
    auto list = conn.Call(
        c.Context(), appsvc::kList,
        appsvc::ApplicationQuery{.selector = f->selector, .app_namespace = f->app_namespace});
    cli::CheckError(list);
    // The items are moved out, so `list` must not be read after this.
    std::vector<v1alpha1::Application> apps = std::move(list->items);
    // The filters are chained, each working on the survivors of the one before, so an application
    // has to pass all four.
    apps = vorn::FilterByProjects(std::move(apps), f->projects);
    apps = vorn::FilterByRepo(std::move(apps), f->repo);
    apps = vorn::FilterByCluster(std::move(apps), f->cluster);
    apps = vorn::FilterByPath(std::move(apps), f->path);
    const std::string& output = f->output;
    if (output.empty() || output == "wide") {
      PrintApplicationTable(apps, output, std::cout);
    } else if (output == "json" || output == "yaml") {
      // Created as an array so that an empty result prints as an empty list and not as null. The
      // ordered type keeps the keys in the order in which ToJSON wrote them.
      nlohmann::ordered_json items = nlohmann::ordered_json::array();
      for (const auto& app : apps) {
        items.push_back(nlohmann::ordered_json::parse(codec::ToJSON(app)));
      }
      cli::CheckError(cli::PrintResourceList(items, output, false));
    } else if (output == "name") {
      PrintApplicationNames(apps, std::cout);
    } else {
      // The format is checked here and not up front, so an unknown one is reported after the list
      // has been fetched and filtered.
      cli::CheckError(gofmt::Errorf("unknown output format: %s", output));
    }
    std::cout.flush();
    return {};
  };
  return cmd;
}

}  // namespace vuvedu::commands
