// The standalone root and its `completion` command.
#include "cmd/vuvedu/commands/root.h"

#include <cstdlib>
#include <iostream>

#include "cmd/vuvedu/commands/account.h"
#include "cmd/vuvedu/commands/admin/admin.h"
#include "cmd/vuvedu/commands/appset.h"
#include "cmd/vuvedu/commands/cluster.h"
#include "cmd/vuvedu/commands/initialize/initialize.h"
#include "cmd/vuvedu/commands/login.h"
#include "cmd/vuvedu/commands/project.h"
#include "cmd/vuvedu/commands/repo.h"
#include "platform/cli/completion.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/gofmt/gofmt.h"
#include "util/process/exit.h"

namespace vuvedu::commands {

// Builds the standalone root command and the script text its `completion` command emits.
// NewCommand makes one ClientOptions object, attaches `completion` at once, then `version` and the
// families as lazy entries whose build closures hold that object by shared_ptr. The global flags
// are bound to the same object, so a value parsed on the root is visible to whichever command gets
// built. The completion command calls back into NewCommand for a fresh tree and passes it to a
// shell generator. The bash and zsh scripts also carry the shell functions at the end, which run
// the program again to list names.
std::vector<pcli::LazyCommand> Families(ClientOptionsPtr opts) {
  using initialize::InitCommand;
  std::vector<pcli::LazyCommand> out;
  // Appends one entry, so the order of the calls below is the order of the result. Arguments come
  // by value and are moved on. The designated initializers have to follow the declaration order of
  // the LazyCommand fields, or this does not compile.
  auto add = [&](std::string use, std::string short_description,
                 std::function<std::unique_ptr<pcli::Command>()> build,
                 std::vector<std::string> aliases = {}) {
    out.push_back({.use = std::move(use),
                   .short_description = std::move(short_description),
                   .aliases = std::move(aliases),
                   .build = std::move(build)});
  };
  // `opts` is captured by copy because the closure runs after Families has returned; a reference
  // to the parameter would dangle by then. The loading rules are likewise created inside the
  // closure, when the command is built and not when it is listed.
  add("cluster", "Manage cluster credentials", [opts] {
    return InitCommand(
        NewClusterCommand(opts, std::make_shared<kube::LoadingRules>(kube::DefaultLoadingRules())));
  });
  add("app", "Manage applications", [opts] { return InitCommand(NewApplicationCommand(opts)); });
  add("appset", "Manage ApplicationSets", [opts] { return InitCommand(NewAppSetCommand(opts)); });
  // login, relogin, context, logout and admin are returned as their constructors made them; the
  // other families pass through InitCommand first.
  add("login SERVER", "Log in to Vorn CD", [opts] { return NewLoginCommand(opts); });
  add("relogin", "Refresh an expired authenticate token",
      [opts] { return NewReloginCommand(opts); });
  add("repo", "Manage repository connection parameters",
      [opts] { return InitCommand(NewRepoCommand(opts)); });
  add("repocreds", "Manage credential templates for repositories",
      [opts] { return InitCommand(NewRepoCredsCommand(opts)); });
  // The use line, description and aliases given here are what a listing shows before the build
  // runs. They must equal those set by the constructor, so an alias such as "ctx" added in one
  // place must be added in the other; FamiliesAreListedAsTheyAreBuilt compares the two.
  add("context [CONTEXT]", "Switch between contexts", [opts] { return NewContextCommand(opts); },
      {"ctx"});
  add("proj", "Manage projects", [opts] { return InitCommand(NewProjectCommand(opts)); },
      {"project"});
  add("account", "Manage account settings",
      [opts] { return InitCommand(NewAccountCommand(opts)); });
  add("logout CONTEXT", "Log out from Vorn CD", [opts] { return NewLogoutCommand(opts); });
  add("cert", "Manage repository certificates and SSH known hosts entries",
      [opts] { return InitCommand(NewCertCommand(opts)); });
  add("gpg", "Manage GPG keys used for signature verification",
      [opts] { return InitCommand(NewGPGCommand(opts)); });
  add("admin", admin::kAdminShortDescription, [opts] { return admin::NewAdminCommand(opts); });
  add("configure", "Manage local configuration",
      [opts] { return InitCommand(NewConfigureCommand(opts)); });
  return out;
}

std::unique_ptr<pcli::Command> NewCommand() {
  auto opts = std::make_shared<apiclient::ClientOptions>();
  auto root = std::make_unique<pcli::Command>();
  root->use = "vuvedu";
  root->short_description = "vuvedu controls a Vorn CD server";
  root->disable_auto_gen_tag = true;
  root->silence_usage = true;
  // A bare `vuvedu` counts as success: the help is printed and the empty status carries no error.
  root->run = [](pcli::Command& c, const pcli::Args&) -> errors::Status {
    c.Help();
    return {};
  };
  // Completes the root's own arguments with plugin names, so an executable `vuvedu-foo` on PATH is
  // offered as `foo`. The directive is an optional output and may be null; kNoFileComp keeps the
  // shell from adding file names to the offer.
  root->valid_args_function = [](pcli::Command&, const pcli::Args&, std::string_view,
                                 pcli::CompletionDirective* directive) {
    if (directive != nullptr) *directive = pcli::CompletionDirective::kNoFileComp;
    return ListAvailablePlugins();
  };
  // Building this one eagerly is fine because NewCompletionCommand calls NewCommand only inside
  // its run handler. Calling it while the command is being constructed would recurse without end.
  root->AddCommand(NewCompletionCommand());
  root->AddLazyCommand({.use = "version",
                        .short_description = "Print version information",
                        .build = [opts] { return initialize::InitCommand(NewVersionCmd(opts)); }});
  // The temporary vector lives until the loop ends, so moving each entry out of it is valid.
  // Attaching in this order puts the families after `completion` and `version`.
  for (auto& family : Families(opts)) root->AddLazyCommand(std::move(family));
  // The flags write into `opts`, which the subcommands keep alive as long as the root.
  initialize::AddGlobalFlags(*root, *opts, "json");
  return root;
}

std::unique_ptr<pcli::Command> NewCompletionCommand() {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "completion SHELL";
  cmd->short_description =
      "output shell completion code for the specified shell (bash, zsh or fish)";
  cmd->long_description = R"(Write bash, zsh or fish shell completion code to standard output.

For bash, ensure you have bash completions installed and enabled.
To access completions in your current shell, run
$ source <(vuvedu completion bash)
Alternatively, write it to a file and source in .bash_profile

For zsh, add the following to your ~/.zshrc file:
source <(vuvedu completion zsh)
compdef _vuvedu vuvedu

Optionally, also add the following, in case you are getting errors involving compdef & compinit such as "command not found: compdef":
autoload -Uz compinit
compinit
)";
  cmd->example = cli::Examples(R"(
# For bash
source <(vuvedu completion bash)

# For zsh
vuvedu completion zsh > _vuvedu
source _vuvedu

# For fish
vuvedu completion fish > ~/.config/fish/completions/vuvedu.fish
source ~/.config/fish/completions/vuvedu.fish

# For PowerShell
vuvedu completion powershell > vuvedu.ps1
# Then add ". /path/to/vuvedu.ps1" to your PowerShell profile)");
  cmd->run = [](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    // Both `completion` and `completion bash zsh` end here with the help and status 1. The exit
    // must not return: with no arguments, args[0] below would read past the end of an empty list.
    if (args.size() != 1) {
      c.Help();
      process::Exit(1);
    }
    const std::string& shell = args[0];
    // The script describes a newly built standalone tree, not the tree `c` belongs to. The output
    // is therefore the same when this command hangs on another root, and the flags parsed for this
    // run do not touch it.
    auto root = NewCommand();
    errors::Status st;
    std::ostream& out = std::cout;
    // Names are compared exactly, so `Bash` falls through to the error branch. The bash and zsh
    // generators take kBashCompletionFunc as well; the fish and PowerShell ones get the command
    // tree alone.
    if (shell == "bash") {
      st = pcli::GenBashCompletion(*root, out, kBashCompletionFunc);
    } else if (shell == "zsh") {
      st = pcli::GenZshCompletion(*root, out, kBashCompletionFunc);
    } else if (shell == "fish") {
      st = pcli::GenFishCompletion(*root, out);
    } else if (shell == "powershell") {
      st = pcli::GenPowerShellCompletion(*root, out);
    } else {
      std::cout << gofmt::Sprintf(
          "Invalid shell '%s'. The supported shells are bash, zsh and fish.\n", shell);
      process::Exit(1);
    }
    // Flushing before the status check puts whatever was generated on standard output even when
    // Fatal then ends the process.
    out << std::flush;
    if (!st) cli::Fatal(1, st.error().message());
    return {};
  };
  return cmd;
}

// Positions count the non-flag words from the program at 0. For `vuvedu proj role get myproj ""`,
// word 4 is `myproj`, which is neither empty nor the word being completed, so __vuvedu_proj_role
// moves on to word 5, finds it open and lists the roles of `myproj`. The case labels are command
// paths joined with underscores, so renaming a command means renaming its label. `cur`,
// `last_command` and `__vuvedu_offer` must come from the surrounding script. A failing program
// call offers nothing, and its error text is dropped to keep it off the prompt.
const std::string_view kBashCompletionFunc = R"SH(__vuvedu_complete_words()
{
    local out
    if out=$("$@" 2>/dev/null); then
        __vuvedu_offer "$out"
    fi
}

# The words of the command line that are not flags; the program is word 0.
__vuvedu_positional()
{
    local w
    __vuvedu_words=()
    for w in "${COMP_WORDS[@]}"; do
        case "$w" in
            -*) ;;
            *) __vuvedu_words+=("$w") ;;
        esac
    done
}

# Whether the positional word $1 is still to be completed: empty, or the word being completed.
__vuvedu_open()
{
    local w="${__vuvedu_words[$1]}"
    [[ -z "$w" || "$w" == "$cur" ]]
}

__vuvedu_list_apps()
{
    __vuvedu_complete_words vuvedu app list --output name
}

__vuvedu_list_servers()
{
    __vuvedu_complete_words vuvedu cluster list --output server
}

__vuvedu_list_repos()
{
    __vuvedu_complete_words vuvedu repo list --output url
}

__vuvedu_list_projects()
{
    __vuvedu_complete_words vuvedu proj list --output name
}

__vuvedu_list_namespaces()
{
    local out
    if out=$(kubectl get namespaces --no-headers 2>/dev/null | awk '{print $1}'); then
        __vuvedu_offer "$out"
    fi
}

__vuvedu_app_rollback()
{
    __vuvedu_positional
    if __vuvedu_open 3; then
        __vuvedu_list_apps
    elif __vuvedu_open 4; then
        __vuvedu_complete_words vuvedu app history "${__vuvedu_words[3]}" --output id
    fi
}

__vuvedu_proj_server_namespace()
{
    __vuvedu_positional
    if __vuvedu_open 3; then
        __vuvedu_list_projects
    elif __vuvedu_open 4; then
        __vuvedu_list_servers
    elif __vuvedu_open 5; then
        __vuvedu_list_namespaces
    fi
}

__vuvedu_proj_role()
{
    __vuvedu_positional
    if __vuvedu_open 4; then
        __vuvedu_list_projects
    elif __vuvedu_open 5; then
        __vuvedu_complete_words vuvedu proj role list "${__vuvedu_words[4]}" --output=name
    fi
}

__vuvedu_custom_func()
{
    case ${last_command} in
        vuvedu_app_delete | vuvedu_app_diff | vuvedu_app_edit | vuvedu_app_get | \
        vuvedu_app_history | vuvedu_app_manifests | vuvedu_app_patch-resource | vuvedu_app_set | \
        vuvedu_app_sync | vuvedu_app_terminate-op | vuvedu_app_unset | vuvedu_app_wait | \
        vuvedu_app_create)
            __vuvedu_list_apps
            ;;
        vuvedu_app_rollback)
            __vuvedu_app_rollback
            ;;
        vuvedu_cluster_get | vuvedu_cluster_rm | vuvedu_cluster_set | vuvedu_cluster_add | \
        vuvedu_login)
            __vuvedu_list_servers
            ;;
        vuvedu_repo_rm | vuvedu_repo_add)
            __vuvedu_list_repos
            ;;
        vuvedu_proj_add-destination | vuvedu_proj_remove-destination)
            __vuvedu_proj_server_namespace
            ;;
        vuvedu_proj_add-source | vuvedu_proj_remove-source | \
        vuvedu_proj_allow-cluster-resource | vuvedu_proj_allow-namespace-resource | \
        vuvedu_proj_deny-cluster-resource | vuvedu_proj_deny-namespace-resource | \
        vuvedu_proj_delete | vuvedu_proj_edit | vuvedu_proj_get | vuvedu_proj_set | \
        vuvedu_proj_role_list)
            __vuvedu_list_projects
            ;;
        vuvedu_proj_role_remove-policy | vuvedu_proj_role_add-policy | vuvedu_proj_role_create | \
        vuvedu_proj_role_delete | vuvedu_proj_role_get | vuvedu_proj_role_create-token | \
        vuvedu_proj_role_delete-token)
            __vuvedu_proj_role
            ;;
        *)
            ;;
    esac
}
)SH";

}  // namespace vuvedu::commands
