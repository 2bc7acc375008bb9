/*
 * Gives the codec the field tables of the cluster service messages. ClusterID is nested in the
 * query and the update request, so its table shapes part of their encoding as well. Each table is
 * built when first asked for and reused from then on.
 */
#include "pkg/apiclient/cluster/cluster.h"

namespace vuvedu::apiclient::cluster {

using codec::Field;

const codec::Table<ClusterID>& ClusterID::CodecTable() {
  static const codec::Table<ClusterID> table("ClusterID", {
      Field("type", 1, &ClusterID::type),
      Field("value", 2, &ClusterID::value),
  });
  return table;
}

// The names id here and value in ClusterID together form the placeholder {id.value} of the routes,
// so neither can be renamed without changing those.
const codec::Table<ClusterQuery>& ClusterQuery::CodecTable() {
  static const codec::Table<ClusterQuery> table("ClusterQuery", {
      Field("server", 1, &ClusterQuery::server),
      Field("name", 2, &ClusterQuery::name),
      Field("id", 3, &ClusterQuery::id),
  });
  return table;
}

const codec::Table<ClusterCreateRequest>& ClusterCreateRequest::CodecTable() {
  static const codec::Table<ClusterCreateRequest> table("ClusterCreateRequest", {
      Field("cluster", 1, &ClusterCreateRequest::cluster),
      Field("upsert", 2, &ClusterCreateRequest::upsert),
  });
  return table;
}

const codec::Table<ClusterUpdateRequest>& ClusterUpdateRequest::CodecTable() {
  static const codec::Table<ClusterUpdateRequest> table("ClusterUpdateRequest", {
      Field("cluster", 1, &ClusterUpdateRequest::cluster),
      Field("updatedFields", 2, &ClusterUpdateRequest::updated_fields),
      Field("id", 3, &ClusterUpdateRequest::id),
  });
  return table;
}

// Has no rows, so the list type is spelled out in full.
const codec::Table<ClusterResponse>& ClusterResponse::CodecTable() {
  static const codec::Table<ClusterResponse> table("ClusterResponse", std::initializer_list<codec::FieldSpec<ClusterResponse>>{});
  return table;
}

}  // namespace vuvedu::apiclient::cluster
