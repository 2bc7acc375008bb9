// Messages and methods of the notification service: the configured triggers, services and
// templates.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/codec/codec.h"
#include "util/grpc/message.h"

namespace vuvedu::apiclient::notification {

// Equality compares the members, so a default-built Trigger equals one whose name was set to "".
struct Trigger {
  std::string name{};

  bool operator==(const Trigger&) const = default;
  static const codec::Table<Trigger>& CodecTable();
};

// Equality depends on order, as vectors compare element by element: items {a, b} and {b, a}
// differ.
struct TriggerList {
  std::vector<Trigger> items{};

  bool operator==(const TriggerList&) const = default;
  static const codec::Table<TriggerList>& CodecTable();
};

// Any two of these requests compare equal, as there are no members; the type still gives
// kListTriggers a request type and table of its own.
struct TriggersListRequest {
  bool operator==(const TriggersListRequest&) const = default;
  static const codec::Table<TriggersListRequest>& CodecTable();
};

struct Service {
  std::string name{};

  bool operator==(const Service&) const = default;
  static const codec::Table<Service>& CodecTable();
};

struct ServiceList {
  std::vector<Service> items{};

  bool operator==(const ServiceList&) const = default;
  static const codec::Table<ServiceList>& CodecTable();
};

// Kept apart from TriggersListRequest although both are empty, so a field added here stays out of
// the other listings.
struct ServicesListRequest {
  bool operator==(const ServicesListRequest&) const = default;
  static const codec::Table<ServicesListRequest>& CodecTable();
};

// Has the same shape as Trigger and Service, but there is no conversion between them, so a
// TemplateList cannot take services.
struct Template {
  std::string name{};

  bool operator==(const Template&) const = default;
  static const codec::Table<Template>& CodecTable();
};

struct TemplateList {
  std::vector<Template> items{};

  bool operator==(const TemplateList&) const = default;
  static const codec::Table<TemplateList>& CodecTable();
};

struct TemplatesListRequest {
  bool operator==(const TemplatesListRequest&) const = default;
  static const codec::Table<TemplatesListRequest>& CodecTable();
};

// The service "notification.NotificationService".
inline constexpr std::string_view kServiceName = "notification.NotificationService";

// The template arguments fix the request and reply types at compile time, while info has one
// common type for all methods, which lets kMethods hold them in a single array.
inline constexpr grpc::Method<TriggersListRequest, TriggerList> kListTriggers{
    "/notification.NotificationService/ListTriggers", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/notifications/triggers", ""}}};
// The service name is spelt out in the path and not taken from kServiceName, so a rename has to
// change both.
inline constexpr grpc::Method<ServicesListRequest, ServiceList> kListServices{
    "/notification.NotificationService/ListServices", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/notifications/services", ""}}};
// A method added after this one also needs its info in kMethods and a larger size there, since a
// fourth initialiser does not compile with size 3.
inline constexpr grpc::Method<TemplatesListRequest, TemplateList> kListTemplates{
    "/notification.NotificationService/ListTemplates", grpc::StreamKind::kUnary,
    {grpc::HttpRule{"GET", "/api/v1/notifications/templates", ""}}};

// Every method of the service, in the order of its definition.
inline constexpr std::array<grpc::MethodInfo, 3> kMethods = {
    kListTriggers.info, kListServices.info, kListTemplates.info};

}  // namespace vuvedu::apiclient::notification
