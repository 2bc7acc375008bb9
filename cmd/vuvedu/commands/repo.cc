#include "cmd/vuvedu/commands/repo.h"

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cmd/util/repo.h"
#include "cmd/vuvedu/commands/args.h"
#include "cmd/vuvedu/commands/headless/headless.h"
#include "pkg/apiclient/repository/repository.h"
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

namespace reposvc = ::vuvedu::apiclient::repository;

constexpr std::string_view kFormatsSuffix = ". Supported formats: yaml|json|url|wide";

apiclient::ServiceClient OpenRepoClient(const ClientOptionsPtr& opts, pcli::Command& cmd) {
  return headless::NewClientOrDie(*opts, cmd)->NewRepoClientOrDie();
}

// Empty: no forced refresh; "hard": forced; anything else ends through the shared error check.
bool ParseRefresh(const std::string& refresh) {
  if (refresh.empty()) return false;
  if (refresh == "hard") return true;
  cli::CheckError(gofmt::Errorf("unknown refresh value: %s. Supported values: hard", refresh));
  std::abort();  // not reached
}

}  // namespace

void UnknownOutputFormat(const std::string& output, std::string_view suffix) {
  cli::Fatal(cli::kErrorGeneric, gofmt::Sprintf("unknown output format: %s", output), suffix);
}

const std::string_view kRepoTableHeader =
    "TYPE\tNAME\tREPO\tINSECURE\tOCI\tLFS\tCREDS\tSTATUS\tMESSAGE\tPROJECT\n";

std::string RepoTableRow(const v1alpha1::Repository& r) {
  // The server's listing leaves the credentials out and says whether there were any.
  const bool has = r.HasCredentials() || r.has_credentials;
  std::string creds = r.inherited_creds ? "inherited" : (has ? "true" : "false");
  return gofmt::Sprintf("%s\t%s\t%s\t%v\t%v\t%v\t%s\t%s\t%s\t%s\n", r.type, r.name, r.repo,
                        r.IsInsecure(), r.enable_oci, r.enable_lfs, creds,
                        r.connection_state.status, r.connection_state.message, r.project);
}

void PrintRepoTable(const std::vector<v1alpha1::Repository>& repos, std::ostream& out) {
  tabwriter::Writer w(out, 0, 0, 2, ' ', 0);
  w.Write(kRepoTableHeader);
  for (const auto& r : repos) w.Write(RepoTableRow(r));
  w.Flush();
}

std::unique_ptr<pcli::Command> NewRepoCommand(ClientOptionsPtr opts) {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "repo";
  cmd->short_description = "Manage repository connection parameters";
  cmd->example = cli::Examples(R"(
  # Add git repository connection parameters
  vuvedu repo add git@git.example.com:repos/repo

  # Get a Configured Repository by URL
  vuvedu repo get https://github.com/yourusername/your-repo.git

  # List configured repositories
  vuvedu repo list

  # Remove configured repositories
  vuvedu repo rm https://github.com/yourusername/your-repo.git)");
  cmd->run = [](pcli::Command& c, const pcli::Args&) -> errors::Status {
    c.Help();
    process::Exit(1);
  };
  cmd->AddCommand(NewRepoAddCommand(opts));
  cmd->AddCommand(NewRepoGetCommand(opts));
  cmd->AddCommand(NewRepoListCommand(opts));
  cmd->AddCommand(NewRepoRemoveCommand(opts));
  return cmd;
}

std::unique_ptr<pcli::Command> NewRepoAddCommand(ClientOptionsPtr opts) {
  auto f = std::make_shared<cmdutil::RepoOptions>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "add REPOURL";
  cmd->short_description = "Add git, oci or helm repository connection parameters";
  cmd->example = cli::Examples(R"(
  # Add a Git repository via SSH using a private key for authentication, ignoring the server's host key:
  vuvedu repo add git@git.example.com:repos/repo --insecure-ignore-host-key --ssh-private-key-path ~/id_rsa

  # Add a Git repository via SSH on a non-default port - need to use ssh:// style URLs here
  vuvedu repo add ssh://git@git.example.com:2222/repos/repo --ssh-private-key-path ~/id_rsa

  # Add a Git repository via SSH using socks5 proxy with no proxy credentials
  vuvedu repo add ssh://git@github.com/example/repo --ssh-private-key-path ~/id_rsa --proxy socks5://your.proxy.server.ip:1080

  # Add a Git repository via SSH using socks5 proxy with proxy credentials
  vuvedu repo add ssh://git@github.com/example/repo --ssh-private-key-path ~/id_rsa --proxy socks5://username:password@your.proxy.server.ip:1080

  # Add a private Git repository via HTTPS using username/password and TLS client certificates:
  vuvedu repo add https://git.example.com/repos/repo --username git --password secret --tls-client-cert-path ~/mycert.crt --tls-client-cert-key-path ~/mycert.key

  # Add a private Git repository via HTTPS using username/password without verifying the server's TLS certificate
  vuvedu repo add https://git.example.com/repos/repo --username git --password secret --insecure-skip-server-verification

  # Add a public Helm repository named 'stable' via HTTPS
  vuvedu repo add https://charts.helm.sh/stable --type helm --name stable

  # Add a private Helm repository named 'stable' via HTTPS
  vuvedu repo add https://charts.helm.sh/stable --type helm --name stable --username test --password test

  # Add a private Helm OCI-based repository named 'stable' via HTTPS
  vuvedu repo add helm-oci-registry.cn-zhangjiakou.cr.aliyuncs.com --type helm --name stable --enable-oci --username test --password test

  # Add a private OCI repository named 'stable' via HTTPS
  vuvedu repo add oci://helm-oci-registry.cn-zhangjiakou.cr.aliyuncs.com --type oci --name stable --username test --password test

  # Add a private OCI repository named 'stable' via HTTPS without verifying the server's TLS certificate
  vuvedu repo add oci://helm-oci-registry.cn-zhangjiakou.cr.aliyuncs.com --type oci --name stable --username test --password test --insecure-skip-server-verification

  # Add a private OCI repository named 'stable' via plain HTTP
  vuvedu repo add oci://helm-oci-registry.cn-zhangjiakou.cr.aliyuncs.com --type oci --name stable --username test --password test --insecure-oci-force-http

  # Add a private HTTPS OCI repository named 'stable' via plain HTTP
  vuvedu repo add oci://helm-oci-registry.cn-zhangjiakou.cr.aliyuncs.com --type oci --name stable --username test --password test --insecure-oci-force-http

  # Add repository using GitHub App authentication on GitHub:
  vuvedu repo add https://github.com/repos/repo --github-app-id 1 --github-app-installation-id 2 --github-app-private-key-path test.private-key.pem

  # Add repository using GitHub App authentication on GitHub Enterprise:
  vuvedu repo add https://ghe.example.com/repos/repo --github-app-id 1 --github-app-installation-id 2 --github-app-private-key-path test.private-key.pem --github-app-enterprise-base-url https://ghe.example.com/api/v3

  # Add repository using Google Cloud service account credentials:
  vuvedu repo add https://source.developers.google.com/p/my-google-cloud-project/r/my-repo --gcp-service-account-key-path service-account-key.json)");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    HelpUnless(c, args.size() == 1);
    auto& repo = f->repo;
    repo.repo = args[0];
    cli::CheckError(cmdutil::ValidateRepoType(repo.type));
    auto keys = cmdutil::ReadRepoKeyFilesOrDie(
        repo.repo, {.ssh_private_key = f->ssh_private_key_path,
                    .tls_client_cert = f->tls_client_cert_path,
                    .tls_client_cert_key = f->tls_client_cert_key_path,
                    .github_app_private_key = f->github_app_private_key_path,
                    .gcp_service_account_key = f->gcp_service_account_key_path});
    cmdutil::CopyRepoFlags(*f, keys);
    if (repo.type == "helm" && repo.name.empty()) {
      cli::Fatal(cli::kErrorGeneric, "Must specify --name for repos of type 'helm'");
    }
    if (repo.type == "oci" && f->insecure_oci_force_http) repo.insecure_oci_force_http = true;
    cmdutil::WarnOfPasswordInURL("repository", repo.repo, "repository", "password");
    cmdutil::WarnOfPasswordInURL("proxy", f->proxy, "repository", "");

    auto ctx = c.Context();
    auto repos = OpenRepoClient(opts, c);
    if (!repo.username.empty() && repo.password.empty()) {
      repo.password = cli::PromptPassword(repo.password);
    }
    cli::CheckError(cmdutil::ValidateBearerTokenAndPasswordCombo(repo.bearer_token, repo.password));
    cli::CheckError(cmdutil::ValidateBearerTokenForGitOnly(repo.bearer_token, repo.type));
    cli::CheckError(cmdutil::ValidateBearerTokenForHTTPSRepoOnly(repo.bearer_token,
                                                                 git::IsHTTPSURL(repo.repo)));
    reposvc::RepoAccessQuery access{
        .repo = repo.repo,
        .username = repo.username,
        .password = repo.password,
        .ssh_private_key = repo.ssh_private_key,
        .insecure = repo.IsInsecure(),
        .tls_client_cert_data = repo.tls_client_cert_data,
        .tls_client_cert_key = repo.tls_client_cert_key,
        .type = repo.type,
        .name = repo.name,
        .enable_oci = repo.enable_oci,
        .github_app_private_key = repo.github_app_private_key,
        .github_app_id = repo.github_app_id,
        .github_app_installation_id = repo.github_app_installation_id,
        .github_app_enterprise_base_url = repo.github_app_enterprise_base_url,
        .proxy = f->proxy,
        .project = repo.project,
        .gcp_service_account_key = repo.gcp_service_account_key,
        .force_http_basic_auth = repo.force_http_basic_auth,
        .use_azure_workload_identity = repo.use_azure_workload_identity,
        .bearer_token = repo.bearer_token,
        .insecure_oci_force_http = repo.insecure_oci_force_http,
    };
    cli::CheckError(repos.Call(ctx, reposvc::kValidateAccess, access));
    auto created = repos.Call(ctx, reposvc::kCreateRepository,
                              reposvc::RepoCreateRequest{.repo = repo, .upsert = f->upsert});
    cli::CheckError(created);
    std::cout << gofmt::Sprintf("Repository '%s' added\n", created->repo);
    return {};
  };
  cmd->Flags().BoolVar(&f->upsert, "upsert", false,
                       "Override an existing repository with the same name even if the spec "
                       "differs");
  cmdutil::AddRepoFlags(*cmd, *f);
  return cmd;
}

std::unique_ptr<pcli::Command> NewRepoRemoveCommand(ClientOptionsPtr opts) {
  auto project = std::make_shared<std::string>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "rm REPO ...";
  cmd->short_description = "Remove configured repositories";
  cmd->example = cli::Examples(R"(
  # Remove a single repository
  vuvedu repo rm https://github.com/yourusername/your-repo.git

  # Remove multiple repositories
  vuvedu repo rm https://github.com/yourusername/your-repo.git https://git.example.com/repo2.git

  # Remove repositories for a specific project
  vuvedu repo rm https://github.com/yourusername/your-repo.git --project myproject

  # Remove repository using SSH URL
  vuvedu repo rm git@github.com:yourusername/your-repo.git)");
  cmd->run = [opts, project](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    HelpUnless(c, !args.empty());
    auto ctx = c.Context();
    auto repos = OpenRepoClient(opts, c);
    auto prompt = cli::NewPrompt(opts->prompts_enabled);
    for (const auto& url : args) {
      if (!prompt.Confirm(
              gofmt::Sprintf("Are you sure you want to delete repository '%s'? [y/n]", url))) {
        std::cout << gofmt::Sprintf("The command to delete '%s' was cancelled.\n", url);
        continue;
      }
      cli::CheckError(repos.Call(ctx, reposvc::kDeleteRepository,
                                 reposvc::RepoQuery{.repo = url, .app_project = *project}));
      std::cout << gofmt::Sprintf("Repository '%s' removed\n", url);
    }
    return {};
  };
  cmd->Flags().StringVar(project.get(), "project", "", "project of the repository");
  return cmd;
}

std::unique_ptr<pcli::Command> NewRepoListCommand(ClientOptionsPtr opts) {
  struct Flags {
    std::string output;
    std::string refresh;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "list";
  cmd->short_description = "List configured repositories";
  cmd->example = cli::Examples(R"(
  # List all repositories
  vuvedu repo list

  # List repositories in wide format
  vuvedu repo list -o wide

  # List repositories in YAML format
  vuvedu repo list -o yaml

  # List repositories in JSON format
  vuvedu repo list -o json

  # List urls of repositories
  vuvedu repo list -o url

  # Force a cache refresh when listing repositories
  vuvedu repo list --refresh hard)");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args&) -> errors::Status {
    auto ctx = c.Context();
    auto repos = OpenRepoClient(opts, c);
    const bool force = ParseRefresh(f->refresh);
    // The answer is walked a repository at a time: a long list is never held decoded.
    auto answer = repos.CallForBytes(ctx, reposvc::kListRepositories,
                                     reposvc::RepoQuery{.force_refresh = force});
    cli::CheckError(answer);
    auto each = [&](auto&& print) {
      cli::CheckError(codec::ForEachListItem<v1alpha1::RepositoryList>(
          *answer, [&](v1alpha1::Repository& r) -> errors::Status {
            print(r);
            return {};
          }));
    };
    if (f->output.empty() || f->output == "wide") {
      // Two passes over the answer: one measures the columns, one prints the rows.
      cli::CheckError(tabwriter::WriteTwoPass(
          std::cout, 0, 0, 2, ' ', 0, [&](const auto& sink) -> errors::Status {
            sink(kRepoTableHeader);
            return codec::ForEachListItem<v1alpha1::RepositoryList>(
                *answer, [&](v1alpha1::Repository& r) -> errors::Status {
                  sink(RepoTableRow(r));
                  return {};
                });
          }));
    } else if (f->output == "url") {
      each([](const v1alpha1::Repository& r) { std::cout << r.repo << "\n"; });
    } else if (f->output == "json" || f->output == "yaml") {
      cli::ResourceListPrinter printer(f->output);
      each([&](const v1alpha1::Repository& r) {
        cli::CheckError(printer.Add(nlohmann::ordered_json::parse(codec::ToJSON(r))));
      });
      cli::CheckError(printer.End());
    } else {
      UnknownOutputFormat(f->output, kFormatsSuffix);
    }
    return {};
  };
  cmd->Flags().StringVarP(&f->output, "output", "o", "wide",
                          "Output format. Supported formats: yaml|json|url|wide");
  cmd->Flags().StringVar(&f->refresh, "refresh", "",
                         "Force a cache refresh on connection status. Supported values: hard");
  return cmd;
}

std::unique_ptr<pcli::Command> NewRepoGetCommand(ClientOptionsPtr opts) {
  struct Flags {
    std::string output;
    std::string refresh;
    std::string project;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "get REPO";
  cmd->short_description = "Get a configured repository by URL";
  cmd->example = cli::Examples(R"(
  # Get Git or Helm repository details in wide format (default, '-o wide')
  vuvedu repo get https://git.example.com/repos/repo

  # Get repository details in YAML format
  vuvedu repo get https://git.example.com/repos/repo -o yaml

  # Get repository details in JSON format
  vuvedu repo get https://git.example.com/repos/repo -o json

  # Get repository URL
  vuvedu repo get https://git.example.com/repos/repo -o url)");
  cmd->run = [opts, f](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    HelpUnless(c, args.size() == 1);
    auto ctx = c.Context();
    auto repos = OpenRepoClient(opts, c);
    const bool force = ParseRefresh(f->refresh);
    auto repo = repos.Call(
        ctx, reposvc::kGet,
        reposvc::RepoQuery{.repo = args[0], .force_refresh = force, .app_project = f->project});
    cli::CheckError(repo);
    if (f->output.empty() || f->output == "wide") {
      PrintRepoTable({*repo}, std::cout);
    } else if (f->output == "url") {
      std::cout << repo->repo << "\n";
    } else if (f->output == "json" || f->output == "yaml") {
      cli::CheckError(
          cli::PrintResource(nlohmann::ordered_json::parse(codec::ToJSON(*repo)), f->output));
    } else {
      UnknownOutputFormat(f->output, kFormatsSuffix);
    }
    return {};
  };
  cmd->Flags().StringVar(&f->project, "project", "", "project of the repository");
  cmd->Flags().StringVarP(&f->output, "output", "o", "wide",
                          "Output format. One of: json|yaml|wide|url");
  cmd->Flags().StringVar(&f->refresh, "refresh", "",
                         "Force a cache refresh on connection status. Supported values: hard");
  return cmd;
}

}  // namespace vuvedu::commands
