// The application template of an application set, also used inside generators to override
// parts of the set's template for that generator's applications.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/apis/application/v1alpha1/application.h"
#include "pkg/codec/codec.h"

namespace vuvedu::application::v1alpha1 {

struct ApplicationSetTemplateMeta {
  std::string name;
  std::string namespace_;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::vector<std::string> finalizers;

  bool operator==(const ApplicationSetTemplateMeta&) const = default;
  static const codec::Table<ApplicationSetTemplateMeta>& CodecTable();
};

struct ApplicationSetTemplate {
  ApplicationSetTemplateMeta metadata;
  ApplicationSpec spec;

  bool operator==(const ApplicationSetTemplate&) const = default;
  static const codec::Table<ApplicationSetTemplate>& CodecTable();
};

}  // namespace vuvedu::application::v1alpha1
