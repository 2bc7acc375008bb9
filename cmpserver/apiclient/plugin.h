// Messages and methods of configuration-management plugins (sidecar processes reached over a
// local socket).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/codec/codec.h"
#include "util/grpc/message.h"

namespace vuvedu::cmpserver::apiclient {

// As in the other messages here, a new member also needs a Field in its CodecTable in plugin.cc,
// or the codec will not know about it. The defaulted comparison picks the member up by itself.
struct EnvEntry {
  std::string name{};
  std::string value{};

  bool operator==(const EnvEntry&) const = default;
  static const codec::Table<EnvEntry>& CodecTable();
};

// Travels once per stream, inside the first AppStreamRequest, ahead of any file chunk.
struct ManifestRequestMetadata {
  std::string app_name{};
  std::string app_rel_path{};
  std::string checksum{};
  std::int64_t size{};
  std::vector<EnvEntry> env{};

  bool operator==(const ManifestRequestMetadata&) const = default;
  static const codec::Table<ManifestRequestMetadata>& CodecTable();
};

// One piece of the archive; a stream carries as many of these as the archive needs, and their
// order matters.
struct File {
  codec::Bytes chunk{};

  bool operator==(const File&) const = default;
  static const codec::Table<File>& CodecTable();
};

// Exactly one part is set: the metadata first, then the archive's chunks.
struct AppStreamRequest {
  // The struct itself does not enforce the choice, so the sender must fill in one member and leave
  // the other empty.
  std::optional<ManifestRequestMetadata> metadata{};
  std::optional<File> file{};

  bool operator==(const AppStreamRequest&) const = default;
  static const codec::Table<AppStreamRequest>& CodecTable();
};

// The single answer to a whole GenerateManifest stream.
struct ManifestResponse {
  std::vector<std::string> manifests{};
  std::string source_type{};

  bool operator==(const ManifestResponse&) const = default;
  static const codec::Table<ManifestResponse>& CodecTable();
};

// Both flags start as false, so an answer that sets neither reads as not supported and without
// discovery.
struct RepositoryResponse {
  bool is_supported{};
  bool is_discovery_enabled{};

  bool operator==(const RepositoryResponse&) const = default;
  static const codec::Table<RepositoryResponse>& CodecTable();
};

// The plugin's parameter announcements, as it gives them.
struct ParametersAnnouncementResponse {
  // Starts as JSON null, not as an empty array, so code that reads it must allow for null.
  nlohmann::json parameter_announcements{};

  bool operator==(const ParametersAnnouncementResponse&) const = default;
  static const codec::Table<ParametersAnnouncementResponse>& CodecTable();
};

// The braces on each member let a caller name just the ones it needs: {.is_discovery_configured =
// true} leaves provide_git_creds false.
struct CheckPluginConfigurationResponse {
  bool is_discovery_configured{};
  bool provide_git_creds{};

  bool operator==(const CheckPluginConfigurationResponse&) const = default;
  static const codec::Table<CheckPluginConfigurationResponse>& CodecTable();
};

// The service "plugin.ConfigManagementPluginService".
inline constexpr std::string_view kServiceName = "plugin.ConfigManagementPluginService";

// A client stream: the caller sends many AppStreamRequest parts and gets one response after the
// last. Connections from NewConnection do not retry such calls, so another attempt has to start
// again from the metadata.
inline constexpr grpc::Method<AppStreamRequest, ManifestResponse> kGenerateManifest{
    "/plugin.ConfigManagementPluginService/GenerateManifest", grpc::StreamKind::kClientStream,
    {}};
// Takes the same request stream as GenerateManifest, so the metadata and chunks are sent again for
// this call.
inline constexpr grpc::Method<AppStreamRequest, RepositoryResponse> kMatchRepository{
    "/plugin.ConfigManagementPluginService/MatchRepository", grpc::StreamKind::kClientStream,
    {}};
inline constexpr grpc::Method<AppStreamRequest, ParametersAnnouncementResponse> kGetParametersAnnouncement{
    "/plugin.ConfigManagementPluginService/GetParametersAnnouncement", grpc::StreamKind::kClientStream,
    {}};
// The one unary method of the service, and so the only one here that the unary retry of
// NewConnection covers. It needs no archive, hence the empty request.
inline constexpr grpc::Method<grpc::Empty, CheckPluginConfigurationResponse> kCheckPluginConfiguration{
    "/plugin.ConfigManagementPluginService/CheckPluginConfiguration", grpc::StreamKind::kUnary,
    {}};

// Every method of the service, in the order of its definition.
inline constexpr std::array<grpc::MethodInfo, 4> kMethods = {
    kGenerateManifest.info, kMatchRepository.info, kGetParametersAnnouncement.info, kCheckPluginConfiguration.info};

}  // namespace vuvedu::cmpserver::apiclient
