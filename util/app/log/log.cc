/*
 * Reads the name, namespace and project of an application or application set into log fields,
 * filling in no default, so an unset value is passed on as stored.
 */
#include "util/app/log/log.h"

namespace vuvedu::app::log {

::vuvedu::log::Fields GetAppLogFields(const ::vuvedu::application::v1alpha1::Application& app) {
  return {{"application", app.metadata.name},
          {"app-namespace", app.metadata.namespace_},
          {"project", app.spec.project}};
}

::vuvedu::log::Fields GetAppSetLogFields(
    const ::vuvedu::application::v1alpha1::ApplicationSet& set) {
  return {{"applicationSet", set.metadata.name},
          {"appSet-namespace", set.metadata.namespace_},
          {"project", set.spec.template_.spec.project}};
}

}  // namespace vuvedu::app::log
