// Messages and methods of the cluster service: the clusters applications deploy to.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/codec/codec.h"
#include "pkg/apis/application/v1alpha1/types.h"
#include "pkg/apis/application/v1alpha1/repository.h"
#include "util/grpc/message.h"

namespace vuvedu::apiclient::cluster {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace metav1 = ::vuvedu::metav1;

// How a cluster is named in a path: type "name" or "server" (URL, the default).
struct ClusterID {
  std::string type{};
  // The part of the identifier that stands in the path. A server URL contains slashes, which must
  // be escaped to fit into one path segment.
  std::string value{};

  bool operator==(const ClusterID&) const = default;
  static const codec::Table<ClusterID>& CodecTable();
};

// Shared by five methods: list, get, delete, credential rotation and cache invalidation. It can
// name a cluster directly by server or name, or through id, and nothing in the struct stops a
// caller from filling in several of them.
struct ClusterQuery {
  std::string server{};
  std::string name{};
  // Optional because gRPC callers may use server or name instead. Over HTTP, a path such as
  // /api/v1/clusters/prod puts "prod" into id.value; the path says nothing about id.type, so a
  // cluster name needs the type passed separately.
  std::optional<ClusterID> id{};

  bool operator==(const ClusterQuery&) const = default;
  static const codec::Table<ClusterQuery>& CodecTable();
};

struct ClusterCreateRequest {
  std::optional<v1alpha1::Cluster> cluster{};
  bool upsert{};

  bool operator==(const ClusterCreateRequest&) const = default;
  static const codec::Table<ClusterCreateRequest>& CodecTable();
};

// Combines the new cluster data with the identifier of the cluster to change, so the target need
// not be read from the data.
struct ClusterUpdateRequest {
  std::optional<v1alpha1::Cluster> cluster{};
  // Sits outside the cluster and therefore outside the HTTP body, which is the cluster alone.
  std::vector<std::string> updated_fields{};
  std::optional<ClusterID> id{};

  bool operator==(const ClusterUpdateRequest&) const = default;
  static const codec::Table<ClusterUpdateRequest>& CodecTable();
};

// An empty answer for methods that only succeed or fail.
struct ClusterResponse {
  bool operator==(const ClusterResponse&) const = default;
  static const codec::Table<ClusterResponse>& CodecTable();
};

// The service "cluster.ClusterService".
inline constexpr std::string_view kServiceName = "cluster.ClusterService";

inline constexpr grpc::Method<ClusterQuery, v1alpha1::ClusterList> kList{
    "/cluster.ClusterService/List", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/clusters", ""}}};
inline constexpr grpc::Method<ClusterCreateRequest, v1alpha1::Cluster> kCreate{
    "/cluster.ClusterService/Create", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/clusters", "cluster"}}};
inline constexpr grpc::Method<ClusterQuery, v1alpha1::Cluster> kGet{
    "/cluster.ClusterService/Get", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/clusters/{id.value}", ""}}};
// Fills the request from two places: id.value from the path and cluster from the body.
inline constexpr grpc::Method<ClusterUpdateRequest, v1alpha1::Cluster> kUpdate{
    "/cluster.ClusterService/Update", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"PUT", "/api/v1/clusters/{id.value}", "cluster"}}};
inline constexpr grpc::Method<ClusterQuery, ClusterResponse> kDelete{
    "/cluster.ClusterService/Delete", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"DELETE", "/api/v1/clusters/{id.value}", ""}}};
// A POST without a body, because the path already names the cluster. It returns the empty
// response, so the caller gets no cluster data back.
inline constexpr grpc::Method<ClusterQuery, ClusterResponse> kRotateAuth{
    "/cluster.ClusterService/RotateAuth", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/clusters/{id.value}/rotate-auth", ""}}};
// Also a POST without a body, but unlike kRotateAuth it answers with the cluster.
inline constexpr grpc::Method<ClusterQuery, v1alpha1::Cluster> kInvalidateCache{
    "/cluster.ClusterService/InvalidateCache", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/clusters/{id.value}/invalidate-cache", ""}}};

// Every method of the service, in the order of its definition.
inline constexpr std::array<grpc::MethodInfo, 7> kMethods = {
    kList.info, kCreate.info, kGet.info, kUpdate.info, kDelete.info, kRotateAuth.info, kInvalidateCache.info};

}  // namespace vuvedu::apiclient::cluster
