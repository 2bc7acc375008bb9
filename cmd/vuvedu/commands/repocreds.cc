// `repocreds`: credential templates that lend their credentials to every repository whose URL
// begins with the template's URL.
#include "pkg/apiclient/repocreds/repocreds.h"

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cmd/util/repo.h"
#include "cmd/vuvedu/commands/args.h"
#include "cmd/vuvedu/commands/headless/headless.h"
#include "cmd/vuvedu/commands/repo.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/cli/prompt.h"
#include "util/git/url.h"
#include "util/gofmt/gofmt.h"
#include "util/process/exit.h"
#include "util/tabwriter/tabwriter.h"

namespace vuvedu::commands {

namespace cmdutil = ::vuvedu::cmd::util;
namespace {

namespace credsvc = ::vuvedu::apiclient::repocreds;

// Builds the command tree for adding, listing and removing credential templates. Each builder
// binds its flags to storage that its run function uses later, once the command line has been
// parsed. Every run opens its own client through OpenRepoCredsClient, which connects with the
// shared options, and then calls the server. Errors go through cli::CheckError, which ends the
// process, so code after a check can use the result directly and the run functions themselves
// return only success.
apiclient::ServiceClient OpenRepoCredsClient(const ClientOptionsPtr& opts, pcli::Command& cmd) {
  return headless::NewClientOrDie(*opts, cmd)->NewRepoCredsClientOrDie();
}

// Prints one row per template with columns two spaces apart. The last two columns tell whether an
// SSH key or a TLS certificate is stored, never its content; a template with just a password or
// token shows false in both. For example, git@b: with a key and no username gives "-", true,
// false.
void PrintRepoCredsTable(const std::vector<v1alpha1::RepoCreds>& creds) {
  tabwriter::Writer w(std::cout, 0, 0, 2, ' ', 0);
  w.Write("URL PATTERN\tUSERNAME\tSSH_CREDS\tTLS_CREDS\n");
  for (const auto& c : creds) {
    w.Write(gofmt::Sprintf("%s\t%s\t%v\t%v\n", c.url, c.username.empty() ? "-" : c.username,
                           !c.ssh_private_key.empty(), !c.tls_client_cert_data.empty()));
  }
  // Column widths depend on the widest cell of all rows, so the table is complete on the output
  // only after the flush.
  w.Flush();
}

// Local checks and key files come first, then the connection, the password prompt and the token
// checks, and last the create call. Changing this order changes which error a user sees first and
// whether a connection is made before it.
std::unique_ptr<pcli::Command> NewRepoCredsAddCommand(ClientOptionsPtr opts) {
  // Key files are given as paths and kept apart from creds, because the request carries their
  // contents, which are read only when the command runs.
  struct Flags {
    v1alpha1::RepoCreds creds;
    cmdutil::RepoKeyPaths paths;
    bool upsert = false;
  };
  // The flags below are registered with raw pointers into this object. The run function's copy of
  // the shared pointer keeps it alive after the builder returns.
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "add REPOURL";
  cmd->short_description = "Add git repository connection parameters";
  cmd->example =
      R"(  # Add credentials with user/pass authentication to use for all repositories under https://git.example.com/repos
  vuvedu repocreds add https://git.example.com/repos/ --username git --password secret

  # Add credentials with bearer token authentication to use for all BitBucket Data Center repositories under https://bitbucket.example.com/scm
  vuvedu repocreds add https://bitbucket.example.com/scm/ --bearer-token secret

  # Add credentials with SSH private key authentication to use for all repositories under ssh://git@git.example.com/repos
  vuvedu repocreds add ssh://git@git.example.com/repos/ --ssh-private-key-path ~/.ssh/id_rsa

  # Add credentials with GitHub App authentication to use for all repositories under https://github.com/repos
  vuvedu repocreds add https://github.com/repos/ --github-app-id 1 --github-app-installation-id 2 --github-app-private-key-path test.private-key.pem

  # Add credentials with GitHub App authentication to use for all repositories under https://ghe.example.com/repos
  vuvedu repocreds add https://ghe.example.com/repos/ --github-app-id 1 --github-app-installation-id 2 --github-app-private-key-path test.private-key.pem --github-app-enterprise-base-url https://ghe.example.com/api/v3

  # Add credentials with helm OCI registry so that these OCI registries do not need to be individually configured
  vuvedu repocreds add localhost:5000/myrepo --enable-oci --type helm

  # Add credentials with GCP credentials for all repositories under https://source.developers.google.com/p/my-google-cloud-project/r/
  vuvedu repocreds add https://source.developers.google.com/p/my-google-cloud-project/r/ --gcp-service-account-key-path service-account-key.json)";
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    // Exactly one URL is required; with any other number the usage is shown and the run ends, so
    // args[0] below exists.
    HelpUnless(c, args.size() == 1);
    auto& creds = f->creds;
    creds.url = args[0];
    cli::CheckError(cmdutil::ValidateRepoType(creds.type));
    auto keys = cmdutil::ReadRepoKeyFilesOrDie(creds.url, f->paths);
    if (!f->paths.ssh_private_key.empty()) creds.ssh_private_key = keys.ssh_private_key;
    // Testing the certificate path is enough for both fields, because a certificate or key path
    // given without the other has already been refused.
    if (!f->paths.tls_client_cert.empty()) {
      creds.tls_client_cert_data = keys.tls_client_cert_data;
      creds.tls_client_cert_key = keys.tls_client_cert_key;
    }
    if (!f->paths.github_app_private_key.empty()) {
      creds.github_app_private_key = keys.github_app_private_key;
    }
    if (!f->paths.gcp_service_account_key.empty()) {
      creds.gcp_service_account_key = keys.gcp_service_account_key;
    }
    cmdutil::WarnOfPasswordInURL("repository credentials", creds.url, "repository credentials",
                                 "password");
    cmdutil::WarnOfPasswordInURL("proxy", creds.proxy, "repository credentials", "");
    auto ctx = c.Context();
    auto client = OpenRepoCredsClient(opts, c);
    // Asks only when there is a username and no password. This has to come before the check of
    // token against password, so that a typed password counts there just like one from the flag.
    if (!creds.username.empty() && creds.password.empty()) {
      creds.password = cli::PromptPassword(creds.password);
    }
    cli::CheckError(
        cmdutil::ValidateBearerTokenAndPasswordCombo(creds.bearer_token, creds.password));
    cli::CheckError(cmdutil::ValidateBearerTokenForGitOnly(creds.bearer_token, creds.type));
    cli::CheckError(cmdutil::ValidateBearerTokenForHTTPSRepoOnly(creds.bearer_token,
                                                                 git::IsHTTPSURL(creds.url)));
    auto created =
        client.Call(ctx, credsvc::kCreateRepositoryCredentials,
                    credsvc::RepoCredsCreateRequest{.creds = creds, .upsert = f->upsert});
    // Must come before created is dereferenced, since a failed call leaves no value in it.
    cli::CheckError(created);
    // Prints the URL from the server's reply and not the argument the user typed.
    std::cout << gofmt::Sprintf("Repository credentials for '%s' added\n", created->url);
    return {};
  };
  // Flags for plain values write straight into creds, while the path flags write into paths and
  // are turned into contents during the run.
  auto& fl = cmd->Flags();
  fl.StringVar(&f->creds.username, "username", "", "username to the repository");
  fl.StringVar(&f->creds.password, "password", "", "password to the repository");
  fl.StringVar(&f->creds.bearer_token, "bearer-token", "", "bearer token to the Git repository");
  fl.StringVar(&f->paths.ssh_private_key, "ssh-private-key-path", "",
               "path to the private ssh key (e.g. ~/.ssh/id_rsa)");
  fl.StringVar(&f->paths.tls_client_cert, "tls-client-cert-path", "",
               "path to the TLS client cert (must be PEM format)");
  fl.StringVar(&f->paths.tls_client_cert_key, "tls-client-cert-key-path", "",
               "path to the TLS client cert's key (must be PEM format)");
  fl.Int64Var(&f->creds.github_app_id, "github-app-id", 0, "id of the GitHub Application");
  fl.Int64Var(&f->creds.github_app_installation_id, "github-app-installation-id", 0,
              "installation id of the GitHub Application (optional, will be auto-discovered if "
              "not provided)");
  fl.StringVar(&f->paths.github_app_private_key, "github-app-private-key-path", "",
               "private key of the GitHub Application");
  fl.StringVar(&f->creds.github_app_enterprise_base_url, "github-app-enterprise-base-url", "",
               "base url to use when using GitHub Enterprise (e.g. "
               "https://ghe.example.com/api/v3)");
  fl.BoolVar(&f->upsert, "upsert", false,
             "Override an existing repository with the same name even if the spec differs");
  fl.BoolVar(&f->creds.enable_oci, "enable-oci", false,
             "Specifies whether helm-oci support should be enabled for this repo");
  // The default makes the type "git" when the flag is left out, and that value is both validated
  // and sent.
  fl.StringVar(&f->creds.type, "type", "git", "type of the repository, \"git\" or \"helm\"");
  fl.StringVar(&f->paths.gcp_service_account_key, "gcp-service-account-key-path", "",
               "service account key for the Google Cloud Platform");
  fl.BoolVar(&f->creds.force_http_basic_auth, "force-http-basic-auth", false,
             "whether to force basic auth when connecting via HTTP");
  fl.BoolVar(&f->creds.use_azure_workload_identity, "use-azure-workload-identity", false,
             "whether to use azure workload identity for authentication");
  fl.StringVar(&f->creds.proxy, "proxy-url", "",
               "If provided, this URL will be used to connect via proxy");
  return cmd;
}

std::unique_ptr<pcli::Command> NewRepoCredsListCommand(ClientOptionsPtr opts) {
  // Shared between the flag, which writes through a raw pointer, and the run function, whose copy
  // keeps the string alive.
  auto output = std::make_shared<std::string>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "list";
  cmd->short_description = "List configured repository credentials";
  cmd->example = cli::Examples(R"(
  # List all repo urls
  vuvedu repocreds list

  # List all repo urls in json format
  vuvedu repocreds list -o json

  # List all repo urls in yaml format
  vuvedu repocreds list -o yaml

  # List all repo urls in url format
  vuvedu repocreds list -o url)");
  cmd->run = [opts, output](pcli::Command& c, const pcli::Args&) -> errors::Status {
    auto ctx = c.Context();
    auto client = OpenRepoCredsClient(opts, c);
    auto list = client.Call(ctx, credsvc::kListRepositoryCredentials, credsvc::RepoCredsQuery{});
    cli::CheckError(list);
    // An explicitly empty -o is treated like the default, wide. The format is examined only after
    // the list has been fetched, so an unknown one is refused after a request was made.
    if (output->empty() || *output == "wide") {
      PrintRepoCredsTable(list->items);
    } else if (*output == "url") {
      for (const auto& cr : list->items) std::cout << cr.url << "\n";
    } else if (*output == "json" || *output == "yaml") {
      auto items = nlohmann::ordered_json::array();
      for (const auto& cr : list->items) {
        // Each entry is encoded by the API's own codec and parsed back, so that the array can be
        // printed as JSON or YAML with the codec's field names. ordered_json keeps the fields in
        // the codec's order instead of sorting them.
        items.push_back(nlohmann::ordered_json::parse(codec::ToJSON(cr)));
      }
      cli::CheckError(cli::PrintResourceList(items, *output, false));
    } else {
      UnknownOutputFormat(*output);
    }
    return {};
  };
  cmd->Flags().StringVarP(output.get(), "output", "o", "wide",
                          "Output format. One of: json|yaml|wide|url");
  return cmd;
}

std::unique_ptr<pcli::Command> NewRepoCredsRemoveCommand(ClientOptionsPtr opts) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "rm CREDSURL";
  cmd->short_description = "Remove repository credentials";
  cmd->example = cli::Examples(R"(
  # Remove credentials for the repositories with URL https://git.example.com/repos
  vuvedu repocreds rm https://git.example.com/repos/)");
  cmd->run = [opts](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    // At least one URL is required, and several may be given in one run.
    HelpUnless(c, !args.empty());
    auto ctx = c.Context();
    auto client = OpenRepoCredsClient(opts, c);
    // One prompt object serves the whole run, so answers are taken in the order of the URLs: "n"
    // then "y" for A and B keeps A and removes B.
    auto prompt = cli::NewPrompt(opts->prompts_enabled);
    for (const auto& url : args) {
      if (!prompt.Confirm(gofmt::Sprintf("Are you sure you want to remove '%s'? [y/n] ", url))) {
        std::cout << gofmt::Sprintf("The command to remove '%s' was cancelled.\n", url);
        // Declining skips this URL alone; the rest are still asked about, and the run ends as a
        // success.
        continue;
      }
      // A failed deletion ends the process at once: URLs already handled stay removed, and those
      // after it are not tried.
      cli::CheckError(client.Call(ctx, credsvc::kDeleteRepositoryCredentials,
                                  credsvc::RepoCredsDeleteRequest{.url = url}));
      std::cout << gofmt::Sprintf("Repository credentials for '%s' removed\n", url);
    }
    return {};
  };
  return cmd;
}

}  // namespace

std::unique_ptr<pcli::Command> NewRepoCredsCommand(ClientOptionsPtr opts) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "repocreds";
  cmd->short_description = "Manage credential templates for repositories";
  cmd->example = cli::Examples(R"(
  # Add credentials with user/pass authentication to use for all repositories under the specified URL
  vuvedu repocreds add URL --username USERNAME --password PASSWORD

  # List all the configured repository credentials
  vuvedu repocreds list

  # Remove credentials for the repositories with specified URL
  vuvedu repocreds rm URL)");
  // Called without a subcommand, it prints the help and exits with 1, so scripts see a failure.
  // process::Exit does not return, which is why this function has no return statement.
  cmd->run = [](pcli::Command& c, const pcli::Args&) -> errors::Status {
    c.Help();
    process::Exit(1);
  };
  // All three subcommands share the same options object and read it only when they run, after the
  // connection flags have been filled in.
  cmd->AddCommand(NewRepoCredsAddCommand(opts));
  cmd->AddCommand(NewRepoCredsListCommand(opts));
  cmd->AddCommand(NewRepoCredsRemoveCommand(opts));
  return cmd;
}

}  // namespace vuvedu::commands
