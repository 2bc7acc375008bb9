// Messages and methods of the application set service.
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
#include "pkg/apis/application/v1alpha1/applicationset.h"
#include "pkg/apiclient/events/events.h"
#include "util/grpc/message.h"

namespace vuvedu::apiclient::applicationset {

namespace v1alpha1 = ::vuvedu::application::v1alpha1;
namespace metav1 = ::vuvedu::metav1;
namespace events = ::vuvedu::apiclient::events;

// Request of both kGet and kListResourceEvents, so a field added here shows up in both methods.
struct ApplicationSetGetQuery {
  std::string name{};
  // The routes that take this query have a placeholder for name only, so the namespace has to
  // travel outside the path.
  std::string appset_namespace{};

  // Compares member by member and picks up new members by itself. The table behind CodecTable does
  // not: a new member also needs a row there, or it is lost when the message is encoded and
  // decoded.
  bool operator==(const ApplicationSetGetQuery&) const = default;
  static const codec::Table<ApplicationSetGetQuery>& CodecTable();
};

// Names no single set, which is why the kList route has no placeholder.
struct ApplicationSetListQuery {
  std::vector<std::string> projects{};
  std::string selector{};
  std::string appset_namespace{};

  bool operator==(const ApplicationSetListQuery&) const = default;
  static const codec::Table<ApplicationSetListQuery>& CodecTable();
};

// Unlike in the get query, name is not part of the route here; it is one more field beside
// projects and selector.
struct ApplicationSetWatchQuery {
  std::string name{};
  std::vector<std::string> projects{};
  std::string selector{};
  // Spelled differently from appset_namespace in the other queries, and so is its JSON key.
  std::string app_set_namespace{};
  std::string resource_version{};

  bool operator==(const ApplicationSetWatchQuery&) const = default;
  static const codec::Table<ApplicationSetWatchQuery>& CodecTable();
};

// Carries no data, so any two values compare equal. A caller of kDelete learns the outcome from
// the status of the call, not from this message.
struct ApplicationSetResponse {
  bool operator==(const ApplicationSetResponse&) const = default;
  static const codec::Table<ApplicationSetResponse>& CodecTable();
};

struct ApplicationSetCreateRequest {
  // Optional, so a request that carries no set can be told from one that carries an empty set.
  std::optional<v1alpha1::ApplicationSet> applicationset{};
  // A plain bool: leaving it out and sending false give the same request. The same holds for
  // dry_run.
  bool upsert{};
  bool dry_run{};

  bool operator==(const ApplicationSetCreateRequest&) const = default;
  static const codec::Table<ApplicationSetCreateRequest>& CodecTable();
};

// Has the same fields as the get query but is a type of its own, so either can grow without
// changing the other.
struct ApplicationSetDeleteRequest {
  std::string name{};
  std::string appset_namespace{};

  bool operator==(const ApplicationSetDeleteRequest&) const = default;
  static const codec::Table<ApplicationSetDeleteRequest>& CodecTable();
};

struct ApplicationSetTreeQuery {
  std::string name{};
  std::string appset_namespace{};

  bool operator==(const ApplicationSetTreeQuery&) const = default;
  static const codec::Table<ApplicationSetTreeQuery>& CodecTable();
};

struct ApplicationSetGenerateRequest {
  // Empty when the caller sent no set, which the receiver has to check before using it.
  std::optional<v1alpha1::ApplicationSet> application_set{};

  bool operator==(const ApplicationSetGenerateRequest&) const = default;
  static const codec::Table<ApplicationSetGenerateRequest>& CodecTable();
};

struct ApplicationSetGenerateResponse {
  // The order counts in comparisons: the same applications in another order make an unequal
  // response.
  std::vector<v1alpha1::Application> applications{};

  bool operator==(const ApplicationSetGenerateResponse&) const = default;
  static const codec::Table<ApplicationSetGenerateResponse>& CodecTable();
};

// The service "applicationset.ApplicationSetService".
inline constexpr std::string_view kServiceName = "applicationset.ApplicationSetService";

// The template arguments fix the request and response types for callers, while info holds the
// untyped part that goes into kMethods. The placeholder {name} takes its value from the request
// field of that name.
inline constexpr grpc::Method<ApplicationSetGetQuery, v1alpha1::ApplicationSet> kGet{
    "/applicationset.ApplicationSetService/Get", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/applicationsets/{name}", ""}}};
inline constexpr grpc::Method<ApplicationSetListQuery, v1alpha1::ApplicationSetList> kList{
    "/applicationset.ApplicationSetService/List", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/applicationsets", ""}}};
// The HTTP body is the application set itself, not the request around it, so upsert and dryRun
// have to be passed outside the body.
inline constexpr grpc::Method<ApplicationSetCreateRequest, v1alpha1::ApplicationSet> kCreate{
    "/applicationset.ApplicationSetService/Create", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/applicationsets", "applicationset"}}};
inline constexpr grpc::Method<ApplicationSetDeleteRequest, ApplicationSetResponse> kDelete{
    "/applicationset.ApplicationSetService/Delete", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"DELETE", "/api/v1/applicationsets/{name}", ""}}};
inline constexpr grpc::Method<ApplicationSetTreeQuery, v1alpha1::ApplicationSetTree> kResourceTree{
    "/applicationset.ApplicationSetService/ResourceTree", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/applicationsets/{name}/resource-tree", ""}}};
// Answers with the event list of the events package, so a change to those messages changes this
// method too.
inline constexpr grpc::Method<ApplicationSetGetQuery, events::EventList> kListResourceEvents{
    "/applicationset.ApplicationSetService/ListResourceEvents", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/applicationsets/{name}/events", ""}}};
// The only streaming method of this service: one request, then a series of watch events. Its path
// starts with /api/v1/stream, outside /applicationsets/{name}, so it cannot be taken for a set's
// name.
inline constexpr grpc::Method<ApplicationSetWatchQuery, v1alpha1::ApplicationSetWatchEvent> kWatch{
    "/applicationset.ApplicationSetService/Watch", grpc::StreamKind::kServerStream,
    {grpc::HttpRule{"GET", "/api/v1/stream/applicationsets", ""}}};
// The body "*" maps the whole request message, so the JSON has an applicationSet key around the
// set, unlike the body of kCreate. A method added after this one also has to be listed in
// kMethods, whose size is written out; an entry beyond that size does not compile.
inline constexpr grpc::Method<ApplicationSetGenerateRequest, ApplicationSetGenerateResponse> kGenerate{
    "/applicationset.ApplicationSetService/Generate", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"POST", "/api/v1/applicationsets/generate", "*"}}};

// Every method of the service, in the order of its definition.
inline constexpr std::array<grpc::MethodInfo, 8> kMethods = {
    kGet.info, kList.info, kCreate.info, kDelete.info, kResourceTree.info, kListResourceEvents.info, kWatch.info, kGenerate.info};

}  // namespace vuvedu::apiclient::applicationset
