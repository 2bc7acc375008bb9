// Methods that templates may call on the records the library makes: times ("{{ now.Year }}",
// "{{ $t.Format "Jan 2" }}"), durations, months and weekdays, and semantic versions
// ("{{ (semver "1.2.3").LessThan $v }}").
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "platform/template/library.h"

namespace vuvedu::tmpl {

struct Method {
  std::vector<Param> params;
  std::function<Result(const Value& receiver, Args)> fn;
  bool bare_error = false;  // its error is the language's own, not "error calling NAME: ..."
};

// The method `name` of values of type `type`, or null.
const Method* FindMethod(Type type, std::string_view name);

}  // namespace vuvedu::tmpl
