// How application sets print: the summary and conditions of one set, the list table, and the
// applications a set generates.
#include <iostream>
#include <nlohmann/json.hpp>

#include "cmd/vuvedu/commands/admin/resource_print.h"
#include "cmd/vuvedu/commands/app_details.h"
#include "cmd/vuvedu/commands/appset.h"
#include "pkg/apis/application/v1alpha1/register.h"
#include "pkg/codec/codec.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/duration/rfc3339.h"
#include "util/gofmt/gofmt.h"
#include "util/tabwriter/tabwriter.h"

namespace vuvedu::commands {
namespace {

using nlohmann::json;

// A missing time becomes the text "<nil>", so the table and the bracketed list always have
// something to show. Present times use the local zone, so the same set prints differently on
// machines in different zones.
std::string TimeText(const std::optional<codec::Time>& t) {
  return t ? duration::FormatGoTime(*t, duration::Zone::kLocal) : "<nil>";
}

// The record goes through the codec's JSON text and is parsed back, so field names and omissions
// are the codec's own. The parsed object keeps its keys in alphabetical order, which is the order
// printed later.
json ObjectJSON(const auto& record) { return json::parse(codec::ToJSON(record)); }

}  // namespace

void PrintAppSet(const v1alpha1::ApplicationSet& set, const std::string& output) {
  if (output == "json" || output == "yaml") {
    cli::CheckError(cli::PrintResource(ObjectJSON(set), output));
  } else if (output == "wide" || output.empty()) {
    PrintAppSetSummaryTable(set, std::cout);
    // A set without conditions ends right after its SyncPolicy row; the blank lines and the table
    // header appear only when there is a row to show.
    if (!set.status.conditions.empty()) {
      std::cout << "\n";
      PrintAppSetConditions(set, std::cout);
      std::cout << "\n";
    }
  } else {
    cli::CheckError(gofmt::Errorf("unknown output format: %s", output));
  }
}

void PrintAppSets(const std::vector<v1alpha1::ApplicationSet>& sets, const std::string& output) {
  if (output == "wide" || output.empty()) {
    // The format is handed on because the table itself tells "wide" from empty.
    PrintApplicationSetTable(sets, output, std::cout);
  } else if (output == "name") {
    PrintApplicationSetNames(sets, std::cout);
  } else if (output == "json" || output == "yaml") {
    // Starting from an explicit array keeps an empty list an array; a default json value would be
    // null.
    json items = json::array();
    for (const auto& set : sets) items.push_back(ObjectJSON(set));
    cli::CheckError(cli::PrintResourceList(items, output, false));
  } else {
    cli::CheckError(gofmt::Errorf("unknown output format: %s", output));
  }
}

void PrintAppSetSummaryTable(const v1alpha1::ApplicationSet& set, std::ostream& out) {
  const auto& spec = set.spec.template_.spec;
  const auto& dest = spec.destination;
  // Labels are padded to 20 columns, so "Name:" is followed by 15 spaces and values line up
  // without a tab writer.
  auto line = [&](std::string_view label, std::string_view value) {
    out << gofmt::Sprintf("%-20s%s\n", label, value);
  };
  line("Name:", set.QualifiedName());
  line("Project:", spec.GetProject());
  // The destination's name is shown only when no server is given, as with "in-cluster" in the
  // tests.
  line("Server:", dest.server.empty() ? dest.name : dest.server);
  line("Namespace:", dest.namespace_);
  line("Health Status:", set.status.health.status);
  out << (spec.HasMultipleSources() ? "Sources:\n" : "Source:\n");
  auto sources = spec.GetSources();
  // With no listed sources, the one from GetSource() is printed, so the heading above is never
  // left without details.
  if (sources.empty()) {
    PrintAppSourceDetails(spec.GetSource(), out);
  } else {
    for (const auto& src : sources) PrintAppSourceDetails(src, out);
  }
  std::string policy = "<none>";
  if (spec.sync_policy && spec.sync_policy->IsAutomatedSyncEnabled()) {
    policy = "Automated";
    const auto& automated = spec.sync_policy->automated;
    if (automated && automated->prune.value_or(false)) policy += " (Prune)";
  }
  line("SyncPolicy:", policy);
}

void PrintAppSetConditions(const v1alpha1::ApplicationSet& set, std::ostream& out) {
  tabwriter::Writer w(out, 0, 0, 2, ' ', 0);
  w.Write("CONDITION\tSTATUS\tMESSAGE\tLAST TRANSITION\n");
  for (const auto& c : set.status.conditions) {
    w.Printf("%s\t%s\t%s\t%s\n", c.type, c.status, c.message, TimeText(c.last_transition_time));
  }
  // Column widths depend on every row, so the text is laid out only once all rows are written.
  w.Flush();
}

std::string FormatAppSetSyncPolicy(const std::optional<v1alpha1::ApplicationSetSyncPolicy>& p) {
  if (!p) return "nil";
  // The asterisk marks a policy that is set: create-only prints as "*create-only", an unset one as
  // "nil".
  return gofmt::Sprintf(
      "&ApplicationSetSyncPolicy{PreserveResourcesOnDeletion:%v,ApplicationsSync:%s,}",
      p->preserve_resources_on_deletion,
      p->applications_sync ? "*" + *p->applications_sync : std::string("nil"));
}

std::string FormatAppSetConditions(const v1alpha1::ApplicationSet& set) {
  std::string out = "[";
  bool first = true;
  for (const auto& c : set.status.conditions) {
    if (c.status != "True") continue;
    // The separator depends on what was printed, not on the index, so skipped conditions leave no
    // stray spaces. When none is "True" the result is "[]".
    if (!first) out += " ";
    first = false;
    out += gofmt::Sprintf("{%s %s %s %s %s}", c.type, c.message, TimeText(c.last_transition_time),
                          c.status, c.reason);
  }
  return out + "]";
}

void PrintApplicationSetTable(const std::vector<v1alpha1::ApplicationSet>& sets,
                              std::string_view output, std::ostream& out) {
  const bool wide = output == "wide";
  tabwriter::Writer w(out, 0, 0, 2, ' ', 0);
  // Header and rows must keep the same number of cells, eight for wide and five otherwise, or the
  // columns shift.
  if (wide) {
    w.Printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", "NAME", "PROJECT", "SYNCPOLICY", "HEALTH",
             "CONDITIONS", "REPO", "PATH", "TARGET");
  } else {
    w.Printf("%s\t%s\t%s\t%s\t%s\n", "NAME", "PROJECT", "SYNCPOLICY", "HEALTH", "CONDITIONS");
  }
  for (const auto& set : sets) {
    const auto& spec = set.spec.template_.spec;
    // This is the set's own policy, not the template's automated sync policy that the summary
    // shows under SyncPolicy.
    std::string policy = FormatAppSetSyncPolicy(set.spec.sync_policy);
    if (wide) {
      // Each set takes one row, so only the source picked by GetSource() appears, even when the
      // template has several.
      auto src = spec.GetSource();
      w.Printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", set.QualifiedName(), spec.project, policy,
               set.status.health.status, FormatAppSetConditions(set), src.repo_url, src.path,
               src.target_revision);
    } else {
      w.Printf("%s\t%s\t%s\t%s\t%s\n", set.QualifiedName(), spec.project, policy,
               set.status.health.status, FormatAppSetConditions(set));
    }
  }
  w.Flush();
}

void PrintApplicationSetNames(const std::vector<v1alpha1::ApplicationSet>& sets,
                              std::ostream& out) {
  for (const auto& set : sets) out << set.QualifiedName() << "\n";
}

errors::Status PrintGeneratedApplications(std::vector<v1alpha1::Application> apps,
                                          std::string_view output, std::ostream& out) {
  std::vector<json> objects;
  objects.reserve(apps.size());
  for (auto& app : apps) {
    // The vector was taken by value, so stamping the type fields changes this function's copy and
    // not the caller's.
    app.api_version = v1alpha1::kAPIVersion;
    app.kind = "Application";
    objects.push_back(ObjectJSON(app));
  }
  return admin::PrintResources(output, out, std::move(objects));
}

}  // namespace vuvedu::commands
