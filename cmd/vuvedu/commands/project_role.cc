// `proj role`: the roles of a project, their policies, group claims and tokens.
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cmd/vuvedu/commands/project.h"
#include "cmd/vuvedu/commands/repo.h"
#include "pkg/apiclient/project/project.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/cli/prompt.h"
#include "util/gofmt/gofmt.h"
#include "util/jwt/jwt.h"
#include "util/localconfig/localconfig.h"
#include "util/log/log.h"
#include "util/process/exit.h"
#include "util/rbac/rbac.h"
#include "util/tabwriter/tabwriter.h"

namespace vuvedu::commands {
namespace {

namespace projsvc = ::vuvedu::apiclient::project;

// The values of the policy flags.
struct PolicyOpts {
  // Empty by default and copied as it is into the policy line.
  std::string action;
  // Becomes the last field of the policy line, with 'allow' as the flag default.
  std::string permission;
  // Holds only the part after the slash, since PolicyLine puts the project name in front of it.
  std::string object;
  // Must be one of the project-scoped resources, or PolicyCommand shows the help instead of
  // running.
  std::string resource;
};

// Binds the flags to the fields of opts by address, so opts must stay at the same place and
// outlive the parsing and the run of cmd. PolicyCommand ensures this with a shared pointer.
void AddPolicyFlags(pcli::Command& cmd, PolicyOpts& opts) {
  auto& fl = cmd.Flags();
  fl.StringVarP(&opts.action, "action", "a", "",
                "Action to grant/deny permission on (e.g. get, create, list, update, delete)");
  fl.StringVarP(&opts.permission, "permission", "p", "allow",
                "Whether to allow or deny access to object with the action.  This can only be "
                "'allow' or 'deny'");
  fl.StringVarP(&opts.object, "object", "o", "",
                "Object within the project to grant/deny access.  Use '*' for a wildcard. Will "
                "want access to '<project>/<object>'");
  fl.StringVarP(&opts.resource, "resource", "r", "applications",
                "Resource e.g. 'applications', 'applicationsets', 'logs', 'exec', etc.");
}

// The cast drops fractions, so 12.9 seconds after the epoch gives 12. The result has the same unit
// as the token times it is compared with.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The time in the local zone in RFC 3339 form, or "Never" for zero and negative values.
std::string TokenTimeToString(int64_t seconds) {
  return seconds <= 0 ? "Never" : RFC3339Local(seconds);
}

// Sets the parts that the role subcommands have in common. Each caller still has to set run, and
// its flags and aliases if it has them.
std::unique_ptr<pcli::Command> RoleCommand(std::string use, std::string short_description,
                                           std::string example) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = std::move(use);
  cmd->short_description = std::move(short_description);
  cmd->example = cli::Examples(example);
  return cmd;
}

// For commands that need the role to exist. Create and delete call GetRoleByName themselves,
// because there a missing role is an expected answer and not an error.
v1alpha1::AppProject::RoleRef RoleOrDie(const v1alpha1::AppProject& proj, const std::string& name) {
  auto role = proj.GetRoleByName(name);
  cli::CheckError(role);
  // The dereference relies on CheckError ending the process when the lookup failed.
  return std::move(*role);
}

// Parses "<digits><s|m|h|d>" into seconds. Other text ends through the shared error check; a
// count beyond 64 bits ends the process with status 1.
int64_t ParseExpiresIn(const std::string& text) {
  // The flag is empty by default, which becomes '0s' and so yields 0, the value sent for a token
  // without expiry.
  const std::string value = text.empty() ? "0s" : text;
  auto bad = [&] {
    cli::CheckError(gofmt::Errorf(
        "invalid since format '%s', expected format <duration><unit> (e.g. 3h)", value));
  };
  // At least one digit and one unit letter are needed. This check also keeps the size arithmetic
  // and back() below valid, and it relies on bad() not returning.
  if (value.size() < 2) bad();
  // This is a view into value, not a copy, so value has to live until the parsing is done.
  std::string_view digits(value.data(), value.size() - 1);
  const char unit = value.back();
  // The scale is the number of seconds in one unit, and 0 marks an unknown unit. For example, '3h'
  // gives 3 * 3600 = 10800 and '7d' gives 7 * 86400 = 604800.
  int64_t scale = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 0;
  // Checking each character up front refuses signs, spaces and fractions, so '-3h' and '1.5h' fail
  // here although from_chars would accept a leading minus. The count is therefore never negative.
  if (scale == 0 || digits.find_first_not_of("0123456789") != std::string_view::npos) bad();
  int64_t count = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // The text is well formed at this point but does not fit in 64 bits, so it gets its own message
  // instead of the format error.
  if (ec == std::errc::result_out_of_range) {
    log::Fatal(gofmt::Sprintf("strconv.ParseInt: parsing %q: value out of range", digits));
  }
  if (ec != std::errc() || ptr != digits.data() + digits.size()) bad();
  // Dividing the limit avoids the signed overflow that multiplying first could cause. For days the
  // largest accepted count is 106751991167300.
  if (count > INT64_MAX / scale) {
    log::Fatal(gofmt::Sprintf("duration %s is too large", value));
  }
  return count * scale;
}

// Builds the text form in which a policy is stored. Project 'test-project', role 'test-role',
// action 'update' and object 'project' with the default flags give 'p,
// proj:test-project:test-role, applications, update, test-project/project, allow'. Removal looks
// for exactly this text, so a change of spacing or field order would stop it from finding policies
// already stored.
std::string PolicyLine(const std::string& project, const std::string& role, const PolicyOpts& p) {
  return gofmt::Sprintf("p, proj:%s:%s, %s, %s, %s/%s, %s", project, role, p.resource, p.action,
                        project, p.object, p.permission);
}

// Builds add-policy or remove-policy. Both turn the flags into one policy line and then append or
// erase that line in the role, so a policy is removed by giving the same flags that created it.
std::unique_ptr<pcli::Command> PolicyCommand(ClientOptionsPtr opts, bool add) {
  // The flags write into this object through raw pointers, and the run closure holds a share so
  // that it outlives this function.
  auto p = std::make_shared<PolicyOpts>();
  auto cmd = add ? RoleCommand("add-policy PROJECT ROLE-NAME", "Add a policy to a project role",
                               R"(
  # Before adding new policy
  $ vuvedu proj role get test-project test-role
  Role Name:     test-role
  Description:
  Policies:
  p, proj:test-project:test-role, projects, get, test-project, allow
  JWT Tokens:
  ID          ISSUED-AT                                EXPIRES-AT
  1696759698  2023-10-08T11:28:18+01:00 (3 hours ago)  <none>

  # Add a new policy to allow update to the project
  $ vuvedu proj role add-policy test-project test-role -a update -p allow -o project

  # Policy should be updated
  $  vuvedu proj role get test-project test-role
  Role Name:     test-role
  Description:
  Policies:
  p, proj:test-project:test-role, projects, get, test-project, allow
  p, proj:test-project:test-role, applications, update, test-project/project, allow
  JWT Tokens:
  ID          ISSUED-AT                                EXPIRES-AT
  1696759698  2023-10-08T11:28:18+01:00 (3 hours ago)  <none>)")
                 : RoleCommand("remove-policy PROJECT ROLE-NAME",
                               "Remove a policy from a role within a project", R"(
  # Remove the policy that allows updates to the project
  $ vuvedu proj role remove-policy test-project test-role -a update -p allow -o project

  # Policy should be removed
  $ vuvedu proj role get test-project test-role
  Role Name:     test-role
  Description:
  Policies:
  p, proj:test-project:test-role, projects, get, test-project, allow
  JWT Tokens:
  ID          ISSUED-AT                                EXPIRES-AT
  1696759698  2023-10-08T11:28:18+01:00 (3 hours ago)  <none>)");
  cmd->run = [opts, p, add](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    // The resource is checked together with the argument count, so an unknown resource shows the
    // help before a client is opened.
    HelpUnless(c, args.size() == 2 && rbac::ProjectScopedResources().contains(p->resource));
    auto ctx = c.Context();
    auto projects = OpenProjectClient(opts, c);
    auto proj = GetProjectOrDie(ctx, projects, args[0]);
    auto ref = RoleOrDie(proj, args[1]);
    // The index from the lookup leads to the entry inside proj itself, so the edit lands in the
    // object that is sent back. The reference stays valid because the roles vector is not resized
    // afterwards.
    auto& policies = proj.spec.roles[static_cast<size_t>(ref.index)].policies;
    // The line uses the names from the fetched project and role rather than the raw arguments.
    const std::string line = PolicyLine(proj.metadata.name, ref.role.name, *p);
    if (add) {
      policies.push_back(line);
      UpdateProjectOrDie(ctx, projects, proj);
      return {};
    }
    // The comparison is on the full text, so a policy that differs in a single field, such as deny
    // instead of allow, does not match.
    auto it = std::find(policies.begin(), policies.end(), line);
    // With no matching line the command succeeds without a question, a message or an update.
    if (it == policies.end()) return {};
    *it = policies.back();
    // The last policy has taken the place of the removed one, so only one element is dropped but
    // the order of the rest can change. Removing A from A, B, C leaves C, B. If the match was
    // already last, the copy onto itself changes nothing.
    policies.pop_back();
    // Only the local copy has been changed so far. Declining returns before the update, so the
    // stored project stays as it was.
    auto prompt = cli::NewPrompt(opts->prompts_enabled);
    if (!prompt.Confirm(
            gofmt::Sprintf("Are you sure you want to delete '%s' policy? [y/n]", line))) {
      std::cout << gofmt::Sprintf("The command to delete policy '%s' was cancelled.\n", line);
      return {};
    }
    UpdateProjectOrDie(ctx, projects, proj);
    return {};
  };
  // Registering the flags after the closure is set is fine, because the closure reads p only when
  // the command runs.
  AddPolicyFlags(*cmd, *p);
  return cmd;
}

// Reads the project, appends a role with a name and description only, and writes the whole project
// back. Policies, groups and tokens are added by the other subcommands.
std::unique_ptr<pcli::Command> CreateCommand(ClientOptionsPtr opts) {
  auto description = std::make_shared<std::string>();
  auto cmd = RoleCommand("create PROJECT ROLE-NAME", "Create a project role", R"(
  # Create a project role in the "my-project" project with the name "my-role".
  vuvedu proj role create my-project my-role --description "My project role description")");
  cmd->run = [opts, description](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    HelpUnless(c, args.size() == 2);
    auto ctx = c.Context();
    auto projects = OpenProjectClient(opts, c);
    auto proj = GetProjectOrDie(ctx, projects, args[0]);
    // A successful lookup means that the name is taken. The command then reports this and ends
    // with success, leaving the existing role and its description alone.
    if (proj.GetRoleByName(args[1])) {
      std::cout << gofmt::Sprintf("Role '%s' already exists\n", args[1]);
      return {};
    }
    v1alpha1::ProjectRole role;
    role.name = args[1];
    role.description = *description;
    proj.spec.roles.push_back(std::move(role));
    UpdateProjectOrDie(ctx, projects, proj);
    std::cout << gofmt::Sprintf("Role '%s' created\n", args[1]);
    return {};
  };
  cmd->Flags().StringVar(description.get(), "description", "", "Project description");
  return cmd;
}

// Removes a role by rewriting the project without it. A missing role is reported and counts as
// success, so the command can be repeated.
std::unique_ptr<pcli::Command> DeleteCommand(ClientOptionsPtr opts) {
  auto cmd = RoleCommand("delete PROJECT ROLE-NAME", "Delete a project role", R"(
  $ vuvedu proj role delete test-project test-role)");
  cmd->run = [opts](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    HelpUnless(c, args.size() == 2);
    auto ctx = c.Context();
    auto projects = OpenProjectClient(opts, c);
    auto proj = GetProjectOrDie(ctx, projects, args[0]);
    auto ref = proj.GetRoleByName(args[1]);
    if (!ref) {
      std::cout << gofmt::Sprintf("Role '%s' does not exist in project\n", args[1]);
      return {};
    }
    auto& roles = proj.spec.roles;
    // Overwriting the entry with the last role and dropping the tail avoids shifting the others,
    // at the cost of their order. With roles a, b, c, deleting a leaves c, b. Indexes from earlier
    // lookups are no longer valid after this.
    roles[static_cast<size_t>(ref->index)] = roles.back();
    roles.pop_back();
    auto prompt = cli::NewPrompt(opts->prompts_enabled);
    // The question comes after the local edit but before the write, so a refusal simply discards
    // the edited copy.
    if (!prompt.Confirm(
            gofmt::Sprintf("Are you sure you want to delete '%s' role? [y/n]", args[1]))) {
      std::cout << gofmt::Sprintf("The command to delete role '%s' was cancelled.\n", args[1]);
      return {};
    }
    UpdateProjectOrDie(ctx, projects, proj);
    std::cout << gofmt::Sprintf("Role '%s' deleted\n", args[1]);
    return {};
  };
  return cmd;
}

// Asks the server to issue a token for the role and then decodes the returned token to show its
// details. The project itself is neither read nor written here.
std::unique_ptr<pcli::Command> CreateTokenCommand(ClientOptionsPtr opts) {
  // The values of the flags, held in one shared object so that the closure and the flag parser see
  // the same storage.
  struct Flags {
    std::string expires_in;
    std::string id;
    bool token_only = false;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = RoleCommand("create-token PROJECT ROLE-NAME", "Create a project token", R"(
  $ vuvedu proj role create-token test-project test-role
  Create token succeeded for proj:test-project:test-role.
    ID: f316c466-40bd-4cfd-8a8c-1392e92255d4
    Issued At: 2023-10-08T15:21:40+01:00
    Expires At: Never)");
  // The alias gives the same command under the reversed word order.
  cmd->aliases = {"token-create"};
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    HelpUnless(c, args.size() == 2);
    auto ctx = c.Context();
    auto projects = OpenProjectClient(opts, c);
    // A bad duration ends the process here, before a token is requested.
    const int64_t expires_in = ParseExpiresIn(f->expires_in);
    auto resp = projects.Call(
        ctx, projsvc::kCreateToken,
        projsvc::ProjectTokenCreateRequest{
            .project = args[0], .role = args[1], .expires_in = expires_in, .id = f->id});
    // From here on resp holds a value, which the reads of resp->token below depend on.
    cli::CheckError(resp);
    // This local user entry serves only to reach the claims decoder. It is not written to the
    // local configuration.
    localconfig::User holder;
    holder.auth_token = resp->token;
    auto claims = holder.Claims();
    // The check comes before the token-only branch, so a script also gets an error instead of a
    // token that cannot be decoded.
    if (!claims) cli::CheckError(gofmt::Errorf("received malformed token %w", claims.error()));
    // Prints the bare token and a newline, so that the output can be captured directly by a
    // script.
    if (f->token_only) {
      std::cout << resp->token << "\n";
      return {};
    }
    auto issued = jwt::IssuedAt(*claims);
    // A missing issue time becomes 0, which TokenTimeToString prints as 'Never'.
    const int64_t iat = issued ? *issued : 0;
    // The claim is read as a floating-point number and cut to whole seconds. A double holds whole
    // numbers exactly up to 2^53, far beyond realistic times. A value of 0 is shown as 'Never'.
    const auto exp = static_cast<int64_t>(jwt::Float64Field(*claims, "exp"));
    std::cout << gofmt::Sprintf("Create token succeeded for %s.\n",
                                jwt::GetUserIdentifier(*claims));
    std::cout << gofmt::Sprintf("  ID: %s\n  Issued At: %s\n  Expires At: %s\n",
                                jwt::StringField(*claims, "jti"), TokenTimeToString(iat),
                                TokenTimeToString(exp));
    std::cout << "  Token: " << resp->token << "\n";
    return {};
  };
  auto& fl = cmd->Flags();
  fl.StringVarP(&f->expires_in, "expires-in", "e", "",
                "Duration before the token will expire, e.g. \"12h\", \"7d\". (Default: No "
                "expiration)");
  fl.StringVarP(&f->id, "id", "i", "", "Token unique identifier. (Default: Random UUID)");
  fl.BoolVarP(&f->token_only, "token-only", "t", false, "Output token only - for use in scripts.");
  return cmd;
}

// Lists the tokens recorded in the role's own spec entry. The get command reads them from the
// project status instead.
std::unique_ptr<pcli::Command> ListTokensCommand(ClientOptionsPtr opts) {
  auto unixtime = std::make_shared<bool>(false);
  auto cmd = RoleCommand("list-tokens PROJECT ROLE-NAME", "List tokens for a given role.", R"(
  $ vuvedu proj role list-tokens test-project test-role
  ID                                      ISSUED AT                    EXPIRES AT
  f316c466-40bd-4cfd-8a8c-1392e92255d4    2023-10-08T15:21:40+01:00    Never
  fa9d3517-c52d-434c-9bff-215b38508842    2023-10-08T11:08:18+01:00    Never)");
  cmd->aliases = {"list-token", "token-list"};
  cmd->run = [opts, unixtime](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    HelpUnless(c, args.size() == 2);
    auto ctx = c.Context();
    auto projects = OpenProjectClient(opts, c);
    auto proj = GetProjectOrDie(ctx, projects, args[0]);
    auto ref = RoleOrDie(proj, args[1]);
    // Without tokens a sentence naming project and role replaces the table, so no header is
    // printed.
    if (ref.role.jwt_tokens.empty()) {
      std::cout << gofmt::Sprintf("No tokens for %s.%s\n", args[0], args[1]);
      return {};
    }
    // Columns are padded with spaces, with at least 4 between them. Widths depend on all the rows,
    // so text is held back until Flush.
    tabwriter::Writer w(std::cout, 0, 0, 4, ' ', 0);
    w.Write("ID\tISSUED AT\tEXPIRES AT\n");
    for (const auto& t : ref.role.jwt_tokens) {
      // Raw seconds are what delete-token expects as its ISSUED-AT argument. In this mode a token
      // without expiry shows 0 rather than 'Never'.
      if (*unixtime) {
        w.Write(gofmt::Sprintf("%s\t%v\t%v\n", t.id, t.issued_at, t.expires_at));
      } else {
        w.Write(gofmt::Sprintf("%s\t%v\t%v\n", t.id, TokenTimeToString(t.issued_at),
                               TokenTimeToString(t.expires_at)));
      }
    }
    // Without this call the buffered rows might not reach the output.
    w.Flush();
    return {};
  };
  cmd->Flags().BoolVarP(unixtime.get(), "unixtime", "u", false,
                        "Print timestamps as Unix time instead of converting. Useful for piping "
                        "into delete-token.");
  return cmd;
}

// Identifies the token by its issue time in Unix seconds, not by its ID. The deletion is a
// separate server call, so the project is not fetched or updated as it is in the other delete
// commands.
std::unique_ptr<pcli::Command> DeleteTokenCommand(ClientOptionsPtr opts) {
  auto cmd = RoleCommand("delete-token PROJECT ROLE-NAME ISSUED-AT", "Delete a project token",
                         R"(
  # First, list the tokens of the role, with their ISSUED-AT times as Unix time
  $ vuvedu proj role list-tokens test-project test-role -u
  ID                                      ISSUED AT     EXPIRES AT
  f316c466-40bd-4cfd-8a8c-1392e92255d4    1696774900    0

  # Then delete the token issued at that time
  $ vuvedu proj role delete-token test-project test-role 1696774900)");
  cmd->aliases = {"token-delete", "remove-token"};
  cmd->run = [opts](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    HelpUnless(c, args.size() == 3);
    std::string_view text = args[2];
    // from_chars does not accept a leading plus sign, so one is removed first and '+1696774900' is
    // read as 1696774900.
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    int64_t iat = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), iat);
    // The end pointer must reach the end of the text, otherwise '1696774900x' would pass as a
    // number. A formatted time such as '2023-10-08T15:21:40+01:00' is refused for the same reason,
    // since parsing stops after 2023.
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
      cli::CheckError(gofmt::Errorf("strconv.ParseInt: parsing %q: invalid syntax", args[2]));
    }
    auto ctx = c.Context();
    auto projects = OpenProjectClient(opts, c);
    auto prompt = cli::NewPrompt(opts->prompts_enabled);
    // The question repeats the argument as typed, and a refusal returns before the delete request
    // is sent.
    if (!prompt.Confirm(
            gofmt::Sprintf("Are you sure you want to delete '%s' project token? [y/n]", args[2]))) {
      std::cout << gofmt::Sprintf("The command to delete project token '%s' was cancelled.\n",
                                  args[2]);
      return {};
    }
    cli::CheckError(projects.Call(
        ctx, projsvc::kDeleteToken,
        projsvc::ProjectTokenDeleteRequest{.project = args[0], .role = args[1], .iat = iat}));
    return {};
  };
  return cmd;
}

// Prints the roles of one project as a table, as bare names, or as JSON or YAML.
std::unique_ptr<pcli::Command> ListCommand(ClientOptionsPtr opts) {
  auto output = std::make_shared<std::string>();
  auto cmd = RoleCommand("list PROJECT", "List all the roles in a project", R"(
  # This command will list all the roles in vuvedu-project in a default table format.
  vuvedu proj role list PROJECT

  # List the roles in the project in formats like json, yaml, wide, or name.
  vuvedu proj role list PROJECT --output json)");
  cmd->run = [opts, output](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    HelpUnless(c, args.size() == 1);
    auto ctx = c.Context();
    auto projects = OpenProjectClient(opts, c);
    auto proj = GetProjectOrDie(ctx, projects, args[0]);
    const auto& roles = proj.spec.roles;
    // An explicitly empty format is treated like the default 'wide', and both give the same two
    // columns.
    if (output->empty() || *output == "wide") {
      tabwriter::Writer w(std::cout, 0, 0, 2, ' ', 0);
      w.Write("ROLE-NAME\tDESCRIPTION\n");
      for (const auto& r : roles) w.Write(r.name + "\t" + r.description + "\n");
      w.Flush();
    } else if (*output == "name") {
      // One name per line without a header, which suits use in pipes.
      for (const auto& r : roles) std::cout << r.name << "\n";
    } else if (*output == "json" || *output == "yaml") {
      // Each role goes through the shared codec and is parsed again, so the output has the codec's
      // field names. The ordered JSON type keeps its field order too, where the plain type would
      // sort the keys.
      auto items = nlohmann::ordered_json::array();
      for (const auto& r : roles) items.push_back(nlohmann::ordered_json::parse(codec::ToJSON(r)));
      cli::CheckError(cli::PrintResourceList(items, *output, false));
    } else {
      // Formats are checked only here, after the project has been fetched.
      UnknownOutputFormat(*output);
    }
    return {};
  };
  cmd->Flags().StringVarP(output.get(), "output", "o", "wide",
                          "Output format. One of: json|yaml|wide|name");
  return cmd;
}

// Shows one role in full. The role's name, description and groups come from the spec, while the
// token table comes from the project status.
std::unique_ptr<pcli::Command> GetCommand(ClientOptionsPtr opts) {
  auto cmd = RoleCommand("get PROJECT ROLE-NAME", "Get the details of a specific role", R"(
  $ vuvedu proj role get test-project test-role
  Role Name:     test-role
  Description:
  Policies:
  p, proj:test-project:test-role, projects, get, test-project, allow
  JWT Tokens:
  ID          ISSUED-AT                                EXPIRES-AT
  1696774900  2023-10-08T15:21:40+01:00 (4 minutes ago)  <none>
  1696759698  2023-10-08T11:08:18+01:00 (4 hours ago)    <none>)");
  cmd->run = [opts](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    HelpUnless(c, args.size() == 2);
    auto ctx = c.Context();
    auto projects = OpenProjectClient(opts, c);
    auto proj = GetProjectOrDie(ctx, projects, args[0]);
    auto ref = RoleOrDie(proj, args[1]);
    const auto& role = ref.role;
    // Labels are padded to 15 characters so that the two values line up: 'Role Name:' has 10
    // characters and gets 5 spaces.
    std::cout << gofmt::Sprintf("%-15s%s\n", "Role Name:", role.name);
    std::cout << gofmt::Sprintf("%-15s%s\n", "Description:", role.description);
    std::cout << "Policies:\n" << proj.ProjectPoliciesString() << "\n";
    std::cout << "Groups:\n";
    if (v1alpha1::RoleGroupExists(role)) {
      for (const auto& g : role.groups) std::cout << gofmt::Sprintf("  - %s\n", g);
    } else {
      std::cout << "<none>\n";
    }
    std::cout << "JWT Tokens:\n";
    std::cout.flush();
    // Taken once, so that the ages in all the rows are measured from the same moment.
    const int64_t now = NowSeconds();
    tabwriter::Writer w(std::cout, 0, 0, 2, ' ', 0);
    w.Write("ID\tISSUED-AT\tEXPIRES-AT\n");
    // Looking up with find leaves the map unchanged and allows for a role without an entry, in
    // which case only the header is printed.
    auto tokens = proj.status.jwt_tokens_by_role.find(role.name);
    if (tokens != proj.status.jwt_tokens_by_role.end()) {
      for (const auto& t : tokens->second.items) {
        // An expiry of 0 means that the token does not expire, and it must not reach the formatter
        // as a date in 1970.
        std::string expires = t.expires_at > 0 ? HumanizeTimestamp(t.expires_at, now) : "<none>";
        // The ID column holds the issue time in seconds, which is the value that delete-token
        // takes.
        w.Write(gofmt::Sprintf("%d\t%s\t%s\n", t.issued_at, HumanizeTimestamp(t.issued_at, now),
                               expires));
      }
    }
    w.Flush();
    return {};
  };
  return cmd;
}

// Builds add-group or remove-group. The project object does the edit and reports whether it
// changed anything, and only a real change is written back. Of the two, only removal asks for
// confirmation.
std::unique_ptr<pcli::Command> GroupCommand(ClientOptionsPtr opts, bool add) {
  auto cmd = add ? RoleCommand("add-group PROJECT ROLE-NAME GROUP-CLAIM",
                               "Add a group claim to a project role", R"(
  # Add the group claim "my-oidc-group" to the role "my-role" of the project "my-project".
  vuvedu proj role add-group my-project my-role my-oidc-group)")
                 : RoleCommand("remove-group PROJECT ROLE-NAME GROUP-CLAIM",
                               "Remove a group claim from a role within a project", R"(
  # Remove the group claim "my-oidc-group" from the role "my-role" of the project "my-project".
  vuvedu proj role remove-group my-project my-role my-oidc-group)");
  cmd->run = [opts, add](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    HelpUnless(c, args.size() == 3);
    const std::string& role = args[1];
    const std::string& group = args[2];
    auto ctx = c.Context();
    auto projects = OpenProjectClient(opts, c);
    auto proj = GetProjectOrDie(ctx, projects, args[0]);
    if (add) {
      // The result has two levels: an error ends the process through CheckError, while a false
      // value means that the group was already there.
      auto added = proj.AddGroupToRole(role, group);
      cli::CheckError(added);
      // Nothing changed, so the update is skipped and the command still succeeds.
      if (!*added) {
        std::cout << gofmt::Sprintf("Group '%s' already present in role '%s'\n", group, role);
        return {};
      }
      UpdateProjectOrDie(ctx, projects, proj);
      std::cout << gofmt::Sprintf("Group '%s' added to role '%s'\n", group, role);
      return {};
    }
    // The removal is tried on the local copy before the question, so the user is not asked about a
    // group that the role does not have.
    auto removed = proj.RemoveGroupFromRole(role, group);
    cli::CheckError(removed);
    if (!*removed) {
      std::cout << gofmt::Sprintf("Group '%s' not present in role '%s'\n", group, role);
      return {};
    }
    auto prompt = cli::NewPrompt(opts->prompts_enabled);
    // A refusal leaves the server untouched, since the edited copy has not been sent yet.
    if (!prompt.Confirm(gofmt::Sprintf(
            "Are you sure you want to remove '%s' group from role '%s'? [y/n]", group, role))) {
      std::cout << gofmt::Sprintf(
          "The command to remove group '%s' from role '%s' was cancelled.\n", group, role);
      return {};
    }
    UpdateProjectOrDie(ctx, projects, proj);
    std::cout << gofmt::Sprintf("Group '%s' removed from role '%s'\n", group, role);
    return {};
  };
  return cmd;
}

}  // namespace

// Builds the parent command and attaches the subcommands. They share one options object, while the
// storage for flag values belongs to each subcommand.
std::unique_ptr<pcli::Command> NewProjectRoleCommand(ClientOptionsPtr opts) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "role";
  cmd->short_description = "Manage a project's roles";
  // Running 'role' without a subcommand prints the help and ends with status 1. The closure has no
  // return statement, so it depends on Exit not coming back.
  cmd->run = [](pcli::Command& c, const pcli::Args&) -> errors::Status {
    c.Help();
    process::Exit(1);
  };
  cmd->AddCommand(ListCommand(opts));
  cmd->AddCommand(GetCommand(opts));
  cmd->AddCommand(CreateCommand(opts));
  cmd->AddCommand(DeleteCommand(opts));
  cmd->AddCommand(CreateTokenCommand(opts));
  cmd->AddCommand(ListTokensCommand(opts));
  cmd->AddCommand(DeleteTokenCommand(opts));
  // The same builder is called once for adding and once for removing, and each call makes its own
  // PolicyOpts, so the flags of the two commands do not mix.
  cmd->AddCommand(PolicyCommand(opts, true));
  cmd->AddCommand(PolicyCommand(opts, false));
  cmd->AddCommand(GroupCommand(opts, true));
  cmd->AddCommand(GroupCommand(opts, false));
  return cmd;
}

}  // namespace vuvedu::commands
