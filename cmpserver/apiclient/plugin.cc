/*
 * Describes each plugin message to the codec as a table that ties a field name and number to a
 * struct member. The tables are function-local statics: each is built on its first use, exactly
 * once even with several threads, and the returned reference stays valid afterwards. This also
 * avoids any dependence on initialization order between source files.
 */
#include "cmpserver/apiclient/plugin.h"

namespace vuvedu::cmpserver::apiclient {

using codec::Field;

// The member can be renamed freely in C++, but the name and number are part of the message agreed
// with the plugin.
const codec::Table<EnvEntry>& EnvEntry::CodecTable() {
  static const codec::Table<EnvEntry> table("EnvEntry", {
      Field("name", 1, &EnvEntry::name),
      Field("value", 2, &EnvEntry::value),
  });
  return table;
}

// The env field is a list of EnvEntry, a message with a table of its own.
const codec::Table<ManifestRequestMetadata>& ManifestRequestMetadata::CodecTable() {
  static const codec::Table<ManifestRequestMetadata> table("ManifestRequestMetadata", {
      Field("appName", 1, &ManifestRequestMetadata::app_name),
      Field("appRelPath", 2, &ManifestRequestMetadata::app_rel_path),
      Field("checksum", 3, &ManifestRequestMetadata::checksum),
      Field("size", 4, &ManifestRequestMetadata::size),
      Field("env", 5, &ManifestRequestMetadata::env),
  });
  return table;
}

const codec::Table<File>& File::CodecTable() {
  static const codec::Table<File> table("File", {
      Field("chunk", 1, &File::chunk),
  });
  return table;
}

// Both members are optional, so a receiver can tell a metadata part from a file part by which one
// is present.
const codec::Table<AppStreamRequest>& AppStreamRequest::CodecTable() {
  static const codec::Table<AppStreamRequest> table("AppStreamRequest", {
      Field("metadata", 1, &AppStreamRequest::metadata),
      Field("file", 2, &AppStreamRequest::file),
  });
  return table;
}

const codec::Table<ManifestResponse>& ManifestResponse::CodecTable() {
  static const codec::Table<ManifestResponse> table("ManifestResponse", {
      Field("manifests", 1, &ManifestResponse::manifests),
      Field("sourceType", 2, &ManifestResponse::source_type),
  });
  return table;
}

const codec::Table<RepositoryResponse>& RepositoryResponse::CodecTable() {
  static const codec::Table<RepositoryResponse> table("RepositoryResponse", {
      Field("isSupported", 1, &RepositoryResponse::is_supported),
      Field("isDiscoveryEnabled", 2, &RepositoryResponse::is_discovery_enabled),
  });
  return table;
}

// The member is a JSON value rather than a struct, so the shape of the announcements is not
// described here.
const codec::Table<ParametersAnnouncementResponse>& ParametersAnnouncementResponse::CodecTable() {
  static const codec::Table<ParametersAnnouncementResponse> table("ParametersAnnouncementResponse", {
      Field("parameterAnnouncements", 1, &ParametersAnnouncementResponse::parameter_announcements),
  });
  return table;
}

const codec::Table<CheckPluginConfigurationResponse>& CheckPluginConfigurationResponse::CodecTable() {
  static const codec::Table<CheckPluginConfigurationResponse> table("CheckPluginConfigurationResponse", {
      Field("isDiscoveryConfigured", 1, &CheckPluginConfigurationResponse::is_discovery_configured),
      Field("provideGitCreds", 2, &CheckPluginConfigurationResponse::provide_git_creds),
  });
  return table;
}

}  // namespace vuvedu::cmpserver::apiclient
