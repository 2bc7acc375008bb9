/*
 * Turns a repository URL and command-line flags into a Secret manifest on stdout. The flags fill
 * one options object that is shared with the command's callback; the callback checks them, reads
 * the key files and completes the repository. The repository then goes through the real storage
 * code over a throwaway in-memory API, and the secret is read back, stripped of server metadata
 * and printed. The order of the checks matters, because the first one that fails ends the program
 * and decides the message and exit status the user sees.
 */
#include "cmd/vuvedu/commands/admin/repo.h"

#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cmd/util/repo.h"
#include "cmd/vuvedu/commands/admin/admin.h"
#include "cmd/vuvedu/commands/admin/resource_print.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/memory_api.h"
#include "util/cli/fatal.h"
#include "util/cli/print.h"
#include "util/cli/prompt.h"
#include "util/db/db.h"
#include "util/git/url.h"
#include "util/io/io.h"
#include "util/log/log.h"
#include "util/process/exit.h"
#include "util/settings/settings.h"

namespace vuvedu::commands::admin {

namespace cmdutil = ::vuvedu::cmd::util;
using nlohmann::json;

namespace {

// The repository secret the storage writes for `repo`, from an in-memory API that holds only
// the settings config map.
errors::Result<json> StoredRepositorySecret(const context::Context& ctx,
                                            const application::v1alpha1::Repository& repo) {
  // The API is new on each call, so no earlier repository can clash with this one. The config map
  // goes in first, so that it is there for the settings manager and the storage built on the same
  // client.
  auto api = kube::MemoryApi::New();
  api->Create({{"apiVersion", "v1"},
               {"kind", "ConfigMap"},
               {"metadata",
                {{"name", settings::kConfigMapName},
                 {"namespace", kOfflineNamespace},
                 {"labels", {{settings::kPartOfLabel, settings::kPartOfValue}}}}}});
  auto client = api->Client();
  settings::SettingsManager manager(ctx, client, kOfflineNamespace);
  db::VornDB storage(kOfflineNamespace, manager, client);
  // A refusal by the storage is handed back to the caller, which ends the program with it before
  // anything is printed.
  if (auto created = storage.CreateRepository(ctx, repo); !created) {
    return std::unexpected(created.error());
  }
  // The lookup works only while this name matches the one the storage gives the secret. It is
  // derived from the prefix, the URL and the project, so the same URL under another project is
  // looked up under its own name.
  return client->Resource(kube::kSecrets)
      .Namespace(kOfflineNamespace)
      .Get(ctx, db::RepoURLToSecretName("repo", repo.repo, repo.project));
}

}  // namespace

std::unique_ptr<pcli::Command> NewRepoCommand() {
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "repo";
  cmd->short_description = "Manage repositories configuration";
  cmd->run = RunGroup;
  cmd->AddCommand(NewGenRepoSpecCommand());
  return cmd;
}

std::unique_ptr<pcli::Command> NewGenRepoSpecCommand() {
  // Shared ownership keeps both objects alive after this function returns: the flags write to them
  // through plain pointers and references while parsing, and the callback, which holds the shared
  // pointers, reads them later.
  auto f = std::make_shared<cmdutil::RepoOptions>();
  auto output = std::make_shared<std::string>();
  auto cmd = std::make_unique<pcli::Command>();
  cmd->use = "generate-spec REPOURL";
  cmd->short_description = "Generate declarative config for a repo";
  cmd->example = cli::Examples(R"(
  # Add a Git repository via SSH using a private key for authentication, ignoring the server's host key:
  vuvedu admin repo generate-spec git@git.example.com:repos/repo --insecure-ignore-host-key --ssh-private-key-path ~/id_rsa

  # Add a Git repository via SSH on a non-default port - need to use ssh:// style URLs here
  vuvedu admin repo generate-spec ssh://git@git.example.com:2222/repos/repo --ssh-private-key-path ~/id_rsa

  # Add a private Git repository via HTTPS using username/password and TLS client certificates:
  vuvedu admin repo generate-spec https://git.example.com/repos/repo --username git --password secret --tls-client-cert-path ~/mycert.crt --tls-client-cert-key-path ~/mycert.key

  # Add a private Git repository via HTTPS using a bearer token:
  vuvedu admin repo generate-spec https://git.example.com/repos/repo --bearer-token secret-token

  # Add a private Git repository via HTTPS using username/password without verifying the server's TLS certificate
  vuvedu admin repo generate-spec https://git.example.com/repos/repo --username git --password secret --insecure-skip-server-verification

  # Add a private Helm repository named 'stable' via HTTPS
  vuvedu admin repo generate-spec https://charts.helm.sh/stable --type helm --name stable --username test --password test

  # Add a private Helm OCI-based repository named 'stable' via HTTPS
  vuvedu admin repo generate-spec helm-oci-registry.cn-zhangjiakou.cr.aliyuncs.com --type helm --name stable --enable-oci --username test --password test

  # Add a private OCI repository named 'stable' via HTTPS
  vuvedu admin repo generate-spec oci://helm-oci-registry.cn-zhangjiakou.cr.aliyuncs.com --type oci --name stable --username test --password test

  # Add repository using GitHub App authentication on GitHub:
  vuvedu admin repo generate-spec https://github.com/repos/repo --github-app-id 1 --github-app-installation-id 2 --github-app-private-key-path test.private-key.pem

  # Add repository using GitHub App authentication on GitHub Enterprise:
  vuvedu admin repo generate-spec https://ghe.example.com/repos/repo --github-app-id 1 --github-app-installation-id 2 --github-app-private-key-path test.private-key.pem --github-app-enterprise-base-url https://ghe.example.com/api/v3

  # Add repository using Google Cloud service account credentials:
  vuvedu admin repo generate-spec https://source.developers.google.com/p/my-google-cloud-project/r/my-repo --gcp-service-account-key-path service-account-key.json)");
  cmd->run = [f, output](pcli::Command& c, const pcli::Args& args) -> errors::Status {
    log::SetLevel(log::Level::kWarn);
    // Exactly one URL is accepted. Without it the help is shown and the status is 1, not the
    // generic error code of the flag checks below. Reading args[0] afterwards relies on the exit
    // not returning.
    if (args.size() != 1) {
      c.Help();
      process::Exit(1);
    }
    // A reference into the shared options, not a copy: values set here are seen by the helpers
    // that receive *f.
    auto& repo = f->repo;
    repo.repo = args[0];
    cli::CheckError(cmdutil::ValidateRepoType(repo.type));
    // This command's own texts for the SSH and TLS checks, in its order; the files are read
    // as `repo add` reads them.
    if (!f->ssh_private_key_path.empty() && !git::IsSSHURL(repo.repo).is_ssh) {
      cli::Fatal(cli::kErrorGeneric, "--ssh-private-key-path is only supported for SSH repositories");
    }
    // The SSH key is read on its own, ahead of the TLS checks, so an unreadable key file is
    // reported before any mistake in the TLS flags.
    auto keys =
        cmdutil::ReadRepoKeyFilesOrDie(repo.repo, {.ssh_private_key = f->ssh_private_key_path});
    // True when exactly one of the two paths is given. With neither or both the comparison is
    // equal and the check passes.
    if (f->tls_client_cert_path.empty() != f->tls_client_cert_key_path.empty()) {
      cli::Fatal(cli::kErrorGeneric,
                 "--tls-client-cert-path and --tls-client-cert-key-path must be specified together");
    }
    // Testing the certificate path is enough, because the check above has made sure that the key
    // path is present whenever it is.
    if (!f->tls_client_cert_path.empty() && !git::IsHTTPSURL(repo.repo)) {
      cli::Fatal(cli::kErrorGeneric,
                 "--tls-client-cert-path is only supported for HTTPS repositories");
    }
    // The remaining files are read only after the TLS flags have passed, so a wrong combination is
    // reported without opening them. The SSH path is left out, since that key was read above.
    auto others = cmdutil::ReadRepoKeyFilesOrDie(
        repo.repo, {.tls_client_cert = f->tls_client_cert_path,
                    .tls_client_cert_key = f->tls_client_cert_key_path,
                    .github_app_private_key = f->github_app_private_key_path,
                    .gcp_service_account_key = f->gcp_service_account_key_path});
    // This second result has no SSH key. The one read earlier must be moved in before `keys` is
    // replaced on the next line, or it would be lost.
    others.ssh_private_key = std::move(keys.ssh_private_key);
    keys = std::move(others);
    cmdutil::CopyRepoFlags(*f, keys);
    repo.insecure_oci_force_http = f->insecure_oci_force_http;
    // Only the type "helm" requires a name. The check comes before the password prompt, so nobody
    // types a password for a command that is then refused.
    if (repo.type == "helm" && repo.name.empty()) {
      cli::Fatal(cli::kErrorGeneric, "must specify --name for repos of type 'helm'");
    }
    // The prompt appears only for a username without a password. Its text goes to stdout ahead of
    // the manifest, so output meant for a pipe needs `--password`.
    if (!repo.username.empty() && repo.password.empty()) {
      repo.password = cli::PromptPassword(repo.password);
    }
    // These checks come after the prompt, so a password typed there counts too: `--username` with
    // `--bearer-token` asks for a password and is then refused for having both.
    cli::CheckError(cmdutil::ValidateBearerTokenAndPasswordCombo(repo.bearer_token, repo.password));
    cli::CheckError(cmdutil::ValidateBearerTokenForHTTPSRepoOnly(repo.bearer_token,
                                                                 git::IsHTTPSURL(repo.repo)));
    cli::CheckError(cmdutil::ValidateBearerTokenForGitOnly(repo.bearer_token, repo.type));

    auto secret = StoredRepositorySecret(c.Context(), repo);
    // The result must be checked before it is dereferenced below; an error ends the program here.
    cli::CheckError(secret);
    // Drops the metadata that the API added on creation, leaving the name, labels and annotations.
    // With no namespace in the manifest, the one given to kubectl decides where the secret goes.
    removeServerMetadata(*secret);
    // The secret is moved into a list of one, which prints as a single object and not as an array.
    cli::CheckError(PrintResources(*output, std::cout, {std::move(*secret)}));
    return {};
  };
  cmd->Flags().StringVarP(output.get(), "output", "o", "yaml", "Output format. One of: json|yaml");
  cmdutil::AddRepoFlags(*cmd, *f);
  return cmd;
}

}  // namespace vuvedu::commands::admin
