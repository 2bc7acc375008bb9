// JSON text to and from template values, as the library's JSON functions write and read it:
// sorted object keys, numbers in the encoder's forms ("1e-7", "100000000000000000000"),
// "<", ">" and "&" escaped unless raw, and the decoder's error texts ("unexpected end of JSON
// input", "invalid character 'x' looking for beginning of value").
#pragma once

#include <string>
#include <string_view>

#include "platform/template/value.h"
#include "util/errors/errors.h"

namespace vuvedu::tmpl {

// `v` as JSON text, indented by `indent` spaces per level (0: on one line). Error: a NaN or
// infinite number ("json: unsupported value: NaN").
errors::Result<std::string> WriteJSON(const Value& v, int indent, bool escape_html);

// Reads a JSON text: objects become maps, arrays lists, numbers float64. Errors read as the
// decoder's. With `type_error`, a number beyond the float64 range becomes nil and the error
// is told there instead ("json: cannot unmarshal number 1e400 into Go value of type float64").
errors::Result<Value> ReadJSON(std::string_view text, std::string* type_error = nullptr);

}  // namespace vuvedu::tmpl
