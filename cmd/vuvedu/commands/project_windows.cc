// `proj windows`: the sync windows of a project, addressed by their position in the list.
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cmd/vuvedu/commands/project.h"
#include "cmd/vuvedu/commands/repo.h"
#include "pkg/apis/application/v1alpha1/sync_window.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/cli/prompt.h"
#include "util/gofmt/gofmt.h"
#include "util/process/exit.h"
#include "util/tabwriter/tabwriter.h"

namespace vuvedu::commands {
namespace {

// Builds the command tree that lists and edits the sync windows in a project's spec. The editing
// commands check the argument count, open a client, fetch the whole project, change the local copy
// and send it back, so nothing is stored before that last step. Those that take an ID parse it
// before opening a connection. Flag values live in a shared object that is filled during flag
// parsing and read when the run callback executes. The list command stops after the fetch and
// prints a table, JSON or YAML.
constexpr std::string_view kIDHint =
    "Requires ID which can be found by running \"vuvedu proj windows list PROJECT\"";

// The window ID argument as a decimal integer (optional sign); anything else ends through the
// shared error check before any connection.
int ParseWindowID(const std::string& text) {
  std::string_view digits = text;
  // std::from_chars accepts a leading minus but no plus, so one plus is taken off first and "+2"
  // reads as 2.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int id = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // A conversion that stops early still reports success, so the end comparison is what refuses
  // "3x", which yields 3 with ptr left on the x. Numbers too big for int fail through ec.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
    cli::CheckError(gofmt::Errorf("strconv.Atoi: parsing %q: invalid syntax", text));
  }
  return id;
}

// The window with that ID; an unknown ID ends the process with status 1 and nothing written.
v1alpha1::SyncWindow& WindowOrDie(v1alpha1::AppProject& proj, int id) {
  auto& windows = proj.spec.sync_windows;
  // The sign is tested before the cast, so the cast sees values from zero up. With three windows
  // the IDs 0 to 2 pass and 3 is refused.
  if (id < 0 || static_cast<size_t>(id) >= windows.size()) {
    cli::Fatal(1, gofmt::Sprintf("window with id '%d' not found", id));
  }
  // The reference points into the caller's project, so a change through it is part of what the
  // caller sends later. It becomes invalid if the window list is resized.
  return windows[static_cast<size_t>(id)];
}

std::unique_ptr<pcli::Command> NewWindowsCommand(std::string use, std::string short_description,
                                                 std::string long_description,
                                                 std::string example) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = std::move(use);
  cmd->short_description = std::move(short_description);
  cmd->long_description = std::move(long_description);
  cmd->example = cli::Examples(example);
  return cmd;
}

// Serves both enable-manual-sync and disable-manual-sync: enable picks the words of the help texts
// and, captured by the callback, is the value stored in the window.
std::unique_ptr<pcli::Command> ManualSyncCommand(ClientOptionsPtr opts, bool enable) {
  const std::string verb = enable ? "enable" : "disable";
  const std::string title = enable ? "Enable" : "Disable";
  auto cmd =
      NewWindowsCommand(verb + "-manual-sync PROJECT ID", title + " manual sync for a sync window",
                        title + " manual sync for a sync window. " + std::string(kIDHint),
                        gofmt::Sprintf(R"(
  # %s manual sync for a sync window for the Project
  vuvedu proj windows %s-manual-sync PROJECT ID

  # %s manual sync for a window set on the default project with Id 0
  vuvedu proj windows %s-manual-sync default 0)",
                                       title, verb, title, verb));
  cmd->run = [opts, enable](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    HelpUnless(c, args.size() == 2);
    // Parsed before the client is opened, so a malformed ID is reported even when the project does
    // not exist.
    const int id = ParseWindowID(args[1]);
    auto ctx = c.Context();
    auto projects = OpenProjectClient(opts, c);
    auto proj = GetProjectOrDie(ctx, projects, args[0]);
    WindowOrDie(proj, id).manual_sync = enable;
    UpdateProjectOrDie(ctx, projects, proj);
    return {};
  };
  return cmd;
}

// Flag targets for add and update. The flag set keeps the addresses of these fields, so the object
// sits in a shared_ptr that the run callback captures and that outlives the factory function.
// update registers no flags for kind, manual_sync and use_and_operator and does not pass them on.
struct WindowFlags {
  std::string kind;
  std::string schedule;
  std::string duration;
  std::vector<std::string> applications;
  std::vector<std::string> namespaces;
  std::vector<std::string> clusters;
  bool manual_sync = false;
  std::string time_zone;
  bool use_and_operator = false;
  std::string description;
};

// Registers what add and update have in common; time_zone is left to the callers, which give it
// different help texts. The slice flags split at commas, so "a,b" arrives as two entries.
void AddCommonWindowFlags(pcli::FlagSet& fl, WindowFlags& f) {
  fl.StringVar(&f.schedule, "schedule", "",
               "Sync window schedule in cron format. (e.g. --schedule \"0 22 * * *\")");
  fl.StringVar(&f.duration, "duration", "", "Sync window duration. (e.g. --duration 1h)");
  fl.StringSliceVar(&f.applications, "applications", {},
                    "Applications that the schedule will be applied to. Comma separated, wildcards "
                    "supported (e.g. --applications prod-\\*,website)");
  fl.StringSliceVar(&f.namespaces, "namespaces", {},
                    "Namespaces that the schedule will be applied to. Comma separated, wildcards "
                    "supported (e.g. --namespaces default,\\*-prod)");
  fl.StringSliceVar(&f.clusters, "clusters", {},
                    "Clusters that the schedule will be applied to. Comma separated, wildcards "
                    "supported (e.g. --clusters prod,staging)");
  fl.StringVar(&f.description, "description", "", "Sync window description");
}

std::unique_ptr<pcli::Command> NewAddCommand(ClientOptionsPtr opts) {
  auto f = std::make_shared<WindowFlags>();
  auto cmd = NewWindowsCommand("add PROJECT", "Add a sync window to a project", "", R"(
  # Add a 1 hour allow sync window
  vuvedu proj windows add PROJECT \
      --kind allow \
      --schedule "0 22 * * *" \
      --duration 1h \
      --applications "*" \
      --description "Ticket 123"

  # Add a deny sync window with the ability to manually sync.
  vuvedu proj windows add PROJECT \
      --kind deny \
      --schedule "30 10 * * *" \
      --duration 30m \
      --applications "prod-\\*,website" \
      --namespaces "default,\\*-prod" \
      --clusters "prod,staging" \
      --manual-sync \
      --description "Ticket 123")");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    HelpUnless(c, args.size() == 1);
    auto ctx = c.Context();
    auto projects = OpenProjectClient(opts, c);
    auto proj = GetProjectOrDie(ctx, projects, args[0]);
    // The callback checks none of the flag values itself; an error from AddWindow ends the command
    // before the update is sent.
    cli::CheckError(proj.spec.AddWindow(f->kind, f->schedule, f->duration, f->applications,
                                        f->namespaces, f->clusters, f->manual_sync, f->time_zone,
                                        f->use_and_operator, f->description));
    UpdateProjectOrDie(ctx, projects, proj);
    return {};
  };
  auto& fl = cmd->Flags();
  fl.StringVarP(&f->kind, "kind", "k", "", "Sync window kind, either allow or deny");
  AddCommonWindowFlags(fl, *f);
  fl.BoolVar(&f->manual_sync, "manual-sync", false,
             "Allow manual syncs for both deny and allow windows");
  fl.StringVar(&f->time_zone, "time-zone", "UTC", "Time zone of the sync window");
  fl.BoolVar(&f->use_and_operator, "use-and-operator", false,
             "Use AND operator for matching applications, namespaces and clusters instead of the "
             "default OR operator");
  return cmd;
}

// Removing a window moves the later ones down by one: deleting 0 and then 1 from a list of three
// removes the windows first shown as 0 and 2.
std::unique_ptr<pcli::Command> NewDeleteCommand(ClientOptionsPtr opts) {
  auto cmd = NewWindowsCommand(
      "delete PROJECT ID", "Delete a sync window from a project. " + std::string(kIDHint), "", R"(
  # Delete a sync window from a project (default) with ID 0
  vuvedu proj windows delete default 0

  # Delete a sync window from a project (new-project) with ID 1
  vuvedu proj windows delete new-project 1)");
  cmd->run = [opts](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    HelpUnless(c, args.size() == 2);
    const int id = ParseWindowID(args[1]);
    auto ctx = c.Context();
    auto projects = OpenProjectClient(opts, c);
    auto proj = GetProjectOrDie(ctx, projects, args[0]);
    // Runs before the question and changes the local copy alone, so an unknown ID fails without
    // asking the user. That error comes from DeleteWindow and not from WindowOrDie, hence status
    // 20 here and 1 in the other ID commands.
    cli::CheckError(proj.spec.DeleteWindow(id));
    auto prompt = cli::NewPrompt(opts->prompts_enabled);
    if (!prompt.Confirm("Are you sure you want to delete sync window? [y/n]")) {
      // Returning here drops the edited copy; the stored project is unchanged, and a cancelled
      // deletion counts as success.
      std::cout << "The command to delete the sync window was cancelled\n";
      return {};
    }
    UpdateProjectOrDie(ctx, projects, proj);
    return {};
  };
  return cmd;
}

// Changes a window in place, so its ID stays the same. Update gets the flag values without
// learning which ones the user typed; an omitted flag arrives as its default.
std::unique_ptr<pcli::Command> NewUpdateCommand(ClientOptionsPtr opts) {
  auto f = std::make_shared<WindowFlags>();
  auto cmd = NewWindowsCommand("update PROJECT ID", "Update a project sync window",
                               "Update a project sync window. " + std::string(kIDHint), R"(
  # Change a sync window's schedule
  vuvedu proj windows update PROJECT ID \
      --schedule "0 20 * * *")");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    HelpUnless(c, args.size() == 2);
    const int id = ParseWindowID(args[1]);
    auto ctx = c.Context();
    auto projects = OpenProjectClient(opts, c);
    auto proj = GetProjectOrDie(ctx, projects, args[0]);
    auto& window = WindowOrDie(proj, id);
    cli::CheckError(v1alpha1::Update(window, f->schedule, f->duration, f->applications,
                                     f->namespaces, f->clusters, f->time_zone, f->description));
    UpdateProjectOrDie(ctx, projects, proj);
    return {};
  };
  auto& fl = cmd->Flags();
  AddCommonWindowFlags(fl, *f);
  // UTC is passed even when this flag is omitted, so changing just the duration of a window in
  // Europe/Berlin also sets its zone to UTC. Repeat the zone on an update to keep it.
  fl.StringVar(&f->time_zone, "time-zone", "UTC",
               "Time zone of the sync window. (e.g. --time-zone \"America/New_York\")");
  return cmd;
}

// An empty list becomes a dash so that its table column still shows something; a and b become
// "a,b".
std::string JoinOrDash(const std::vector<std::string>& list) {
  if (list.empty()) return "-";
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

// Writes the table for the wide format. The ID column is the vector index, the number that
// WindowOrDie and DeleteWindow take, so the rows must keep the stored order.
void PrintSyncWindows(const v1alpha1::AppProject& proj) {
  tabwriter::Writer w(std::cout, 0, 0, 2, ' ', 0);
  auto row = [&w](const std::vector<std::string>& cells) {
    std::string line;
    // Every cell, the last one too, ends in a tab, since tabwriter aligns tab-terminated cells;
    // this leaves padding blanks at the end of the line.
    for (const auto& cell : cells) line += cell + "\t";
    w.Write(line + "\n");
  };
  row({"ID", "STATUS", "KIND", "SCHEDULE", "DURATION", "APPLICATIONS", "NAMESPACES", "CLUSTERS",
       "MANUALSYNC", "TIMEZONE", "USEANDOPERATOR"});
  const auto& windows = proj.spec.sync_windows;
  if (v1alpha1::HasWindows(windows)) {
    for (size_t i = 0; i < windows.size(); ++i) {
      const auto& win = windows[i];
      // IsActive can come back without a value; such a window is shown as Inactive and does not
      // stop the listing.
      auto active = v1alpha1::IsActive(win);
      row({std::to_string(i), active && *active ? "Active" : "Inactive", win.kind, win.schedule,
           win.duration, JoinOrDash(win.applications), JoinOrDash(win.namespaces),
           JoinOrDash(win.clusters), win.manual_sync ? "Enabled" : "Disabled", win.time_zone,
           win.use_and_operator ? "Enabled" : "Disabled"});
    }
  }
  // Column widths depend on the longest cell, so rows may be held back until this flush.
  w.Flush();
}

std::unique_ptr<pcli::Command> NewWindowsListCommand(ClientOptionsPtr opts) {
  auto output = std::make_shared<std::string>();
  auto cmd = NewWindowsCommand("list PROJECT", "List project sync windows", "", R"(
  # List project windows
  vuvedu proj windows list PROJECT

  # List project windows in yaml format
  vuvedu proj windows list PROJECT -o yaml)");
  cmd->run = [opts, output](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    HelpUnless(c, args.size() == 1);
    auto ctx = c.Context();
    auto projects = OpenProjectClient(opts, c);
    auto proj = GetProjectOrDie(ctx, projects, args[0]);
    if (output->empty() || *output == "wide") {
      PrintSyncWindows(proj);
    } else if (*output == "json" || *output == "yaml") {
      auto items = nlohmann::ordered_json::array();
      for (const auto& win : proj.spec.sync_windows) {
        // The codec's text is parsed into ordered_json because that type keeps the keys in the
        // order written; plain json would sort them.
        items.push_back(nlohmann::ordered_json::parse(codec::ToJSON(win)));
      }
      cli::CheckError(cli::PrintResourceList(items, *output, false));
    } else {
      UnknownOutputFormat(*output);
    }
    return {};
  };
  cmd->Flags().StringVarP(output.get(), "output", "o", "wide",
                          "Output format. One of: json|yaml|wide");
  return cmd;
}

}  // namespace

std::unique_ptr<pcli::Command> NewProjectWindowsCommand(ClientOptionsPtr opts) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "windows";
  cmd->short_description = "Manage a project's sync windows";
  cmd->example = cli::Examples(R"(
  # Add a sync window to a project
  vuvedu proj windows add my-project \
  --kind allow \
  --schedule "0 0 * * 1-5" \
  --duration 1h \
  --applications "*"

  # Delete a sync window from a project
  vuvedu proj windows delete <project-name> <window-id>

  # List project sync windows
  vuvedu proj windows list <project-name>)");
  // Reached when no subcommand is named: help is printed and the status is 1. The lambda needs no
  // return statement because Exit does not come back.
  cmd->run = [](pcli::Command& c, const pcli::Args&) -> errors::Status {
    c.Help();
    process::Exit(1);
  };
  cmd->AddCommand(ManualSyncCommand(opts, false));
  cmd->AddCommand(ManualSyncCommand(opts, true));
  cmd->AddCommand(NewAddCommand(opts));
  cmd->AddCommand(NewDeleteCommand(opts));
  cmd->AddCommand(NewWindowsListCommand(opts));
  cmd->AddCommand(NewUpdateCommand(opts));
  return cmd;
}

}  // namespace vuvedu::commands
