// The commands that add one entry to, or remove one entry from, a list of a project: signature
// keys, destinations, source repositories, source namespaces, the orphaned-resources ignore list
// and destination service accounts.
#include <algorithm>
#include <functional>
#include <iostream>

#include "cmd/vuvedu/commands/project.h"
#include "util/cli/print.h"
#include "util/collections/vectors.h"
#include "util/git/url.h"
#include "util/gofmt/gofmt.h"
#include "util/gpg/keyid.h"
#include "util/log/log.h"

namespace vuvedu::commands {
namespace {

// What a change of the project concluded.
struct Outcome {
  // True asks PermissionCommand to send the changed project back; false leaves the stored project
  // alone, whatever the change did to the copy in memory.
  bool write = false;
  std::string notice;  // printed on standard output when nothing is written
};

// A refusal that ends the process at fatal level (status 1) without writing.
[[noreturn]] void Refuse(std::string_view message) { log::Fatal(message); }

// Returned by a change after it has modified the project in place. The notice stays empty, since
// it is printed only when nothing is written.
Outcome Write() { return {.write = true}; }
// The text is printed as it stands, so it must bring its own newline. The command still succeeds
// afterwards, unlike Refuse, which ends the process.
Outcome Notice(std::string text) { return {.write = false, .notice = std::move(text)}; }

using Change = std::function<Outcome(v1alpha1::AppProject&, const pcli::Args&)>;
using LocalCheck = std::function<void(const pcli::Args&)>;

// One permission command: the argument count, the checks made before connecting, then Get,
// the change, and Update when the change asks for it.
std::unique_ptr<pcli::Command> PermissionCommand(ClientOptionsPtr opts, std::string use,
                                                 std::string short_description, std::string example,
                                                 size_t nargs, Change change,
                                                 LocalCheck check = nullptr) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = std::move(use);
  cmd->short_description = std::move(short_description);
  cmd->example = cli::Examples(example);
  // Everything is captured by value because the closure is stored in the returned command and
  // outlives this call.
  cmd->run = [opts, nargs, change, check](pcli::Command& c,
                                          const pcli::Args& args) -> errors::Status {
    // The check and the change index args up to nargs - 1, so the count has to be settled before
    // either runs. args[0] is the project name in every command built here.
    HelpUnless(c, args.size() == nargs);
    // Runs before the client is opened, so a bad argument is refused without reading the project.
    // Commands that pass no check hold an empty function, which tests false.
    if (check) check(args);
    auto ctx = c.Context();
    auto projects = OpenProjectClient(opts, c);
    auto proj = GetProjectOrDie(ctx, projects, args[0]);
    // Edits proj in place and may not return: a Refuse inside the change ends the process, so the
    // Update below is never reached with a refused project.
    Outcome outcome = change(proj, args);
    if (!outcome.write) {
      std::cout << outcome.notice;
      return {};
    }
    UpdateProjectOrDie(ctx, projects, proj);
    return {};
  };
  return cmd;
}

}  // namespace

// Builds six commands, each from a lambda that edits one list in p.spec and reports through
// Outcome. Where the arguments can be judged without the project, a second lambda does so before
// connecting. An entry that is already there, or is missing on removal, is refused for keys and
// destinations but only noticed for sources.
std::vector<std::unique_ptr<pcli::Command>> NewProjectSignatureDestinationSourceCommands(
    ClientOptionsPtr opts) {
  std::vector<std::unique_ptr<pcli::Command>> out;

  out.push_back(PermissionCommand(
      opts, "add-signature-key PROJECT KEY-ID", "Add GnuPG signature key to project", R"(
  # Add GnuPG signature key KEY-ID to project PROJECT
  vuvedu proj add-signature-key PROJECT KEY-ID)",
      2,
      [](v1alpha1::AppProject& p, const pcli::Args& args) {
        const std::string& key = args[1];
        // IDs are compared as exact text, so the same ID in another spelling counts as a different
        // entry.
        for (const auto& k : p.spec.signature_keys) {
          if (k.key_id == key) Refuse("Specified signature key is already defined in project");
        }
        p.spec.signature_keys.push_back({.key_id = key});
        return Write();
      },
      [](const pcli::Args& args) {
        // Only an ID that fits neither form is refused. The test looks at the text alone and does
        // not tell whether such a key exists.
        if (!gpg::IsShortKeyID(args[1]) && !gpg::IsLongKeyID(args[1])) {
          Refuse(gofmt::Sprintf("%s is not a valid GnuPG key ID", args[1]));
        }
      }));

  out.push_back(PermissionCommand(
      opts, "remove-signature-key PROJECT KEY-ID", "Remove GnuPG signature key from project", R"(
  # Remove GnuPG signature key KEY-ID from project PROJECT
  vuvedu proj remove-signature-key PROJECT KEY-ID)",
      2, [](v1alpha1::AppProject& p, const pcli::Args& args) {
        // The result tells whether an entry matched; without a match the command refuses, so an
        // unchanged project is not written.
        if (!collections::EraseFirst(p.spec.signature_keys,
                                     [&](const auto& k) { return k.key_id == args[1]; })) {
          Refuse("Specified signature key is not configured for project");
        }
        return Write();
      }));

  // Storage shared by the flag parser, which writes through the raw pointer given to BoolVar, and
  // the lambda, whose shared_ptr keeps it alive as long as the command can run. The lambda has to
  // read it at run time: a plain bool copied here would stay false whatever the user typed.
  auto by_name = std::make_shared<bool>(false);
  auto add_dest = PermissionCommand(
      opts, "add-destination PROJECT SERVER/NAME NAMESPACE", "Add project destination", R"(
  # Add project destination using a server URL (SERVER) in the specified namespace (NAMESPACE) on the project with name PROJECT
  vuvedu proj add-destination PROJECT SERVER NAMESPACE

  # Add project destination using a server name (NAME) in the specified namespace (NAMESPACE) on the project with name PROJECT
  vuvedu proj add-destination PROJECT NAME NAMESPACE --name)",
      3, [by_name](v1alpha1::AppProject& p, const pcli::Args& args) {
        // Only one of name and server is filled from args[1], chosen by --name, and the other
        // stays empty. With the arguments `demo prod web --name`, dest gets the name "prod", the
        // namespace "web" and no server.
        v1alpha1::ApplicationDestination dest;
        dest.namespace_ = args[2];
        (*by_name ? dest.name : dest.server) = args[1];
        for (const auto& d : p.spec.destinations) {
          // A duplicate needs the same namespace as well, so one server can be listed once for
          // each of several namespaces.
          if (d.namespace_ != dest.namespace_) continue;
          // The tests for non-empty values keep the unset field out of the comparison. Without
          // them, two different servers added for one namespace would match on their empty names
          // and the second would be refused.
          if ((!dest.server.empty() && dest.server == d.server) ||
              (!dest.name.empty() && dest.name == d.name)) {
            Refuse("Specified destination is already defined in project");
          }
        }
        p.spec.destinations.push_back(std::move(dest));
        return Write();
      });
  // The flag has to be registered before the next line, which moves the command into the list and
  // leaves add_dest null.
  add_dest->Flags().BoolVar(by_name.get(), "name", false, "Use name as destination instead server");
  out.push_back(std::move(add_dest));

  out.push_back(PermissionCommand(
      opts, "remove-destination PROJECT SERVER NAMESPACE", "Remove project destination", R"(
  # Remove the destination (SERVER) from the specified namespace (NAMESPACE) on the project with name PROJECT
  vuvedu proj remove-destination PROJECT SERVER NAMESPACE)",
      3, [](v1alpha1::AppProject& p, const pcli::Args& args) {
        // Server and namespace must both match, so entries for the same server in other namespaces
        // stay.
        if (!collections::EraseFirst(p.spec.destinations, [&](const auto& d) {
              return d.namespace_ == args[2] && d.server == args[1];
            })) {
          Refuse("Specified destination does not exist in project");
        }
        return Write();
      }));

  out.push_back(PermissionCommand(
      opts, "add-source PROJECT URL", "Add project source repository", R"(
  # Add a source repository (URL) to the project with name PROJECT
  vuvedu proj add-source PROJECT URL)",
      2,
      [](v1alpha1::AppProject& p, const pcli::Args& args) {
        // The first entry that covers the URL ends the search without a write. Since SameURL
        // decides and not plain equality, the notice prints the stored spelling, which can differ
        // from what the user typed.
        for (const auto& src : p.spec.source_repos) {
          if (src == "*") return Notice("Source repository '*' already allowed in project\n");
          if (git::SameURL(src, args[1])) {
            return Notice(
                gofmt::Sprintf("Source repository '%s' already allowed in project\n", src));
          }
        }
        p.spec.source_repos.push_back(args[1]);
        return Write();
      },
      [](const pcli::Args& args) {
        // No source would ever match an empty pattern.
        if (args[1].find_first_not_of(" \t\r\n") == std::string::npos) {
          Refuse(
              "Source repository URL is empty: give a repository URL, or '*' "
              "for every repository");
        }
      }));

  out.push_back(PermissionCommand(
      opts, "remove-source PROJECT URL", "Remove project source repository", R"(
  # Remove URL source repository to project PROJECT
  vuvedu proj remove-source PROJECT URL)",
      2, [](v1alpha1::AppProject& p, const pcli::Args& args) {
        // Matches exact text, unlike the SameURL test of add-source, so the URL must be given as
        // the project stores it, which is how PrintProject shows it.
        if (!collections::EraseFirst(p.spec.source_repos,
                                     [&](const auto& s) { return s == args[1]; })) {
          // A missing entry is not an error here: the notice is printed and the command returns
          // normally, so a script can repeat the removal.
          return Notice(
              gofmt::Sprintf("Source repository '%s' does not exist in project\n", args[1]));
        }
        return Write();
      }));
  return out;
}

// Builds the other six commands in the same way. Three of them also carry a flag, whose storage is
// a shared_ptr held by the lambdas that read it. Source namespaces answer a needless change with a
// notice; the ignore list and the service accounts refuse it.
std::vector<std::unique_ptr<pcli::Command>> NewProjectOrphanedNamespaceAccountCommands(
    ClientOptionsPtr opts) {
  std::vector<std::unique_ptr<pcli::Command>> out;

  auto add_name = std::make_shared<std::string>();
  auto add_ignore = PermissionCommand(
      opts, "add-orphaned-ignore PROJECT GROUP KIND", "Add a resource to orphaned ignore list", R"(
  # Add a resource of the specified GROUP and KIND to orphaned ignore list on the project with name PROJECT
  vuvedu proj add-orphaned-ignore PROJECT GROUP KIND

  # Add resources of the specified GROUP and KIND using a NAME pattern to orphaned ignore list on the project with name PROJECT
  vuvedu proj add-orphaned-ignore PROJECT GROUP KIND --name NAME)",
      3, [add_name](v1alpha1::AppProject& p, const pcli::Args& args) {
        // The pattern from --name is stored as typed and not expanded; without the flag the name
        // is empty.
        v1alpha1::OrphanedResourceKey key{.group = args[1], .kind = args[2], .name = *add_name};
        auto& orphaned = p.spec.orphaned_resources;
        // A project without this value has orphaned resources "disabled" (see
        // FormatOrphanedResources), so adding the first ignore entry also turns them on. A value
        // created here has nothing to compare with, so only the other branch looks for a
        // duplicate.
        if (!orphaned) {
          orphaned.emplace();
        } else if (std::find(orphaned->ignore.begin(), orphaned->ignore.end(), key) !=
                   orphaned->ignore.end()) {
          Refuse("Specified resource is already defined in the orphaned ignore list of project");
        }
        orphaned->ignore.push_back(std::move(key));
        return Write();
      });
  add_ignore->Flags().StringVar(add_name.get(), "name", "", "Resource name pattern");
  out.push_back(std::move(add_ignore));

  // Separate from add_name, because each of the two commands owns a --name flag and must not see
  // the other's value.
  auto remove_name = std::make_shared<std::string>();
  auto remove_ignore = PermissionCommand(
      opts, "remove-orphaned-ignore PROJECT GROUP KIND",
      "Remove a resource from orphaned ignore list", R"(
  # Remove a resource of the specified GROUP and KIND from orphaned ignore list on the project with name PROJECT
  vuvedu proj remove-orphaned-ignore PROJECT GROUP KIND

  # Remove resources of the specified GROUP and KIND using a NAME pattern from orphaned ignore list on the project with name PROJECT
  vuvedu proj remove-orphaned-ignore PROJECT GROUP KIND --name NAME)",
      3, [remove_name](v1alpha1::AppProject& p, const pcli::Args& args) {
        auto& orphaned = p.spec.orphaned_resources;
        // Must come before the dereference below. Refuse does not return, so orphaned holds a
        // value from here on.
        if (!orphaned) {
          Refuse("Specified resource does not exist in the orphaned ignore list of project");
        }
        v1alpha1::OrphanedResourceKey key{.group = args[1], .kind = args[2], .name = *remove_name};
        // Only the entry goes. When it was the last one, orphaned_resources stays set with an
        // empty list, and the project still shows as "enabled (warn=...)" without an ignored
        // count.
        if (!collections::EraseFirst(orphaned->ignore, [&](const auto& k) { return k == key; })) {
          Refuse("Specified resource does not exist in the orphaned ignore of project");
        }
        return Write();
      });
  remove_ignore->Flags().StringVar(remove_name.get(), "name", "", "Resource name pattern");
  out.push_back(std::move(remove_ignore));

  out.push_back(PermissionCommand(
      opts, "add-source-namespace PROJECT NAMESPACE", "Add source namespace to the AppProject", R"(
  # Add Kubernetes namespace as source namespace to the AppProject where application resources are allowed to be created in.
  vuvedu proj add-source-namespace PROJECT NAMESPACE)",
      2, [](v1alpha1::AppProject& p, const pcli::Args& args) {
        // Apart from "*", entries are compared as plain text and not as patterns: an existing
        // "team-*" does not stop "team-a" from being added.
        for (const auto& ns : p.spec.source_namespaces) {
          if (ns == "*") return Notice("Source namespace '*' already allowed in project\n");
          if (ns == args[1]) {
            return Notice(
                gofmt::Sprintf("Source namespace '%s' already allowed in project\n", args[1]));
          }
        }
        p.spec.source_namespaces.push_back(args[1]);
        return Write();
      }));

  out.push_back(PermissionCommand(
      opts, "remove-source-namespace PROJECT NAMESPACE",
      "Removes the source namespace from the AppProject", R"(
  # Remove source NAMESPACE in PROJECT
  vuvedu proj remove-source-namespace PROJECT NAMESPACE)",
      2, [](v1alpha1::AppProject& p, const pcli::Args& args) {
        // The entry "*" is left out of the match on purpose of the rule that this command cannot
        // remove it. Asking for "*" therefore ends in the same notice as an unknown namespace,
        // whose wording covers both cases.
        if (!collections::EraseFirst(p.spec.source_namespaces,
                                     [&](const auto& ns) { return ns != "*" && ns == args[1]; })) {
          return Notice(gofmt::Sprintf(
              "Source namespace '%s' does not exist in project or cannot be removed\n", args[1]));
        }
        return Write();
      }));

  // Read by both lambdas below, by the check before connecting and by the change afterwards, so
  // each holds its own shared_ptr to the one value the flag sets.
  auto sa_namespace = std::make_shared<std::string>();
  auto add_sa = PermissionCommand(
      opts, "add-destination-service-account PROJECT SERVER NAMESPACE SERVICE_ACCOUNT",
      "Add project destination's default service account", R"(
  # Add project destination service account (SERVICE_ACCOUNT) for a server URL (SERVER) in the specified namespace (NAMESPACE) on the project with name PROJECT
  vuvedu proj add-destination-service-account PROJECT SERVER NAMESPACE SERVICE_ACCOUNT

  # Add project destination service account (SERVICE_ACCOUNT) from a different namespace
  vuvedu proj add-destination-service-account PROJECT SERVER NAMESPACE SERVICE_ACCOUNT --service-account-namespace ACCOUNT_NAMESPACE)",
      4,
      [sa_namespace](v1alpha1::AppProject& p, const pcli::Args& args) {
        // Namespace and account are joined into one string. The account "deployer" with
        // --service-account-namespace ops is stored as "ops:deployer"; without the flag it is
        // stored as "deployer".
        v1alpha1::ApplicationDestinationServiceAccount account{
            .server = args[1],
            .namespace_ = args[2],
            .default_service_account =
                sa_namespace->empty() ? args[3] : *sa_namespace + ":" + args[3]};
        for (const auto& a : p.spec.destination_service_accounts) {
          // Namespace, server and joined account must all be equal, so one destination can appear
          // again with another account. An empty server or account never counts as a duplicate.
          if (a.namespace_ == account.namespace_ && !account.server.empty() &&
              a.server == account.server && !account.default_service_account.empty() &&
              a.default_service_account == account.default_service_account) {
            Refuse("Specified destination service account is already defined in project");
          }
        }
        p.spec.destination_service_accounts.push_back(std::move(account));
        return Write();
      },
      [sa_namespace](const pcli::Args& args) {
        // A "*" anywhere in the value is refused; an unset flag is empty and passes. SERVER and
        // NAMESPACE are not tested, so a pattern is accepted there.
        if (sa_namespace->find('*') != std::string::npos) {
          Refuse(
              "service-account-namespace for DestinationServiceAccount must not contain "
              "wildcards");
        }
        if (args[3].find('*') != std::string::npos) {
          Refuse("ServiceAccount for DestinationServiceAccount must not contain wildcards");
        }
      });
  // Registered before add_sa is moved into the list, like the other flags.
  add_sa->Flags().StringVar(sa_namespace.get(), "service-account-namespace", "",
                            "Use service-account-namespace as namespace where the service "
                            "account is present");
  out.push_back(std::move(add_sa));

  out.push_back(PermissionCommand(
      opts, "remove-destination-service-account PROJECT SERVER NAMESPACE SERVICE_ACCOUNT",
      "Remove default destination service account from the project", R"(
  # Remove the destination service account (SERVICE_ACCOUNT) from the specified namespace (NAMESPACE) and server URL (SERVER) on the project with name PROJECT
  vuvedu proj remove-destination-service-account PROJECT SERVER NAMESPACE SERVICE_ACCOUNT)",
      4, [](v1alpha1::AppProject& p, const pcli::Args& args) {
        auto& list = p.spec.destination_service_accounts;
        // Takes out every equal entry, not just one. args[3] must be the stored form, since this
        // command has no namespace flag: an account added with --service-account-namespace ops is
        // removed as "ops:deployer".
        auto removed = std::erase_if(list, [&](const auto& a) {
          return a.server == args[1] && a.namespace_ == args[2] &&
                 a.default_service_account == args[3];
        });
        // A count of zero means that nothing matched, so the command ends here and the unchanged
        // project is not sent.
        if (removed == 0) Refuse("Specified destination service account does not exist in project");
        return Write();
      }));
  return out;
}

}  // namespace vuvedu::commands
