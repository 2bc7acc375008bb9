// The log fields that name an application on every line about it.
#pragma once

#include "pkg/apis/application/v1alpha1/application.h"
#include "util/log/log.h"

namespace vuvedu::controller {

// "application" (name), "app-namespace" (namespace) and "project" (spec project).
inline log::Fields GetAppLogFields(const application::v1alpha1::Application& app) {
  return {{"application", app.metadata.name},
          {"app-namespace", app.metadata.namespace_},
          {"project", app.spec.project}};
}

}  // namespace vuvedu::controller
