/*
 * Builds the version record from the configured build values and from what the preprocessor knows
 * about the target. GetVersion passes CurrentBuild through MakeVersion, and LogStartupInfo logs
 * parts of the result.
 */
#include "common/version.h"

#include "util/gofmt/gofmt.h"

namespace vuvedu::common {

// Set when the build is configured (see CMakeLists.txt).
namespace build_stamp {
extern const char kBuildDate[];
extern const char kGitCommit[];
}  // namespace build_stamp

namespace {

constexpr std::string_view kOS =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "darwin";
#else
    "linux";
#endif

constexpr std::string_view kArch =
#if defined(__x86_64__) || defined(_M_X64)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#else
    "unknown";
#endif

// Clang is tested first because it defines __GNUC__ as well.
constexpr std::string_view kCompiler =
#if defined(__clang__)
    "clang";
#elif defined(__GNUC__)
    "gcc";
#else
    "unknown";
#endif

}  // namespace

const BuildInfo& CurrentBuild() {
  // No tag is set, so GetVersion takes the "v3.4.4+..." form.
  static const BuildInfo build{
      .version = "3.4.4",
      .build_date = build_stamp::kBuildDate,
      .git_commit = build_stamp::kGitCommit,
      .git_tree_state = "clean",
  };
  return build;
}

Version MakeVersion(const BuildInfo& build) {
  std::string text;
  if (!build.git_commit.empty() && !build.git_tag.empty() && build.git_tree_state == "clean") {
    text = build.git_tag;
  } else {
    text = "v" + build.version;
    // With commit 1a2b3c4d5e and a dirty tree the text ends in "+1a2b3c4-qmv.dirty". A commit of
    // under 7 characters gives "+unknown" with no dirty mark.
    if (build.git_commit.size() < 7) {
      text += "+unknown";
    } else {
      text += "+" + build.git_commit.substr(0, 7) + "-qmv";
      if (build.git_tree_state != "clean") text += ".dirty";
    }
  }
  return Version{
      .version = std::move(text),
      .build_date = build.build_date,
      .git_commit = build.git_commit,
      .git_tag = build.git_tag,
      .git_tree_state = build.git_tree_state,
      .runtime_version = __VERSION__,
      .compiler = std::string(kCompiler),
      .platform = gofmt::Sprintf("%s/%s", kOS, kArch),
      .kubectl_version = build.kubectl_version,
      .extra_build_info = build.extra_build_info,
  };
}

Version GetVersion() { return MakeVersion(CurrentBuild()); }

void LogStartupInfo(std::string_view name, log::Fields fields) {
  Version v = GetVersion();
  // Assigned after the caller's fields arrive, so these three replace entries of the same name.
  fields["version"] = v.version;
  fields["commit"] = v.git_commit;
  fields["built"] = v.build_date;
  log::WithFields(std::move(fields)).Infof("%s is starting", name);
}

}  // namespace vuvedu::common
