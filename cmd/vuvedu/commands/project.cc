/*
 * Builds the `proj` command with its subcommands, implements the get, list and delete ones, and
 * holds helpers that fetch or update a project. A run opens a client through
 * headless::NewClientOrDie, calls the project service and prints or acts on the answer. Results
 * pass through cli::CheckError, which ends the process on an error, so the code after it uses the
 * value without another test. The run functions are called long after the functions that build
 * them have returned, so they capture the shared options and flag values by shared pointer.
 */
#include "cmd/vuvedu/commands/project.h"

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cmd/vuvedu/commands/args.h"
#include "cmd/vuvedu/commands/headless/headless.h"
#include "pkg/apiclient/project/project.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/cli/prompt.h"
#include "util/gofmt/gofmt.h"
#include "util/process/exit.h"
#include "util/tabwriter/tabwriter.h"

namespace vuvedu::commands {

namespace {

namespace projsvc = ::vuvedu::apiclient::project;

}  // namespace

// There is no error for the caller to check: both steps end the process when they fail.
apiclient::ServiceClient OpenProjectClient(const ClientOptionsPtr& opts, pcli::Command& cmd) {
  return headless::NewClientOrDie(*opts, cmd)->NewProjectClientOrDie();
}

// Fetches the bare project, without the repositories and clusters that GetProject brings along.
v1alpha1::AppProject GetProjectOrDie(const context::Context& ctx,
                                     const apiclient::ServiceClient& projects,
                                     const std::string& name) {
  auto proj = projects.Call(ctx, projsvc::kGet, projsvc::ProjectQuery{.name = name});
  cli::CheckError(proj);
  return std::move(*proj);
}

// The request carries the whole project and not a difference, so a caller should start from a
// fetched one and change only what it means to change.
void UpdateProjectOrDie(const context::Context& ctx, const apiclient::ServiceClient& projects,
                        const v1alpha1::AppProject& project) {
  cli::CheckError(
      projects.Call(ctx, projsvc::kUpdate, projsvc::ProjectUpdateRequest{.project = project}));
}

projsvc::DetailedProjectsResponse GetProject(const context::Context& ctx, pcli::Command& cmd,
                                             const apiclient::ClientOptions& opts,
                                             const std::string& name) {
  // The options come in as const, so the client is opened on a copy and the caller's own stay
  // untouched.
  apiclient::ClientOptions copy = opts;
  auto client = headless::NewClientOrDie(copy, cmd);
  auto projects = client->NewProjectClientOrDie();
  auto detailed =
      projects.Call(ctx, projsvc::kGetDetailedProject, projsvc::ProjectQuery{.name = name});
  cli::CheckError(detailed);
  (void)projects.Close();
  return std::move(*detailed);
}

// `proj` alone does no work: it prints the help and exits with status 1. The subcommands all share
// the same options object.
std::unique_ptr<pcli::Command> NewProjectCommand(ClientOptionsPtr opts) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "proj";
  cmd->short_description = "Manage projects";
  cmd->aliases = {"project"};
  cmd->example = cli::Examples(R"(
  # List all available projects
  vuvedu proj list

  # Create a new project with name PROJECT
  vuvedu proj create PROJECT

  # Delete the project with name PROJECT
  vuvedu proj delete PROJECT

  # Edit the information on project with name PROJECT
  vuvedu proj edit PROJECT)");
  cmd->run = [](pcli::Command& c, const pcli::Args&) -> errors::Status {
    c.Help();
    process::Exit(1);
  };
  cmd->AddCommand(NewProjectRoleCommand(opts));
  cmd->AddCommand(NewProjectCreateCommand(opts));
  cmd->AddCommand(NewProjectGetCommand(opts));
  cmd->AddCommand(NewProjectDeleteCommand(opts));
  cmd->AddCommand(NewProjectListCommand(opts));
  cmd->AddCommand(NewProjectSetCommand(opts));
  cmd->AddCommand(NewProjectEditCommand(opts));
  // This function returns several commands at once. The list is a temporary that lives until the
  // loop ends, and each command is moved out of it into the parent.
  for (auto& sub : NewProjectSignatureDestinationSourceCommands(opts)) {
    cmd->AddCommand(std::move(sub));
  }
  for (auto& sub : NewProjectResourceCommands(opts)) cmd->AddCommand(std::move(sub));
  cmd->AddCommand(NewProjectWindowsCommand(opts));
  for (auto& sub : NewProjectOrphanedNamespaceAccountCommands(opts)) {
    cmd->AddCommand(std::move(sub));
  }
  return cmd;
}

std::unique_ptr<pcli::Command> NewProjectGetCommand(ClientOptionsPtr opts) {
  // The flag parser writes through a raw pointer to this string. The shared pointer captured by
  // run keeps the string alive for as long as the command.
  auto output = std::make_shared<std::string>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "get PROJECT";
  cmd->short_description = "Get project details";
  cmd->example = cli::Examples(R"(
  # Get details from project PROJECT
  vuvedu proj get PROJECT

  # Get details from project PROJECT in yaml format
  vuvedu proj get PROJECT -o yaml)");
  cmd->run = [opts, output](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    // Exactly one name is accepted; none or two show the help.
    HelpUnless(c, args.size() == 1);
    auto detailed = GetProject(c.Context(), c, *opts, args[0]);
    // An answer without a project is printed as an empty project instead of failing on the missing
    // value.
    const auto project = detailed.project.value_or(v1alpha1::AppProject{});
    if (output->empty() || *output == "wide") {
      PrintProject(project, detailed.repositories, detailed.clusters);
    } else if (*output == "json" || *output == "yaml") {
      // ordered_json keeps the fields in the order ToJSON wrote them; the plain json type would
      // sort them by name.
      cli::CheckError(
          cli::PrintResource(nlohmann::ordered_json::parse(codec::ToJSON(project)), *output));
    } else {
      cli::CheckError(gofmt::Errorf("unknown output format: %s", *output));
    }
    return {};
  };
  cmd->Flags().StringVarP(output.get(), "output", "o", "wide",
                          "Output format. One of: json|yaml|wide");
  return cmd;
}

// Keeps the answer as bytes and decodes one project at a time for every format, so the memory
// needed for decoded data does not grow with the number of projects.
std::unique_ptr<pcli::Command> NewProjectListCommand(ClientOptionsPtr opts) {
  auto output = std::make_shared<std::string>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "list";
  cmd->short_description = "List projects";
  cmd->example = cli::Examples(R"(
  # List all available projects
  vuvedu proj list

  # List all available projects in yaml format
  vuvedu proj list -o yaml)");
  cmd->run = [opts, output](pcli::Command& c, const pcli::Args&) -> errors::Status {
    auto ctx = c.Context();
    auto projects = OpenProjectClient(opts, c);
    // The answer is walked a project at a time: a long list is never held decoded.
    auto answer = projects.CallForBytes(ctx, projsvc::kList, projsvc::ProjectQuery{});
    cli::CheckError(answer);
    // Walks the answer once and hands each project to the given printer. A project that cannot be
    // decoded ends the run, possibly after earlier ones have been printed.
    auto each = [&](auto&& print) {
      cli::CheckError(codec::ForEachListItem<v1alpha1::AppProjectList>(
          *answer, [&](v1alpha1::AppProject& p) -> errors::Status {
            print(p);
            return {};
          }));
    };
    if (output->empty() || *output == "wide") {
      // Two passes over the answer: one measures the columns, one prints the rows.
      cli::CheckError(tabwriter::WriteTwoPass(
          std::cout, 0, 0, 2, ' ', 0, [&](const auto& sink) -> errors::Status {
            // The header goes through the same sink as the rows, so it counts towards the column
            // widths. This callback runs once for each pass and has to give the same lines both
            // times, which works because the answer is only read and never consumed.
            sink(kProjectTableHeader);
            return codec::ForEachListItem<v1alpha1::AppProjectList>(
                *answer, [&](v1alpha1::AppProject& p) -> errors::Status {
                  sink(ProjectTableRow(p));
                  return {};
                });
          }));
    } else if (*output == "json" || *output == "yaml") {
      cli::ResourceListPrinter printer(*output);
      each([&](const v1alpha1::AppProject& p) {
        cli::CheckError(printer.Add(nlohmann::ordered_json::parse(codec::ToJSON(p))));
      });
      // Add is called for each project as it is decoded, so End has to follow the last one to
      // finish the output.
      cli::CheckError(printer.End());
    } else if (*output == "name") {
      each([](const v1alpha1::AppProject& p) { std::cout << p.metadata.name << "\n"; });
    } else {
      cli::CheckError(gofmt::Errorf("unknown output format: %s", *output));
    }
    return {};
  };
  cmd->Flags().StringVarP(output.get(), "output", "o", "wide",
                          "Output format. One of: json|yaml|wide|name");
  return cmd;
}

// Takes one or more names and handles them in turn, each with its own question.
std::unique_ptr<pcli::Command> NewProjectDeleteCommand(ClientOptionsPtr opts) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "delete PROJECT";
  cmd->short_description = "Delete project";
  cmd->example = cli::Examples(R"(
  # Delete the project with name PROJECT
  vuvedu proj delete PROJECT)");
  cmd->run = [opts](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    HelpUnless(c, !args.empty());
    auto ctx = c.Context();
    auto prompt = cli::NewPrompt(opts->prompts_enabled);
    auto projects = OpenProjectClient(opts, c);
    for (const auto& name : args) {
      // A no skips only this name, and the command still ends with success. In `proj delete a b
      // c`, declining b leaves a deleted and goes on to c.
      if (!prompt.Confirm(gofmt::Sprintf("Are you sure you want to delete %s? [y/n]", name))) {
        std::cout << gofmt::Sprintf("The command to delete %s was cancelled.\n", name);
        continue;
      }
      // A failed call ends the process here: projects deleted before it stay deleted, and the
      // names after it are not tried.
      cli::CheckError(projects.Call(ctx, projsvc::kDelete, projsvc::ProjectQuery{.name = name}));
    }
    return {};
  };
  return cmd;
}

}  // namespace vuvedu::commands
