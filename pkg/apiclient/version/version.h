// Messages and methods of the version service: the server's build and tool versions.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/codec/codec.h"
#include "util/grpc/message.h"

namespace vuvedu::apiclient::version {

// The server's version; number 9 is not used.
struct VersionMessage {
  std::string version{};
  std::string build_date{};
  std::string git_commit{};
  std::string git_tag{};
  std::string git_tree_state{};
  std::string go_version{};
  std::string compiler{};
  std::string platform{};
  std::string kustomize_version{};
  std::string helm_version{};
  std::string kubectl_version{};
  std::string jsonnet_version{};
  std::string extra_build_info{};

  bool operator==(const VersionMessage&) const = default;
  static const codec::Table<VersionMessage>& CodecTable();
};

// The service "version.VersionService".
inline constexpr std::string_view kServiceName = "version.VersionService";

inline constexpr grpc::Method<grpc::Empty, VersionMessage> kVersion{
    "/version.VersionService/Version", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/version", ""}}};

// Every method of the service, in the order of its definition.
inline constexpr std::array<grpc::MethodInfo, 1> kMethods = {
    kVersion.info};

}  // namespace vuvedu::apiclient::version
