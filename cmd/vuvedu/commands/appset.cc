/*
 * Builds the `appset` command and its subcommands to get, create, list, delete and generate
 * ApplicationSets. Each builder ties its flags to a value held by a shared pointer, which the run
 * function captures too, because the builder has returned long before the command runs. A run
 * connects through the shared client options, opens an ApplicationSet connection, sends its
 * requests and prints the answer. Failures end the process on the spot through the shared error
 * check or an explicit exit, so a run that returns has gone through to its end.
 */
#include "cmd/vuvedu/commands/appset.h"

#include <chrono>
#include <cstdlib>
#include <iostream>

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
#include "util/gofmt/gofmt.h"
#include "util/process/exit.h"
#include "util/vorn/names.h"

namespace vuvedu::commands {
namespace {

namespace setsvc = ::vuvedu::apiclient::applicationset;
namespace cmdutil = ::vuvedu::cmd::util;

// Sets without a name cannot be sent; the message shows the whole set.
void RequireName(const v1alpha1::ApplicationSet& set, std::string_view what) {
  // A named set passes silently; otherwise the program ends with status 20. `what` completes the
  // message: "creating" gives "Error creating ApplicationSet", followed by the set as JSON.
  if (!set.metadata.name.empty()) return;
  cli::Fatal(20, gofmt::Sprintf("Error %s ApplicationSet %s. ApplicationSet does not have Name "
                                "field set",
                                what, codec::ToJSON(set)));
}

// The result is checked before it is dereferenced, since a failed one holds no sets. The list may
// still be empty or longer than the caller wants, so callers check its size themselves.
std::vector<v1alpha1::ApplicationSet> ReadSetsOrDie(const std::string& file) {
  auto sets = cmdutil::ConstructApplicationSet(file);
  cli::CheckError(sets);
  return std::move(*sets);
}

}  // namespace

// Fetches one set by its name, optionally with the namespace in front, and prints it in the chosen
// format.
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
      process::Exit(1);
    }
    auto client = headless::NewClientOrDie(*opts, c);
    auto sets = client->NewApplicationSetClientOrDie();
    // A name without a namespace yields the empty default given here, and the request then goes
    // out with an empty namespace.
    auto [name, ns] = vorn::ParseFromQualifiedName(args[0], "");
    auto set = sets.Call(c.Context(), setsvc::kGet,
                         setsvc::ApplicationSetGetQuery{.name = name, .appset_namespace = ns});
    cli::CheckError(set);
    PrintAppSet(*set, f->output);
    // The parameters are plain text, so they are added to the wide form only; after JSON or YAML
    // they would spoil output meant for a parser.
    if (f->show_params && (f->output == "wide" || f->output.empty())) {
      PrintHelmParams(set->spec.template_.spec.GetSource().helm, std::cout);
    }
    return {};
  };
  return cmd;
}

// Handles the sets of the input one after the other: look-up, create, report, print and, if asked,
// wait. A failure ends the program at that set, and those before it stay created.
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
      process::Exit(1);
    }
    context::Context ctx = c.Context();
    auto client = headless::NewClientOrDie(*opts, c);
    auto sets = ReadSetsOrDie(args[0]);
    if (sets.empty()) {
      std::cout << "No ApplicationSets found while parsing the input file";
      // Flushed here so that the message does not depend on what process::Exit does with buffered
      // output.
      std::cout.flush();
      process::Exit(1);
    }
    // Keeps the connection opened for each set until the run ends.
    std::vector<apiclient::ServiceClient> conns;
    for (auto& set : sets) {
      RequireName(set, "creating");
      conns.push_back(client->NewApplicationSetClientOrDie());
      // Valid for this round only: the push_back of the next set may move the vector's elements.
      auto& conn = conns.back();
      // Read before the create call, because afterwards the former state can no longer be fetched
      // for comparison. Not found is the normal answer for a new set; another error ends the
      // program before anything is written.
      auto existing =
          conn.Call(ctx, setsvc::kGet,
                    setsvc::ApplicationSetGetQuery{.name = set.metadata.name,
                                                   .appset_namespace = set.metadata.namespace_});
      if (!existing && existing.error().code() != errors::Code::kNotFound) {
        cli::CheckError(existing);
      }
      auto created =
          conn.Call(ctx, setsvc::kCreate,
                    setsvc::ApplicationSetCreateRequest{
                        .applicationset = set, .upsert = f->upsert, .dry_run = f->dry_run});
      cli::CheckError(created);
      std::string action = "created";
      // Without a former set the action stays "created". With one, the set the server returned is
      // compared with it, so a create that altered nothing is reported as "unchanged".
      if (existing)
        action = HasAppSetChanged(*existing, *created, f->upsert) ? "updated" : "unchanged";
      // Goes to standard error so that standard output carries just the printed set; the example
      // that pipes `-o json` into jq relies on this.
      std::cerr << gofmt::Sprintf("ApplicationSet '%s' %s%s\n", created->metadata.name, action,
                                  f->dry_run ? " (dry-run)" : "");
      std::cerr.flush();
      PrintAppSet(*created, f->output);
      // A dry run is a preview, so there are no resources of its own to wait for.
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

// Lists the sets that pass the filters. Unlike the other subcommands it also offers the output
// `name`, and it takes no notice of positional arguments.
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
    // The server does the filtering; what it returns is printed without a further selection here.
    // Filters not given are sent empty.
    auto list = conn.Call(c.Context(), setsvc::kList,
                          setsvc::ApplicationSetListQuery{.projects = f->projects,
                                                          .selector = f->selector,
                                                          .appset_namespace = f->appset_namespace});
    cli::CheckError(list);
    PrintAppSets(list->items, f->output);
    return {};
  };
  return cmd;
}

// Deletes the named sets in the order given, asking first on a terminal. With --wait it moves on
// to the next name once the current set is gone.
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
      process::Exit(1);
    }
    context::Context ctx = c.Context();
    auto client = headless::NewClientOrDie(*opts, c);
    auto conn = client->NewApplicationSetClientOrDie();
    // Questions need a terminal on standard output and no -y, so a script whose output is piped is
    // not held up by one.
    auto prompt = cli::NewPrompt(term::IsTerminal(term::kStdout) && !f->yes);
    bool all = false;
    for (const auto& entry : args) {
      auto [name, ns] = vorn::ParseFromQualifiedName(entry, "");
      // Once 'a' has been answered, `all` stays true and the remaining names skip the question.
      // With three names and 'a' at the first, the other two are deleted unasked.
      bool confirmed = all;
      if (!all) {
        // Sets both variables at once. The count picks the wording: a single name gets the y/n
        // question, several get the one that offers 'a'.
        std::tie(confirmed, all) = prompt.ConfirmBaseOnCount(
            "Are you sure you want to delete '" + entry + "' and all its Applications? [y/n] ",
            "Are you sure you want to delete '" + entry +
                "' and all its Applications? [y/n/a] where 'a' is to delete all specified "
                "ApplicationSets and their Applications without prompting",
            static_cast<int>(args.size()));
      }
      if (!confirmed) {
        std::cout << "The command to delete '" << entry << "' was cancelled.\n";
        // Declining skips this name only; the loop goes on, and the command still returns success.
        continue;
      }
      cli::CheckError(
          conn.Call(ctx, setsvc::kDelete,
                    setsvc::ApplicationSetDeleteRequest{.name = name, .appset_namespace = ns}));
      if (f->wait) {
        // The deletion may be complete by now, and then no watch is opened. It can also take
        // longer, since the server may accept the request before the set is gone.
        auto still =
            conn.Call(ctx, setsvc::kGet,
                      setsvc::ApplicationSetGetQuery{.name = name, .appset_namespace = ns});
        if (still) {
          // The watch gets a context of its own, so that it can be ended below while `ctx` stays
          // usable for the remaining names.
          auto [watch_ctx, cancel] = context::WithCancel(ctx);
          auto events = client->WatchApplicationSetWithRetry(watch_ctx, entry, "");
          // The set may go between the look-up and the start of the watch, which then never
          // sees it deleted: while the watch is quiet, look again.
          for (;;) {
            // Derived from `ctx` and not from the watch's context: running out after one second
            // ends this Recv and leaves the watch open.
            auto [quiet_ctx, quiet_cancel] = context::WithTimeout(ctx, std::chrono::seconds(1));
            auto event = events->Recv(quiet_ctx);
            quiet_cancel();
            if (event) {
              // Events of another type show that the set is still changing, so the loop goes back
              // to waiting without a look-up.
              if (event->type == "DELETED") break;
              continue;
            }
            // No event arrived. If the watch is closed or the whole command was cancelled there is
            // nothing more to wait for; otherwise only the second has run out, and the look-up
            // below decides.
            if (events->Closed() || ctx.Err()) break;
            if (!conn.Call(ctx, setsvc::kGet,
                           setsvc::ApplicationSetGetQuery{.name = name, .appset_namespace = ns})) {
              break;
            }
          }
          cancel();
          // The watch also ends when the in-process server stopped for good.
          if (auto stopped = client->ServerStopped()) cli::CheckError(*stopped);
        }
      }
      // Shows the name as it was typed, including a namespace in front.
      std::cout << gofmt::Sprintf("applicationset '%s' deleted\n", entry);
      std::cout.flush();
    }
    return {};
  };
  return cmd;
}

// Has the server render the applications of one set and prints them; it sends no create request.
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
      process::Exit(1);
    }
    auto client = headless::NewClientOrDie(*opts, c);
    auto sets = ReadSetsOrDie(args[0]);
    // Stricter than create, which takes several sets from its input: none or more than one ends
    // the program with status 1 before a request is sent.
    if (sets.size() != 1) {
      std::cout << "Input file must contain one ApplicationSet";
      std::cout.flush();
      process::Exit(1);
    }
    RequireName(sets[0], "generating apps for");
    auto conn = client->NewApplicationSetClientOrDie();
    auto generated = conn.Call(c.Context(), setsvc::kGenerate,
                               setsvc::ApplicationSetGenerateRequest{.application_set = sets[0]});
    cli::CheckError(generated);
    auto& apps = generated->applications;
    // The format is examined after the server has answered, so an unknown one is reported only
    // once generation has succeeded. An empty format counts as wide.
    if (*output == "wide" || output->empty()) {
      PrintApplicationTable(apps, *output, std::cout);
    } else if (*output == "json" || *output == "yaml") {
      // A failure while printing gets its own "Error:" line and status 1 instead of going through
      // the shared error check.
      if (auto st = PrintGeneratedApplications(apps, *output, std::cout); !st) {
        std::cerr << "Error: " << st.error().message() << "\n";
        process::Exit(1);
      }
    } else {
      cli::CheckError(gofmt::Errorf("unknown output format: %s", *output));
    }
    return {};
  };
  return cmd;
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
  // Reached when no subcommand is named: prints the help and ends with status 1, so that a script
  // notices the incomplete call.
  cmd->run = [](pcli::Command& c, const pcli::Args&) -> errors::Status {
    c.Help();
    process::Exit(1);
  };
  // The subcommands share one options object, so connection settings filled in after this point
  // reach whichever of them runs.
  cmd->AddCommand(NewAppSetGetCommand(opts));
  cmd->AddCommand(NewAppSetCreateCommand(opts));
  cmd->AddCommand(NewAppSetListCommand(opts));
  cmd->AddCommand(NewAppSetDeleteCommand(opts));
  cmd->AddCommand(NewAppSetGenerateCommand(opts));
  return cmd;
}

}  // namespace vuvedu::commands
