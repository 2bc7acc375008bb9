// The Helm application: what a Helm source works with for one chart folder.
//
// It renders the chart with `helm template`, builds the chart's dependencies after registering
// the chart repositories and logging in to the OCI registries they need, lists the chart's
// parameters flattened from its values, and is disposed of at the end (removing the private
// Helm home of its command wrapper).
//
//   auto app = helm::NewHelmApp(chart_dir, repos, /*is_local=*/false, "", false, proxy,
//                               no_proxy, /*insecure=*/false);
//   if (!app) return Fail(app.error());
//   std::string command;
//   auto out = (*app)->Template(opts, &command);
//   if (!out && helm::IsMissingDependencyErr(out.error())) (*app)->DependencyBuild();
//   (*app)->Dispose();
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "util/errors/errors.h"
#include "util/helm/cmd.h"
#include "util/helm/creds.h"

namespace vuvedu::helm {

// One chart repository a chart may need.
struct HelmRepository {
  std::shared_ptr<const Creds> creds;  // never null when built by the Helm source
  std::string Name;
  std::string Repo;  // URL, or registry reference for OCI
  bool EnableOci = false;
};

class Helm {
 public:
  virtual ~Helm() = default;
  // Registers the repositories (logging in to OCI registries with both a user name and a
  // password; those are logged out again in reverse order on return, also on failure) and
  // runs `helm dependency build`. The repositories are registered by the first build that gets
  // that far; later builds only build.
  virtual errors::Status DependencyBuild() = 0;
  // Removes the private Helm home and temporary files. The object is not used afterwards.
  virtual void Dispose() = 0;
  // The chart's parameters: its own values.yaml (when it lies inside `repo_root`) then each of
  // `values_files` (local paths or http(s) URLs; missing or unreadable local files are
  // skipped), flattened to "a.b[0]" names; later files win.
  virtual errors::Result<std::map<std::string, std::string>> GetParameters(
      const std::vector<std::string>& values_files, std::string_view app_path,
      std::string_view repo_root) = 0;
  // `helm template .`; `command` receives the command line also on failure.
  virtual errors::Result<std::string> Template(const TemplateOpts& opts, std::string* command) = 0;
  // The wrapper, for tests.
  virtual Cmd& command() = 0;
};

errors::Result<std::unique_ptr<Helm>> NewHelmApp(std::string work_dir,
                                                 std::vector<HelmRepository> repos, bool is_local,
                                                 std::string_view version, bool pass_credentials,
                                                 std::string proxy, std::string no_proxy,
                                                 bool insecure);

// Whether helm failed because a dependency has not been built into charts/.
bool IsMissingDependencyErr(const errors::Error& err);

// `helm version --short`, trimmed.
errors::Result<std::string> Version();

// Adds the leaves of `value` to `out`: mappings by "a.b", list elements by "a[0]", leaves in
// their default text form (numbers as double-precision values: 1e+06, 1.5, 1e-05; null as
// "<nil>"). Empty mappings and lists add nothing.
void FlatVals(const nlohmann::json& value, std::map<std::string, std::string>& out);

// The body of a remote values file: a 2xx answer within 30 s and within the HTTP client's body
// limit (http::kMaxBodyBytes), else an error.
errors::Result<std::string> ReadRemoteValuesFile(const std::string& url);

}  // namespace vuvedu::helm
