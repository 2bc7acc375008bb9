/*
 * Builds the `account` command group, whose subcommands are closures that run after flags are
 * parsed. Most of them open a client from the shared options, fall back to the signed-in user when
 * no account is named, make one account call and print the answer. `session-token` works from the
 * local configuration file instead, and `bcrypt` needs no server. Failures end the process through
 * `CheckError` or `Fatal`, so the code after such a check uses the result without testing it
 * again. Changing one's own password also signs in again and stores the new token.
 */
#include "cmd/vuvedu/commands/account.h"

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cmd/vuvedu/commands/headless/headless.h"
#include "cmd/vuvedu/commands/login.h"
#include "cmd/vuvedu/commands/repo.h"
#include "pkg/apiclient/account/account.h"
#include "pkg/apiclient/session/session.h"
#include "platform/term/term.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/cli/prompt.h"
#include "util/duration/rfc3339.h"
#include "util/gofmt/gofmt.h"
#include "util/jwt/jwt.h"
#include "util/localconfig/localconfig.h"
#include "util/log/log.h"
#include "util/password/password.h"
#include "util/process/exit.h"
#include "util/tabwriter/tabwriter.h"

namespace vuvedu::commands {
namespace {

namespace accountsvc = ::vuvedu::apiclient::account;
namespace sessionsvc = ::vuvedu::apiclient::session;

// Compared with the issuer of a user or token to tell local accounts from single sign-on ones. It
// decides whether `update-password` asks for the current password and whether `session-token`
// reports "local" or "sso".
constexpr std::string_view kLocalIssuer = "vuvedu";

// The signed-in user as the session service reports it.
sessionsvc::GetUserInfoResponse GetCurrentAccount(const context::Context& ctx,
                                                  const apiclient::Client& client) {
  // A server that answers without a signed-in user is not an error here: the response then has
  // `logged_in` false, so callers that need a name must look at `username` themselves.
  auto session = client.NewSessionClientOrDie();
  auto info = session.Call(ctx, sessionsvc::kGetUserInfo, sessionsvc::GetUserInfoRequest{});
  cli::CheckError(info);
  return *info;
}

// Serializes the record with the API codec and parses the text back, so the printed fields have
// the names the codec gives them. The ordered JSON type keeps them in the order the codec wrote
// them instead of sorting them.
template <typename T>
nlohmann::ordered_json AsJSON(const T& record) {
  return nlohmann::ordered_json::parse(codec::ToJSON(record));
}

// Has to run before a client is opened, so that a stray argument prints the help and exits with
// status 1 without contacting the server.
void RequireNoArgs(pcli::Command& c, const pcli::Args& args) {
  if (!args.empty()) {
    c.Help();
    process::Exit(1);
  }
}

// Takes seconds since the Unix epoch and renders them in the local time zone of the machine
// running the command, so the same token can show different offsets on different machines.
std::string FormatUnix(std::int64_t seconds) {
  return duration::FormatLayout(duration::Time(std::chrono::seconds(seconds)), duration::kRFC3339,
                                duration::Zone::kLocal);
}

// Prints the fields with labels padded to 20 columns, then a table of tokens. An account without
// tokens gets the word NONE and no table header.
void PrintAccountDetails(const accountsvc::Account& account) {
  std::string caps;
  // The separator goes in front of an entry only once the string has content, so "apiKey" and
  // "login" become "apiKey, login" with no comma at either end.
  for (const auto& c : account.capabilities) caps += (caps.empty() ? "" : ", ") + c;
  std::cout << gofmt::Sprintf("%-20s%s\n", "Name:", account.name);
  std::cout << gofmt::Sprintf("%-20s%s\n", "Enabled:", account.enabled ? "true" : "false");
  std::cout << gofmt::Sprintf("%-20s%s\n", "Capabilities:", caps);
  std::cout << "\nTokens:\n";
  if (account.tokens.empty()) {
    std::cout << "NONE\n";
    return;
  }
  // Read once before the loop, so that all rows are judged against the same moment.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Columns are separated by at least two spaces. Their widths depend on the longest cell, so rows
  // are held back until `Flush`; leaving that call out would lose the table.
  tabwriter::Writer w(std::cout, 0, 0, 2, ' ', 0);
  w.Write("ID\tISSUED AT\tEXPIRING AT\n");
  for (const auto& t : account.tokens) {
    std::string expiry = "never";
    // Zero means the token has no expiry and is shown as "never". With an expiry of 1700000100,
    // the row is marked expired from second 1700000101 on, because the comparison is strict.
    if (t.expires_at > 0) {
      expiry = FormatUnix(t.expires_at);
      if (t.expires_at < now) expiry += " (expired)";
    }
    w.Write(gofmt::Sprintf("%s\t%s\t%s\n", t.id, FormatUnix(t.issued_at), expiry));
  }
  w.Flush();
}

std::unique_ptr<pcli::Command> NewUpdatePasswordCommand(ClientOptionsPtr opts) {
  struct Flags {
    std::string current_password;
    std::string new_password;
    std::string account;
  };
  // The flag parser writes through raw pointers into this struct. The run closure holds a shared
  // reference to it, which keeps those addresses valid after this function returns.
  auto flags = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "update-password";
  cmd->short_description = "Update an account's password";
  cmd->long_description =
      "\nThis command can be used to update the password of the currently logged on\nuser, or "
      "an arbitrary local user account when the currently logged on user\nhas appropriate RBAC "
      "permissions to change other accounts.\n";
  cmd->example = cli::Examples(R"(
# Update the current user's password
vuvedu account update-password

# Update the password for user foobar
vuvedu account update-password --account foobar)");
  cmd->run = [opts, flags](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    RequireNoArgs(c, args);
    auto ctx = c.Context();
    auto client = headless::NewClientOrDie(*opts, c);
    auto accounts = client->NewAccountClientOrDie();
    auto user = GetCurrentAccount(ctx, *client);

    std::string current_password = flags->current_password;
    // The prompt is for local users only. Someone from another issuer is not asked, and the
    // request then carries an empty current password unless `--current-password` was given.
    if (user.iss == kLocalIssuer && current_password.empty()) {
      std::cout << gofmt::Sprintf("*** Enter password of currently logged in user (%s): ",
                                  user.username)
                << std::flush;
      auto read = term::ReadPassword(term::kStdin);
      cli::CheckError(read);
      current_password = *read;
      std::cout << "\n";
    }
    // This is the account being changed, while `current_password` belongs to the user who is
    // signed in. With `--account foobar` run by admin, the request names foobar but carries
    // admin's password.
    const std::string name = flags->account.empty() ? user.username : flags->account;
    // Without a session (core mode, or not logged in) there is no current user to default to.
    if (name.empty()) {
      cli::CheckError(errors::Error(
          "no account to update: no user is logged in; name the account with --account"));
    }
    std::string new_password = flags->new_password;
    // The new password is asked for after the target name is known to be non-empty, so nobody
    // types and confirms a password for a command that cannot go ahead.
    if (new_password.empty()) {
      auto read = cli::ReadAndConfirmPassword(name);
      cli::CheckError(read);
      new_password = *read;
    }
    cli::CheckError(accounts.Call(
        ctx, accountsvc::kUpdatePassword,
        accountsvc::UpdatePasswordRequest{
            .new_password = new_password, .current_password = current_password, .name = name}));
    std::cout << "Password updated\n";

    // Naming oneself with `--account` counts as changing one's own password. For another account
    // the command is finished here, since the stored session is not affected.
    if (flags->account.empty() || flags->account == user.username) {
      // Changing one's own password ends the session: sign in again to keep the context usable.
      auto read = localconfig::ReadLocalConfig(opts->config_path);
      cli::CheckError(read);
      // The read succeeded but found no configuration, which is possible when the session came
      // from elsewhere. The password has already been changed on the server by now, so this warns
      // and returns success instead of failing.
      if (!*read) {
        log::Warn("No local configuration to update: log in again with the new password");
        return {};
      }
      localconfig::LocalConfig config = std::move(**read);
      auto resolved = config.ResolveContext(opts->context);
      cli::CheckError(resolved);
      // The user name for the new login comes from the "sub" claim of the stored token, so that
      // token must still be readable here. A subject such as "admin:login" is reduced to "admin"
      // by `GetUsername`.
      auto claims = resolved->user.Claims();
      cli::CheckError(claims);
      std::string token = PasswordLogin(
          ctx, *client, localconfig::GetUsername(jwt::StringField(*claims, "sub")), new_password);
      // The new token goes into the configuration that the callback receives, not into the copy
      // read above, which serves only to resolve the context and its claims. The user entry is
      // stored under the context's name.
      cli::CheckError(localconfig::UpdateLocalConfig(
          opts->config_path, [&](localconfig::LocalConfig& latest) -> errors::Status {
            latest.UpsertUser({.name = resolved->name, .auth_token = token});
            return {};
          }));
      std::cout << gofmt::Sprintf("Context '%s' updated\n", resolved->name);
    }
    return {};
  };
  auto& f = cmd->Flags();
  f.StringVar(&flags->current_password, "current-password", "",
              "Password of the currently logged on user");
  f.StringVar(&flags->new_password, "new-password", "", "New password you want to update to");
  f.StringVar(&flags->account, "account", "",
              "An account name that should be updated. Defaults to current user account");
  return cmd;
}

std::unique_ptr<pcli::Command> NewGetUserInfoCommand(ClientOptionsPtr opts) {
  auto output = std::make_shared<std::string>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "get-user-info";
  cmd->aliases = {"whoami"};
  cmd->short_description = "Get user info";
  cmd->example = cli::Examples(R"(
# Get User information for the currently logged-in user (see 'vuvedu login')
vuvedu account get-user-info

# Get User information in yaml format
vuvedu account get-user-info -o yaml)");
  cmd->run = [opts, output](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    RequireNoArgs(c, args);
    auto ctx = c.Context();
    auto client = headless::NewClientOrDie(*opts, c);
    auto info = GetCurrentAccount(ctx, *client);
    // No format means plain text, as the flag defaults to an empty string. Unlike `list` and
    // `get`, this command does not accept "wide" or "name".
    if (output->empty()) {
      std::cout << gofmt::Sprintf("Logged In: %v\n", info.logged_in);
      // Without a session the output is the single line "Logged In: false"; user name, issuer and
      // groups are printed only when there is an identity to describe.
      if (info.logged_in) {
        std::string groups;
        for (const auto& g : info.groups) groups += (groups.empty() ? "" : ",") + g;
        std::cout << gofmt::Sprintf("Username: %s\n", info.username);
        std::cout << gofmt::Sprintf("Issuer: %s\n", info.iss);
        std::cout << gofmt::Sprintf("Groups: %v\n", groups);
      }
    } else if (*output == "json" || *output == "yaml") {
      cli::CheckError(cli::PrintResource(AsJSON(info), *output));
    } else {
      cli::Fatal(1, gofmt::Sprintf("Unknown output format: %s", *output));
    }
    return {};
  };
  cmd->Flags().StringVarP(output.get(), "output", "o", "", "Output format. One of: yaml, json");
  return cmd;
}

std::unique_ptr<pcli::Command> NewCanICommand(ClientOptionsPtr opts) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "can-i ACTION RESOURCE SUBRESOURCE";
  cmd->short_description = "Can I";
  cmd->example = cli::Examples(R"(
# Can I sync any app?
vuvedu account can-i sync applications '*'

# Can I update a project?
vuvedu account can-i update projects 'default'

# Can I create a cluster?
vuvedu account can-i create clusters '*'
)") + "\nActions: [get create update delete sync override action invoke]\nResources: [clusters "
      "projects applications applicationsets repositories write-repositories certificates "
      "accounts gpgkeys logs exec extensions]\n";
  cmd->run = [opts](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    // All three words are required, so a question without a subresource has to say '*' or similar.
    // Anything else prints the help and exits with status 1 before a request is sent.
    if (args.size() != 3) {
      c.Help();
      process::Exit(1);
    }
    auto ctx = c.Context();
    auto client = headless::NewClientOrDie(*opts, c);
    auto accounts = client->NewAccountClientOrDie();
    // The command line puts the action first, while the request lists the resource first. For
    // `can-i sync applications '*'`, args[0] "sync" is the action, args[1] "applications" the
    // resource and args[2] "*" the subresource.
    auto answer = accounts.Call(
        ctx, accountsvc::kCanI,
        accountsvc::CanIRequest{.resource = args[1], .action = args[0], .subresource = args[2]});
    cli::CheckError(answer);
    // The server's answer is printed as it came and the exit status is 0 whatever it says, so a
    // script must read the output to learn whether the action is allowed.
    std::cout << answer->value << "\n";
    return {};
  };
  return cmd;
}

std::unique_ptr<pcli::Command> NewAccountListCommand(ClientOptionsPtr opts) {
  auto output = std::make_shared<std::string>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "list";
  cmd->short_description = "List accounts";
  cmd->example = cli::Examples("vuvedu account list");
  cmd->run = [opts, output](pcli::Command& c, const pcli::Args&) -> errors::Status {
    auto ctx = c.Context();
    auto client = headless::NewClientOrDie(*opts, c);
    auto accounts = client->NewAccountClientOrDie();
    auto list = accounts.Call(ctx, accountsvc::kListAccounts, accountsvc::ListAccountRequest{});
    cli::CheckError(list);
    // "wide" is the flag's default, and an explicitly empty value is treated the same way, so both
    // lead to the table.
    if (output->empty() || *output == "wide") {
      tabwriter::Writer w(std::cout, 0, 0, 2, ' ', 0);
      w.Write("NAME\tENABLED\tCAPABILITIES\n");
      for (const auto& a : list->items) {
        std::string caps;
        for (const auto& cap : a.capabilities) caps += (caps.empty() ? "" : ", ") + cap;
        w.Write(gofmt::Sprintf("%s\t%v\t%s\n", a.name, a.enabled, caps));
      }
      w.Flush();
    } else if (*output == "json" || *output == "yaml") {
      // Starts as an explicit array so that a server without accounts yields "[]"; a
      // default-constructed JSON value would be null.
      auto items = nlohmann::ordered_json::array();
      for (const auto& a : list->items) items.push_back(AsJSON(a));
      cli::CheckError(cli::PrintResourceList(items, *output, false));
    } else if (*output == "name") {
      for (const auto& a : list->items) std::cout << a.name << "\n";
    } else {
      UnknownOutputFormat(*output);
    }
    return {};
  };
  cmd->Flags().StringVarP(output.get(), "output", "o", "wide",
                          "Output format. One of: json|yaml|wide|name");
  return cmd;
}

std::unique_ptr<pcli::Command> NewGetCommand(ClientOptionsPtr opts) {
  auto output = std::make_shared<std::string>();
  auto account = std::make_shared<std::string>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "get";
  cmd->short_description = "Get account details";
  cmd->example = cli::Examples(R"(
# Get the currently logged in account details
vuvedu account get

# Get details for an account by name
vuvedu account get --account <account-name>)");
  cmd->run = [opts, output, account](pcli::Command& c, const pcli::Args&) -> errors::Status {
    auto ctx = c.Context();
    auto client = headless::NewClientOrDie(*opts, c);
    auto accounts = client->NewAccountClientOrDie();
    // The session service is asked only if `--account` is absent, which saves a call when the name
    // is already known.
    std::string name = account->empty() ? GetCurrentAccount(ctx, *client).username : *account;
    auto got =
        accounts.Call(ctx, accountsvc::kGetAccount, accountsvc::GetAccountRequest{.name = name});
    cli::CheckError(got);
    if (output->empty() || *output == "wide") {
      PrintAccountDetails(*got);
    } else if (*output == "json" || *output == "yaml") {
      // Wraps the one account in an array because the printer takes a list. The last argument is
      // true here and false in `list`, which is how the printer is told the two cases apart.
      auto items = nlohmann::ordered_json::array({AsJSON(*got)});
      cli::CheckError(cli::PrintResourceList(items, *output, true));
    } else if (*output == "name") {
      std::cout << got->name << "\n";
    } else {
      UnknownOutputFormat(*output);
    }
    return {};
  };
  cmd->Flags().StringVarP(output.get(), "output", "o", "wide",
                          "Output format. One of: json|yaml|wide|name");
  cmd->Flags().StringVarP(account.get(), "account", "a", "",
                          "Account name. Defaults to the current account.");
  return cmd;
}

std::unique_ptr<pcli::Command> NewGenerateTokenCommand(ClientOptionsPtr opts) {
  struct Flags {
    std::string account;
    std::string expires_in;
    std::string id;
  };
  auto flags = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "generate-token";
  cmd->short_description = "Generate account token";
  cmd->example = cli::Examples(R"(
# Generate token for the currently logged in account
vuvedu account generate-token

# Generate token for the account with the specified name
vuvedu account generate-token --account <account-name>)");
  cmd->run = [opts, flags](pcli::Command& c, const pcli::Args&) -> errors::Status {
    auto ctx = c.Context();
    auto client = headless::NewClientOrDie(*opts, c);
    auto accounts = client->NewAccountClientOrDie();
    std::string name =
        flags->account.empty() ? GetCurrentAccount(ctx, *client).username : flags->account;
    // The flag defaults to "0s", which parses to 0 seconds. That matches the stored form of a
    // token without expiry, whose `expires_at` of 0 is displayed as "never".
    auto seconds = ParseTokenDuration(flags->expires_in);
    // Tells the two parse errors apart by the start of their message. A number too large for 64
    // bits begins with "invalid duration" and exits with status 1, while a malformed text such as
    // "1w" begins with "invalid since format" and goes through `CheckError`, which gives status
    // 20. Rewording either message in `ParseTokenDuration` changes the exit status.
    if (!seconds && seconds.error().message().starts_with("invalid duration")) {
      cli::Fatal(1, seconds.error().message());
    }
    cli::CheckError(seconds);
    auto created = accounts.Call(
        ctx, accountsvc::kCreateToken,
        accountsvc::CreateTokenRequest{.name = name, .expires_in = *seconds, .id = flags->id});
    cli::CheckError(created);
    std::cout << created->token << "\n";
    return {};
  };
  auto& f = cmd->Flags();
  f.StringVarP(&flags->account, "account", "a", "",
               "Account name. Defaults to the current account.");
  f.StringVarP(&flags->expires_in, "expires-in", "e", "0s",
               "Duration before the token will expire. (Default: No expiration)");
  f.StringVar(&flags->id, "id", "", "Optional token id. Fall back to uuid if not value specified.");
  return cmd;
}

std::unique_ptr<pcli::Command> NewDeleteTokenCommand(ClientOptionsPtr opts) {
  auto account = std::make_shared<std::string>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "delete-token";
  cmd->short_description = "Deletes account token";
  cmd->example = cli::Examples(R"(
# Delete token of the currently logged in account
vuvedu account delete-token ID

# Delete token of the account with the specified name
vuvedu account delete-token --account <account-name> ID)");
  cmd->run = [opts, account](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    if (args.size() != 1) {
      c.Help();
      process::Exit(1);
    }
    const std::string& id = args[0];
    auto ctx = c.Context();
    auto client = headless::NewClientOrDie(*opts, c);
    auto accounts = client->NewAccountClientOrDie();
    // The account is settled before the question is asked, so once the user confirms, only the
    // delete call remains.
    std::string name = account->empty() ? GetCurrentAccount(ctx, *client).username : *account;
    // Declining is not an error: nothing is sent to delete the token, a notice is printed and the
    // command still succeeds.
    if (cli::NewPrompt(opts->prompts_enabled)
            .Confirm(gofmt::Sprintf("Are you sure you want to delete '%s' token? [y/n]", id))) {
      cli::CheckError(accounts.Call(ctx, accountsvc::kDeleteToken,
                                    accountsvc::DeleteTokenRequest{.name = name, .id = id}));
    } else {
      std::cout << gofmt::Sprintf("The command to delete '%s' was cancelled.\n", id);
    }
    return {};
  };
  cmd->Flags().StringVarP(account.get(), "account", "a", "",
                          "Account name. Defaults to the current account.");
  return cmd;
}

std::unique_ptr<pcli::Command> NewSessionTokenCommand(ClientOptionsPtr opts) {
  auto output = std::make_shared<std::string>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "session-token";
  cmd->short_description = "Display current session token";
  cmd->long_description =
      "Display the current session token for authentication.\n\nAutomatically refreshes expired "
      "tokens using refresh token (SSO users).\nFor local users: Shows current token (manual "
      "relogin needed if expired)";
  cmd->example = cli::Examples(R"(
# Display the current session token
vuvedu account session-token

# Display the token with its details in JSON
vuvedu account session-token -o json

# Use the token in a script that calls the REST API
export VUVEDU_AUTH_TOKEN=$(vuvedu account session-token)
curl -H "Authorization: Bearer $VUVEDU_AUTH_TOKEN" https://cd.example.com/api/v1/applications)");
  cmd->run = [opts, output](pcli::Command&, const pcli::Args&) -> errors::Status {
    // Building a client renews an expired token from its refresh token and stores the result.
    if (auto client = apiclient::NewClient(*opts); !client) {
      const std::string& text = client.error().message();
      // Both fragments have to be present before the error is reported as a stale refresh token.
      // Any other failure to build the client is shown with its own text.
      if (text.find("invalid_grant") != std::string::npos &&
          text.find("Invalid refresh_token") != std::string::npos) {
        cli::Fatal(1,
                   "Refresh token is invalid or expired. Please run 'vorncd relogin' to "
                   "re-authenticate");
      }
      cli::Fatal(1, text);
    }
    // The file must be read after the client was built, because a renewed token is written there
    // first; reading earlier would print the old one. The client itself is not used further.
    auto read = localconfig::ReadLocalConfig(opts->config_path);
    cli::CheckError(read);
    if (!*read) cli::Fatal(1, "No configuration found. Please login first with 'vorncd login'");
    auto resolved = (*read)->ResolveContext(opts->context);
    cli::CheckError(resolved);
    // A reference into `resolved`, which therefore has to stay alive and unchanged until the
    // output is written.
    const std::string& token = resolved->user.auth_token;
    if (token.empty()) {
      cli::Fatal(1, "No authentication token found. Please login first with 'vorncd login'");
    }
    // Only decodes the claims; the signature is not checked. The result is good enough for display
    // and for the time checks below, not as proof of identity.
    auto claims = jwt::ParseUnverified(token);
    if (!claims) cli::Fatal(1, "Invalid token format. Please run 'vorncd relogin'");
    const double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count());
    // A claim that is missing or not a number counts as absent, so its time check is skipped. A
    // token without "exp" therefore does not fail as expired.
    auto has = [&](const char* name) {
      return claims->contains(name) && (*claims)[name].is_number();
    };
    // The bounds differ at equality, and no clock tolerance is applied. At second 1000 a token
    // with exp 1000 is refused, while one with nbf or iat 1000 passes and one with iat 1001 is
    // refused.
    if ((has("exp") && now >= jwt::Float64Field(*claims, "exp")) ||
        (has("nbf") && now < jwt::Float64Field(*claims, "nbf")) ||
        (has("iat") && now < jwt::Float64Field(*claims, "iat"))) {
      cli::Fatal(1, "Token is invalid or expired. Please run 'vorncd relogin'");
    }
    // Any value other than "json", including "yaml", prints the bare token instead of an error.
    // The token stands alone on its line, which lets a shell capture it with `$(...)`.
    if (*output != "json") {
      std::cout << token << "\n";
      return {};
    }
    const std::string iss = jwt::StringField(*claims, "iss");
    // Uses the plain JSON type, which sorts its keys, so the output is alphabetical no matter in
    // which order the fields are added here or below.
    nlohmann::json out{
        {"type", iss == kLocalIssuer ? "local" : "sso"},
        {"issuer", iss},
        {"username", localconfig::GetUsername(jwt::GetUserIdentifier(*claims))},
        {"token", token},
        {"has_refresh_token", !resolved->user.refresh_token.empty()},
    };
    // The two times are added only when the token carries them, so readers of the JSON must expect
    // either key to be missing.
    if (auto iat = jwt::IssuedAtTime(*claims); iat) {
      out["issued_at"] = duration::FormatLayout(*iat, duration::kRFC3339, duration::Zone::kLocal);
    }
    if (auto exp = jwt::ExpirationTime(*claims); exp) {
      out["expires_at"] = duration::FormatLayout(*exp, duration::kRFC3339, duration::Zone::kLocal);
    }
    std::cout << out.dump(2) << "\n";
    return {};
  };
  cmd->Flags().StringVarP(output.get(), "output", "o", "", "Output format (json)");
  return cmd;
}

// Takes no client options, unlike the other constructors, because the hash is computed locally.
std::unique_ptr<pcli::Command> NewBcryptCommand() {
  auto password = std::make_shared<std::string>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "bcrypt";
  cmd->short_description = "Generate bcrypt hash for any password";
  cmd->example = cli::Examples(R"(
# Generate bcrypt hash for any password
vuvedu account bcrypt --password YOUR_PASSWORD

# Prompt for password input
vuvedu account bcrypt

# Read password from stdin
echo -e "password" | vuvedu account bcrypt)");
  cmd->run = [password](pcli::Command& c, const pcli::Args&) -> errors::Status {
    // A password given by flag is passed in; with an empty one the helper prompts and reads from
    // standard input, which also covers piped input.
    std::string plain = cli::PromptPassword(*password);
    // The cost of 10 means 2^10 rounds of key setup. It is recorded inside the hash, so changing
    // it here leaves existing hashes verifiable.
    auto hash = password::BcryptPasswordHasher(10).HashPassword(plain);
    if (!hash)
      cli::Fatal(1, gofmt::Sprintf("Failed to generate bcrypt hash: %v", hash.error().message()));
    // No line break follows the hash, so redirected output holds exactly the hash. The explicit
    // flush makes up for the missing line end.
    c.OutOrStdout() << *hash << std::flush;
    return {};
  };
  cmd->Flags().StringVar(password.get(), "password", "",
                         "Password for which bcrypt hash is generated");
  return cmd;
}

}  // namespace

// Checks the shape first and converts afterwards, so a malformed text and an excessive number get
// different messages, which `generate-token` relies on. For "3h" the digits are "3" and the unit
// is 'h', giving 3 * 3600 = 10800.
errors::Result<std::int64_t> ParseTokenDuration(std::string_view text) {
  auto invalid = [&] {
    return errors::Fail("invalid since format '{}', expected format <duration><unit> (e.g. 3h)",
                        text);
  };
  // At least one digit and a unit are needed, which rules out "h" and the empty text. It also
  // keeps `back()` below from being called on an empty view.
  if (text.size() < 2) return invalid();
  std::string_view digits = text.substr(0, text.size() - 1);
  const char unit = text.back();
  // Accepting digits alone refuses signs, fractions and inner spaces: "-1h" stops at '-', "1.5h"
  // at '.'. The value can therefore not be negative.
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return invalid();
  }
  std::int64_t per = 0;
  switch (unit) {
    case 's':
      per = 1;
      break;
    case 'm':
      per = 60;
      break;
    case 'h':
      per = 3600;
      break;
    case 'd':
      per = 86400;
      break;
    default:
      return invalid();
  }
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  std::int64_t seconds = 0;
  // Two separate limits apply. Twenty nines do not fit into 64 bits and fail in `from_chars`;
  // "999999999999999999d" converts, but multiplying it by 86400 overflows and is caught by the
  // builtin.
  if (ec != std::errc() || ptr != digits.data() + digits.size() ||
      __builtin_mul_overflow(n, per, &seconds)) {
    return errors::Fail("invalid duration {:?}: the number is too large", text);
  }
  return seconds;
}

std::unique_ptr<pcli::Command> NewAccountCommand(ClientOptionsPtr opts) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "account";
  cmd->short_description = "Manage account settings";
  cmd->example = cli::Examples(R"(
# List accounts
vuvedu account list

# Update the current user's password
vuvedu account update-password

# Can I sync any app?
vuvedu account can-i sync applications '*'

# Get User information for the currently logged-in user
vuvedu account get-user-info)");
  // There is no return after `Exit` because the process ends there; a bare `account` is treated as
  // a usage error.
  cmd->run = [](pcli::Command& c, const pcli::Args&) -> errors::Status {
    c.Help();
    process::Exit(1);
  };
  // The same options object is handed to the subcommands, whose closures read it only when they
  // run. Values filled in after this function returns, such as parsed flags, are therefore seen by
  // them.
  cmd->AddCommand(NewUpdatePasswordCommand(opts));
  cmd->AddCommand(NewGetUserInfoCommand(opts));
  cmd->AddCommand(NewCanICommand(opts));
  cmd->AddCommand(NewAccountListCommand(opts));
  cmd->AddCommand(NewGenerateTokenCommand(opts));
  cmd->AddCommand(NewGetCommand(opts));
  cmd->AddCommand(NewDeleteTokenCommand(opts));
  cmd->AddCommand(NewSessionTokenCommand(opts));
  cmd->AddCommand(NewBcryptCommand());
  return cmd;
}

}  // namespace vuvedu::commands
