// The `helm` command wrapper: runs the external helm program for one chart folder.
//
// Each wrapper has a private Helm home (configuration, cache and data folders in a fresh
// owner-only temporary folder) unless it works locally with the user's own configuration,
// hands the repository's proxy settings to helm, hides user names and passwords in everything
// the runner logs or reports, and keeps `helm template` from leaving a Chart.lock behind.
// Passwords go to helm on its standard input where helm reads them from there (repository
// addition, registry login), so they never show in a process listing.
//
//   auto cmd = helm::NewCmd("/repo/charts/app", "", proxy, no_proxy);
//   if (!cmd) return Fail(cmd.error());
//   std::string command;
//   auto out = (*cmd)->Template(".", opts, &command);   // command line even on failure
//   (*cmd)->Close();                                     // also done by the destructor
//
// A wrapper serves one caller at a time; wrappers of different charts are independent.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"
#include "util/exec/exec.h"
#include "util/helm/creds.h"

namespace vuvedu::helm {

// The options of one `helm template`.
struct TemplateOpts {
  std::string Name;         // release name
  std::string Namespace;    // empty: not passed
  std::string KubeVersion;  // empty: not passed
  std::vector<std::string> APIVersions;
  std::map<std::string, std::string> Set;
  std::map<std::string, std::string> SetString;
  std::map<std::string, std::string> SetFile;  // resolved paths
  std::vector<std::string> Values;             // resolved paths or allowed URLs, in order
  std::string ExtraValues;                     // one more values file after all others
  bool SkipCrds = false;
  bool SkipSchemaValidation = false;
  bool SkipTests = false;
};

// Masks the value after every "--username " and "--password " in `text`, every occurrence
// of each of `secrets` (so that a password holding blanks is hidden whole), and the user
// information of URLs (http::RedactURLs).
std::string RedactHelm(std::string_view text, const std::vector<std::string>& secrets = {});

// The runner's redactor for helm commands: RedactHelm with `secrets`.
exec::Redactor HelmRedactor(std::vector<std::string> secrets = {});

// A parameter value as helm's --set reads it literally: a value in braces is passed as it is;
// otherwise every comma not already preceded by a backslash gets one.
std::string CleanSetParameter(std::string_view value);

// Whether a chart repository URL is an OCI registry reference: a non-empty text that parses as
// a URL reference without a host part ("registry.example.com/charts"). URLs with a scheme and
// host, "oci://" ones included, are not.
bool IsHelmOciRepo(std::string_view repo_url);

// The registry host (with its port) of an OCI repository text with or without "oci://".
errors::Result<std::string> GetHelmRegistry(std::string_view repo);

class Cmd {
 public:
  // How commands are run; the runner's RunWithRedactor by default. Tests record instead.
  using Runner = std::function<errors::Result<std::string>(const exec::Cmd&, exec::Redactor)>;

  ~Cmd();
  Cmd(const Cmd&) = delete;
  Cmd& operator=(const Cmd&) = delete;

  std::string WorkDir;
  // Use the caller's own Helm configuration and cache (no private home).
  bool IsLocal = false;
  // Marks a wrapper that works with an OCI registry; nothing of the wrapper reads it.
  bool IsHelmOci = false;

  const std::string& helm_home() const { return helm_home_; }
  void SetRunnerForTesting(Runner runner) { run_with_redactor_ = std::move(runner); }

  // Removes the private Helm home and the certificate files RepoAdd wrote; errors ignored.
  void Close();

  // `helm template <chart_path>` with the options. `command` receives the command line also
  // on failure. A failure's text has runs of "--api-versions" options shortened. A Chart.lock
  // that did not exist before the run is removed afterwards.
  errors::Result<std::string> Template(std::string_view chart_path, const TemplateOpts& opts,
                                       std::string* command);
  // `helm dependency build`.
  errors::Result<std::string> DependencyBuild(bool insecure);
  // `helm repo add`; the password goes over standard input.
  errors::Result<std::string> RepoAdd(std::string_view name, std::string_view url,
                                      const Creds& creds, bool pass_credentials);
  // `helm registry login <host>`; the password goes over standard input.
  errors::Result<std::string> RegistryLogin(std::string_view repo, const Creds& creds);
  errors::Result<std::string> RegistryLogout(std::string_view repo, const Creds& creds);
  // `helm pull --repo <repo> <chart>`.
  errors::Result<std::string> Fetch(std::string_view repo, std::string_view chart_name,
                                    std::string_view version, std::string_view destination,
                                    const Creds& creds, bool pass_credentials);
  // `helm pull oci://<repo>/<chart>`.
  errors::Result<std::string> PullOCI(std::string_view repo, std::string_view chart,
                                      std::string_view version, std::string_view destination,
                                      const Creds& creds);
  // `helm show values <values>`.
  errors::Result<std::string> InspectValues(std::string_view values);
  // `helm show chart .`.
  errors::Result<std::string> InspectChart();
  // helm with the arguments as given.
  errors::Result<std::string> Freestyle(const std::vector<std::string>& args);

 private:
  friend errors::Result<std::unique_ptr<Cmd>> NewCmdWithVersion(std::string, bool, std::string,
                                                                std::string);
  Cmd() = default;

  struct RunResult {
    errors::Result<std::string> output;
    std::string command;
  };
  // Runs helm with `args`; `secrets` are masked beside the option values, `input` is written to
  // its standard input.
  RunResult Run(std::vector<std::string> args, std::vector<std::string> secrets = {},
                std::string input = {});

  std::string helm_home_;
  std::string proxy_;
  std::string no_proxy_;
  std::vector<std::string> repo_add_files_;
  Runner run_with_redactor_;
};

// A wrapper for chart `version` "" or "v3" (otherwise "helm chart version '%s' is not
// supported").
errors::Result<std::unique_ptr<Cmd>> NewCmd(std::string work_dir, std::string_view version,
                                            std::string proxy, std::string no_proxy);
// A wrapper with a fresh private Helm home.
errors::Result<std::unique_ptr<Cmd>> NewCmdWithVersion(std::string work_dir, bool is_helm_oci,
                                                       std::string proxy, std::string no_proxy);

}  // namespace vuvedu::helm
