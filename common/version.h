// The build's version record.
//
//   std::cout << common::GetVersion().String();   // v3.4.4+1a2b3c4-qmv
//   common::LogStartupInfo("vuvedu-server", {{"namespace", ns}});
#pragma once

#include <string>

#include "util/log/log.h"

namespace vuvedu::common {

struct Version {
  std::string version;          // the version text (see GetVersion)
  std::string build_date;
  std::string git_commit;
  std::string git_tag;
  std::string git_tree_state;
  std::string runtime_version;  // the toolchain's version text
  std::string compiler;         // the toolchain's compiler name
  std::string platform;         // "<os>/<arch>"
  std::string kubectl_version;
  std::string extra_build_info;

  const std::string& String() const { return version; }
};

// What the build sets; fields left empty stay empty in the record.
struct BuildInfo {
  std::string version;  // "3.4.4"
  std::string build_date;
  std::string git_commit;
  std::string git_tag;
  std::string git_tree_state;  // "clean" or "dirty"
  std::string kubectl_version;
  std::string extra_build_info;
};

// This build's BuildInfo.
const BuildInfo& CurrentBuild();

// The record for `build`. The version text is the tag when the commit and tag are set and the
// tree is clean; otherwise "v<version>" followed by "+unknown" when the commit is shorter than
// 7 characters, else "+<first 7 of commit>-qmv" and ".dirty" for a tree that is not clean.
Version MakeVersion(const BuildInfo& build);

// The record of this build.
Version GetVersion();

// Logs "<name> is starting" at info level with `fields` plus "version", "commit" and "built".
void LogStartupInfo(std::string_view name, log::Fields fields = {});

}  // namespace vuvedu::common
