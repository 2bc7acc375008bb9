#include "cmd/vuvedu/commands/appset.h"

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cmd/util/applicationset.h"
#include "cmd/vuvedu/commands/app_details.h"
#include "cmd/vuvedu/commands/app_list.h"
#include "cmd/vuvedu/commands/headless/headless.h"
#include "pkg/apiclient/applicationset/applicationset.h"
#include "pkg/codec/codec.h"
#include "platform/term/term.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/cli/prompt.h"
#include "util/duration/rfc3339.h"
#include "util/gofmt/gofmt.h"
#include "util/tabwriter/tabwriter.h"
#include "util/vorn/names.h"

namespace vuvedu::commands {
namespace {

namespace setsvc = ::vuvedu::apiclient::applicationset;
namespace cmdutil = ::vuvedu::cmd::util;
using nlohmann::json;

constexpr std::string_view kAppAPIVersion = "dovivudu.re/v1alpha1";

std::string TimeText(const std::optional<codec::Time>& t) {
  return t ? duration::FormatGoTime(*t, duration::Zone::kLocal) : "<nil>";
}

json ObjectJSON(const auto& record) { return json::parse(codec::ToJSON(record)); }

void PrintSet(const v1alpha1::ApplicationSet& set, const std::string& output) {
  if (output == "json" || output == "yaml") {
    cli::CheckError(cli::PrintResource(ObjectJSON(set), output));
  } else if (output == "wide" || output.empty()) {
    PrintAppSetSummaryTable(set, std::cout);
    if (!set.status.conditions.empty()) {
      std::cout << "\n";
      PrintAppSetConditions(set, std::cout);
      std::cout << "\n";
    }
  } else {
    cli::CheckError(gofmt::Errorf("unknown output format: %s", output));
  }
}

// Sets without a name cannot be sent; the message shows the whole set.
void RequireName(const v1alpha1::ApplicationSet& set, std::string_view what) {
  if (!set.metadata.name.empty()) return;
  cli::Fatal(20, gofmt::Sprintf("Error %s ApplicationSet %s. ApplicationSet does not have Name "
                                "field set",
                                what, codec::ToJSON(set)));
}

std::vector<v1alpha1::ApplicationSet> ReadSetsOrDie(const std::string& file) {
  auto sets = cmdutil::ConstructApplicationSet(file);
  cli::CheckError(sets);
  return std::move(*sets);
}

}  // namespace

bool IsApplicationSetResourcesUpToDate(const v1alpha1::ApplicationSet& set) {
  for (const auto& c : set.status.conditions) {
    if (c.type == v1alpha1::kApplicationSetConditionResourcesUpToDate) return c.status == "True";
  }
  return false;
}

bool HasAppSetChanged(const v1alpha1::ApplicationSet& existing,
                      const v1alpha1::ApplicationSet& created, bool upsert) {
  if (!upsert) return false;
  return !(existing.spec == created.spec && existing.metadata.labels == created.metadata.labels &&
           existing.metadata.annotations == created.metadata.annotations &&
           existing.metadata.finalizers == created.metadata.finalizers);
}

errors::Status WaitForApplicationSetResourcesUpToDate(const context::Context& ctx,
                                                      apiclient::Client& client,
                                                      const std::string& qualified_name) {
  auto [watch_ctx, cancel] = context::WithCancel(ctx);
  struct CancelOnReturn {
    context::CancelFunc cancel;
    ~CancelOnReturn() { cancel(); }
  } cancel_on_return{cancel};
  auto events = client.WatchApplicationSetWithRetry(watch_ctx, qualified_name, "");
  while (auto event = events->Recv()) {
    if (event->type.empty() && event->application_set.metadata.name.empty()) continue;
    if (event->type == "DELETED") {
      return errors::Fail(gofmt::Errorf(
          "ApplicationSet %q was deleted before reaching ResourcesUpToDate", qualified_name));
    }
    if (IsApplicationSetResourcesUpToDate(event->application_set)) return {};
  }
  return errors::Fail(gofmt::Errorf(
      "watch stream closed for ApplicationSet %q before reaching ResourcesUpToDate",
      qualified_name));
}

void PrintAppSetSummaryTable(const v1alpha1::ApplicationSet& set, std::ostream& out) {
  const auto& spec = set.spec.template_.spec;
  const auto& dest = spec.destination;
  auto line = [&](std::string_view label, std::string_view value) {
    out << gofmt::Sprintf("%-20s%s\n", label, value);
  };
  line("Name:", set.QualifiedName());
  line("Project:", spec.GetProject());
  line("Server:", dest.server.empty() ? dest.name : dest.server);
  line("Namespace:", dest.namespace_);
  line("Health Status:", set.status.health.status);
  out << (spec.HasMultipleSources() ? "Sources:\n" : "Source:\n");
  auto sources = spec.GetSources();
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
  w.Flush();
}

std::string FormatAppSetSyncPolicy(const std::optional<v1alpha1::ApplicationSetSyncPolicy>& p) {
  if (!p) return "nil";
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
  if (wide) {
    w.Printf("%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", "NAME", "PROJECT", "SYNCPOLICY", "HEALTH",
             "CONDITIONS", "REPO", "PATH", "TARGET");
  } else {
    w.Printf("%s\t%s\t%s\t%s\t%s\n", "NAME", "PROJECT", "SYNCPOLICY", "HEALTH", "CONDITIONS");
  }
  for (const auto& set : sets) {
    const auto& spec = set.spec.template_.spec;
    std::string policy = FormatAppSetSyncPolicy(set.spec.sync_policy);
    if (wide) {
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

std::unique_ptr<pcli::Command> NewAppSetGetCommand(ClientOptionsPtr opts) {
  struct Flags {
    std::string output;
    bool show_params = false;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "get APPSETNAME";
  cmd->short_description = "Get ApplicationSet details";
  cmd->example = cli::Examples(R"(
  # Get ApplicationSets
  vuvedu appset get APPSETNAME)");
  cmd->Flags().StringVarP(&f->output, "output", "o", "wide",
                          "Output format. One of: json|yaml|wide");
  cmd->Flags().BoolVar(&f->show_params, "show-params", false,
                       "Show ApplicationSet parameters and overrides");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    if (args.empty()) {
      c.Help();
      std::exit(1);
    }
    auto client = headless::NewClientOrDie(*opts, c);
    auto sets = client->NewApplicationSetClientOrDie();
    auto [name, ns] = vorn::ParseFromQualifiedName(args[0], "");
    auto set = sets.Call(c.Context(), setsvc::kGet,
                         setsvc::ApplicationSetGetQuery{.name = name, .appset_namespace = ns});
    cli::CheckError(set);
    PrintSet(*set, f->output);
    if (f->show_params && (f->output == "wide" || f->output.empty())) {
      PrintHelmParams(set->spec.template_.spec.GetSource().helm, std::cout);
    }
    return {};
  };
  return cmd;
}

std::unique_ptr<pcli::Command> NewAppSetCreateCommand(ClientOptionsPtr opts) {
  struct Flags {
    bool upsert = false;
    bool dry_run = false;
    bool wait = false;
    std::string output;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "create";
  cmd->short_description = "Create one or more ApplicationSets";
  cmd->example = cli::Examples(R"(
  # Create ApplicationSets
  vuvedu appset create <filename or URL> (<filename or URL>...)

  # Dry-run AppSet creation to see what applications would be managed
  vuvedu appset create --dry-run <filename or URL> -o json | jq -r '.status.resources[].name')");
  auto& fl = cmd->Flags();
  fl.BoolVar(&f->upsert, "upsert", false,
             "Allows to override ApplicationSet with the same name even if supplied "
             "ApplicationSet spec is different from existing spec");
  fl.BoolVar(&f->dry_run, "dry-run", false,
             "Allows to evaluate the ApplicationSet template on the server to get a preview of "
             "the applications that would be created");
  fl.BoolVar(&f->wait, "wait", false,
             "Wait until the ApplicationSet's resources are up to date. Will block indefinitely "
             "if the ApplicationSet has errors");
  fl.StringVarP(&f->output, "output", "o", "wide", "Output format. One of: json|yaml|wide");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    if (args.empty()) {
      c.Help();
      std::exit(1);
    }
    context::Context ctx = c.Context();
    auto client = headless::NewClientOrDie(*opts, c);
    auto sets = ReadSetsOrDie(args[0]);
    if (sets.empty()) {
      std::cout << "No ApplicationSets found while parsing the input file";
      std::cout.flush();
      std::exit(1);
    }
    std::vector<apiclient::ServiceClient> conns;
    for (auto& set : sets) {
      RequireName(set, "creating");
      conns.push_back(client->NewApplicationSetClientOrDie());
      auto& conn = conns.back();
      auto existing = conn.Call(ctx, setsvc::kGet,
                                setsvc::ApplicationSetGetQuery{
                                    .name = set.metadata.name,
                                    .appset_namespace = set.metadata.namespace_});
      if (!existing && existing.error().code() != errors::Code::kNotFound) {
        cli::CheckError(existing);
      }
      auto created = conn.Call(ctx, setsvc::kCreate,
                               setsvc::ApplicationSetCreateRequest{
                                   .applicationset = set, .upsert = f->upsert, .dry_run = f->dry_run});
      cli::CheckError(created);
      std::string action = "created";
      if (existing) action = HasAppSetChanged(*existing, *created, f->upsert) ? "updated" : "unchanged";
      std::cerr << gofmt::Sprintf("ApplicationSet '%s' %s%s\n", created->metadata.name, action,
                                  f->dry_run ? " (dry-run)" : "");
      std::cerr.flush();
      PrintSet(*created, f->output);
      if (f->wait && !f->dry_run) {
        cli::CheckError(
            WaitForApplicationSetResourcesUpToDate(ctx, *client, created->QualifiedName()));
        std::cerr << gofmt::Sprintf("ApplicationSet '%s' resources are up to date\n",
                                    created->metadata.name);
      }
    }
    return {};
  };
  return cmd;
}

std::unique_ptr<pcli::Command> NewAppSetListCommand(ClientOptionsPtr opts) {
  struct Flags {
    std::string output;
    std::string selector;
    std::vector<std::string> projects;
    std::string appset_namespace;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "list";
  cmd->short_description = "List ApplicationSets";
  cmd->example = cli::Examples(R"(
  # List all ApplicationSets
  vuvedu appset list)");
  auto& fl = cmd->Flags();
  fl.StringVarP(&f->output, "output", "o", "wide", "Output format. One of: wide|name|json|yaml");
  fl.StringVarP(&f->selector, "selector", "l", "", "List applicationsets by label");
  fl.StringArrayVarP(&f->projects, "project", "p", {}, "Filter by project name");
  fl.StringVarP(&f->appset_namespace, "appset-namespace", "N", "",
                "Only list applicationsets in namespace");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args&) -> errors::Status {
    auto client = headless::NewClientOrDie(*opts, c);
    auto conn = client->NewApplicationSetClientOrDie();
    auto list = conn.Call(c.Context(), setsvc::kList,
                          setsvc::ApplicationSetListQuery{.projects = f->projects,
                                                          .selector = f->selector,
                                                          .appset_namespace = f->appset_namespace});
    cli::CheckError(list);
    if (f->output == "wide" || f->output.empty()) {
      PrintApplicationSetTable(list->items, f->output, std::cout);
    } else if (f->output == "name") {
      PrintApplicationSetNames(list->items, std::cout);
    } else if (f->output == "json" || f->output == "yaml") {
      json items = json::array();
      for (const auto& set : list->items) items.push_back(ObjectJSON(set));
      cli::CheckError(cli::PrintResourceList(items, f->output, false));
    } else {
      cli::CheckError(gofmt::Errorf("unknown output format: %s", f->output));
    }
    return {};
  };
  return cmd;
}

std::unique_ptr<pcli::Command> NewAppSetDeleteCommand(ClientOptionsPtr opts) {
  struct Flags {
    bool yes = false;
    bool wait = false;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "delete";
  cmd->short_description = "Delete one or more ApplicationSets";
  cmd->example = cli::Examples(R"(
  # Delete an applicationset
  vuvedu appset delete APPSETNAME (APPSETNAME...))");
  cmd->Flags().BoolVarP(&f->yes, "yes", "y", false,
                        "Turn off prompting to confirm cascaded deletion of Application resources");
  cmd->Flags().BoolVar(&f->wait, "wait", false,
                       "Wait until deletion of the applicationset(s) completes");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    if (args.empty()) {
      c.Help();
      std::exit(1);
    }
    context::Context ctx = c.Context();
    auto client = headless::NewClientOrDie(*opts, c);
    auto conn = client->NewApplicationSetClientOrDie();
    auto prompt = cli::NewPrompt(term::IsTerminal(term::kStdout) && !f->yes);
    bool all = false;
    for (const auto& entry : args) {
      auto [name, ns] = vorn::ParseFromQualifiedName(entry, "");
      bool confirmed = all;
      if (!all) {
        std::tie(confirmed, all) = prompt.ConfirmBaseOnCount(
            "Are you sure you want to delete '" + entry + "' and all its Applications? [y/n] ",
            "Are you sure you want to delete '" + entry +
                "' and all its Applications? [y/n/a] where 'a' is to delete all specified "
                "ApplicationSets and their Applications without prompting",
            static_cast<int>(args.size()));
      }
      if (!confirmed) {
        std::cout << "The command to delete '" << entry << "' was cancelled.\n";
        continue;
      }
      cli::CheckError(conn.Call(ctx, setsvc::kDelete,
                                setsvc::ApplicationSetDeleteRequest{.name = name,
                                                                    .appset_namespace = ns}));
      if (f->wait) {
        auto still = conn.Call(ctx, setsvc::kGet,
                               setsvc::ApplicationSetGetQuery{.name = name, .appset_namespace = ns});
        if (still) {
          auto [watch_ctx, cancel] = context::WithCancel(ctx);
          auto events = client->WatchApplicationSetWithRetry(watch_ctx, entry, "");
          while (auto event = events->Recv()) {
            if (event->type == "DELETED") break;
          }
          cancel();
        }
      }
      std::cout << gofmt::Sprintf("applicationset '%s' deleted\n", entry);
      std::cout.flush();
    }
    return {};
  };
  return cmd;
}

std::unique_ptr<pcli::Command> NewAppSetGenerateCommand(ClientOptionsPtr opts) {
  auto output = std::make_shared<std::string>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "generate";
  cmd->short_description = "Generate apps of ApplicationSet rendered templates";
  cmd->example = cli::Examples(R"(
  # Generate apps of ApplicationSet rendered templates
  vuvedu appset generate <filename or URL> (<filename or URL>...))");
  cmd->Flags().StringVarP(output.get(), "output", "o", "wide",
                          "Output format. One of: json|yaml|wide");
  cmd->run = [opts, output](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    if (args.empty()) {
      c.Help();
      std::exit(1);
    }
    auto client = headless::NewClientOrDie(*opts, c);
    auto sets = ReadSetsOrDie(args[0]);
    if (sets.size() != 1) {
      std::cout << "Input file must contain one ApplicationSet";
      std::cout.flush();
      std::exit(1);
    }
    RequireName(sets[0], "generating apps for");
    auto conn = client->NewApplicationSetClientOrDie();
    auto generated = conn.Call(c.Context(), setsvc::kGenerate,
                               setsvc::ApplicationSetGenerateRequest{.application_set = sets[0]});
    cli::CheckError(generated);
    auto& apps = generated->applications;
    if (*output == "wide" || output->empty()) {
      PrintApplicationTable(apps, *output, std::cout);
    } else if (*output == "json" || *output == "yaml") {
      if (auto st = PrintGeneratedApplications(apps, *output, std::cout); !st) {
        std::cerr << "Error: " << st.error().message() << "\n";
        std::exit(1);
      }
    } else {
      cli::CheckError(gofmt::Errorf("unknown output format: %s", *output));
    }
    return {};
  };
  return cmd;
}

errors::Status PrintGeneratedApplications(std::vector<v1alpha1::Application> apps,
                                          std::string_view output, std::ostream& out) {
  json list = json::array();
  for (auto& app : apps) {
    app.api_version = kAppAPIVersion;
    app.kind = "Application";
    json object = ObjectJSON(app);
    object.erase("status");
    if (auto md = object.find("metadata"); md != object.end() && md->is_object()) {
      md->erase("creationTimestamp");
      md->erase("namespace");
    }
    list.push_back(std::move(object));
  }
  // No application prints as an absent list.
  if (list.empty()) return cli::PrintResource(json(nullptr), output, out);
  return cli::PrintResourceList(list, output, true, out);
}

std::unique_ptr<pcli::Command> NewAppSetCommand(ClientOptionsPtr opts) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "appset";
  cmd->short_description = "Manage ApplicationSets";
  cmd->example = cli::Examples(R"(
  # Get an ApplicationSet.
  vuvedu appset get APPSETNAME

  # List all the ApplicationSets
  vuvedu appset list

  # Create an ApplicationSet from a YAML stored in a file or at given URL
  vuvedu appset create <filename or URL> (<filename or URL>...)

  # Delete an ApplicationSet
  vuvedu appset delete APPSETNAME (APPSETNAME...))");
  cmd->run = [](pcli::Command& c, const pcli::Args&) -> errors::Status {
    c.Help();
    std::exit(1);
  };
  cmd->AddCommand(NewAppSetGetCommand(opts));
  cmd->AddCommand(NewAppSetCreateCommand(opts));
  cmd->AddCommand(NewAppSetListCommand(opts));
  cmd->AddCommand(NewAppSetDeleteCommand(opts));
  cmd->AddCommand(NewAppSetGenerateCommand(opts));
  return cmd;
}

}  // namespace vuvedu::commands
