/*
 * Ties the version message's members to the names and numbers the codec uses, so that a reply from
 * the version service can be encoded and decoded without code of its own.
 */
#include "pkg/apiclient/version/version.h"

namespace vuvedu::apiclient::version {

using codec::Field;

const codec::Table<VersionMessage>& VersionMessage::CodecTable() {
  // Built on the first call and kept for the life of the program. The names and numbers are what
  // peers see, so changing one breaks them.
  static const codec::Table<VersionMessage> table("VersionMessage", {
      Field("Version", 1, &VersionMessage::version),
      Field("BuildDate", 2, &VersionMessage::build_date),
      Field("GitCommit", 3, &VersionMessage::git_commit),
      Field("GitTag", 4, &VersionMessage::git_tag),
      Field("GitTreeState", 5, &VersionMessage::git_tree_state),
      Field("GoVersion", 6, &VersionMessage::go_version),
      Field("Compiler", 7, &VersionMessage::compiler),
      Field("Platform", 8, &VersionMessage::platform),
      Field("KustomizeVersion", 10, &VersionMessage::kustomize_version),
      Field("HelmVersion", 11, &VersionMessage::helm_version),
      Field("KubectlVersion", 12, &VersionMessage::kubectl_version),
      Field("JsonnetVersion", 13, &VersionMessage::jsonnet_version),
      Field("ExtraBuildInfo", 14, &VersionMessage::extra_build_info),
  });
  return table;
}

}  // namespace vuvedu::apiclient::version
