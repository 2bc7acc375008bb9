/*
 * Builds the field tables that describe the notification messages to the codec. Each CodecTable
 * keeps its table in a function-local static, so it is built once, on the first call, and later
 * calls return the same object. A list's table names just its items member, whose element type has
 * a table of its own.
 */
#include "pkg/apiclient/notification/notification.h"

namespace vuvedu::apiclient::notification {

using codec::Field;

const codec::Table<Trigger>& Trigger::CodecTable() {
  static const codec::Table<Trigger> table("Trigger", {
      Field("name", 1, &Trigger::name),
  });
  return table;
}

const codec::Table<TriggerList>& TriggerList::CodecTable() {
  static const codec::Table<TriggerList> table("TriggerList", {
      Field("items", 1, &TriggerList::items),
  });
  return table;
}

const codec::Table<TriggersListRequest>& TriggersListRequest::CodecTable() {
  // With no fields to list, the argument is a typed empty initializer_list: a bare {} carries no
  // type and could initialise another kind of constructor parameter.
  static const codec::Table<TriggersListRequest> table("TriggersListRequest", std::initializer_list<codec::FieldSpec<TriggersListRequest>>{});
  return table;
}

const codec::Table<Service>& Service::CodecTable() {
  static const codec::Table<Service> table("Service", {
      Field("name", 1, &Service::name),
  });
  return table;
}

const codec::Table<ServiceList>& ServiceList::CodecTable() {
  static const codec::Table<ServiceList> table("ServiceList", {
      Field("items", 1, &ServiceList::items),
  });
  return table;
}

const codec::Table<ServicesListRequest>& ServicesListRequest::CodecTable() {
  static const codec::Table<ServicesListRequest> table("ServicesListRequest", std::initializer_list<codec::FieldSpec<ServicesListRequest>>{});
  return table;
}

const codec::Table<Template>& Template::CodecTable() {
  // The member pointer must be Template's own, since pointers to members of unrelated structs do
  // not convert.
  static const codec::Table<Template> table("Template", {
      Field("name", 1, &Template::name),
  });
  return table;
}

const codec::Table<TemplateList>& TemplateList::CodecTable() {
  static const codec::Table<TemplateList> table("TemplateList", {
      Field("items", 1, &TemplateList::items),
  });
  return table;
}

const codec::Table<TemplatesListRequest>& TemplatesListRequest::CodecTable() {
  static const codec::Table<TemplatesListRequest> table("TemplatesListRequest", std::initializer_list<codec::FieldSpec<TemplatesListRequest>>{});
  return table;
}

}  // namespace vuvedu::apiclient::notification
