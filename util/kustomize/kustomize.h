// Rendering of Kustomize sources through the external `kustomize` program.
//
// A Kustomize application is a kustomization folder inside a repository checkout. Build applies
// the application's overrides to the kustomization of that folder (through the program's
// "edit" commands, and for patches by rewriting the kustomization file), runs "kustomize
// build", and returns the objects, the container images they use and the command lines it ran:
//
//   auto app = kustomize::NewKustomizeApp("/tmp/copy", "/tmp/copy/apps/web", creds,
//                                         "https://git.example.com/apps.git", "", "", "");
//   auto out = app->Build(&source.kustomize.value(), &settings_kustomize, &env, &build_opts);
//   // out->commands: {"kustomize edit set nameprefix -- dev-", "kustomize build ./apps/web"}
//
// The edits change the kustomization file of the folder in place and are not undone: a caller
// that must not change the folder it was given hands Build a copy of it.
//
// Edits, in this order, each only when its setting is not empty: name prefix, name suffix,
// images (one command for all, environment references substituted), replicas, common labels,
// common annotations, namespace, patches (the file rewritten; a fixed note is recorded in
// place of a command) and components. Label and annotation arguments take the form of the
// program's version: one comma-joined argument below v3.8.5, one argument per pair from it on.
// Components need v3.7.0. Build options that enable Helm gain the Kubernetes version and API
// versions from v5.3.0 on.
//
// The program's version is asked once per program path in the life of the process ("version
// --short"); a version that cannot be read counts as v99.99.99, which passes every threshold.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apis/application/v1alpha1/repository.h"
#include "pkg/apis/application/v1alpha1/source.h"
#include "platform/semver/semver.h"
#include "util/errors/errors.h"
#include "util/git/creds.h"

namespace vuvedu::kustomize {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// The kustomization file names, in order of preference.
inline constexpr std::string_view kKustomizationNames[] = {"kustomization.yaml",
                                                           "kustomization.yml", "Kustomization"};

// Recorded in the command list where the kustomization file was rewritten for patches.
inline constexpr std::string_view kPatchesNote =
    "# kustomization.yaml updated with patches. There is no `kustomize edit` command for adding "
    "patches. In order to generate the manifests in your local environment, you will need to "
    "copy the patches into kustomization.yaml manually.";

// Settings of the build that the caller works out.
struct BuildOpts {
  std::string kube_version;               // handed to Helm inflation
  std::vector<std::string> api_versions;  // handed to Helm inflation
  // Applied to what the program's runs log and report in their errors (the runner's redactor):
  // a caller that builds a copy maps the copy's paths back to its own. Empty: the identity.
  std::function<std::string(std::string_view)> redactor;
};

struct BuildResult {
  std::vector<nlohmann::json> resources;  // the objects of the build output, in output order
  std::vector<std::string> images;        // every container image, sorted, duplicates kept
  // Every command run (and the patches note), in order, with the repository root written ".".
  std::vector<std::string> commands;
};

class Kustomize {
 public:
  virtual ~Kustomize() = default;
  // Applies the overrides of `opts` and builds. Every argument may be null: `settings` gives
  // only its build options; `env` is the application's environment, substituted into images,
  // label values (and annotation values when asked) and passed to the component edit and the
  // build. On failure nothing is returned; edits already made stay in the kustomization file.
  // Failures: the program's own (the command line and its standard error), a replica count's,
  // "kustomization file not found in the path", the kustomization file's read, parse and write
  // errors, "kustomize components require kustomize v3.7.0 and above".
  virtual errors::Result<BuildResult> Build(const v1alpha1::ApplicationSourceKustomize* opts,
                                            const v1alpha1::KustomizeOptions* settings,
                                            const v1alpha1::Env* env,
                                            const BuildOpts* build_opts) const = 0;
};

// A Kustomize application of the folder `path` inside the checkout at `repo_root` (both
// absolute). `creds` may be null; `binary_path` empty runs "kustomize" from PATH; `repo` is
// the repository URL (an HTTPS one gains its host's certificate bundle, when there is one);
// `proxy` and `no_proxy` are handed to the build.
std::unique_ptr<Kustomize> NewKustomizeApp(std::string repo_root, std::string path,
                                           std::shared_ptr<const git::Creds> creds,
                                           std::string repo, std::string binary_path,
                                           std::string proxy, std::string no_proxy);

// The version text of the "kustomize" program on PATH; "could not get kustomize version: ..."
// when it cannot be run.
errors::Result<std::string> Version();

// The version text of `binary_path` ("kustomize" when empty), cleaned of the decorations the
// program prints around it.
errors::Result<std::string> VersionWithBinaryPath(std::string_view binary_path);

// "{kustomize/v5.3.0  2024-01-01T00:00:00Z  }" -> "v5.3.0"; a bare version stays as it is.
std::string CleanVersion(std::string_view output);

// The first version found in `text`, read as a semantic version. Error when none:
// "expected string that includes semver formatted version but got: '<text>'".
errors::Result<semver::Version> GetSemver(std::string_view text);

// The version of the program at `binary_path`, asked once per path for the life of the
// process; v99.99.99 (logged) when it cannot be read.
semver::Version GetSemverSafe(std::string_view binary_path);

// The images of the containers and init containers of the objects, sorted, duplicates kept.
std::vector<std::string> GetImageParameters(const std::vector<nlohmann::json>& resources);

}  // namespace vuvedu::kustomize
