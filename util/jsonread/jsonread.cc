#include "util/jsonread/jsonread.h"

#include <nlohmann/json.hpp>
#include <string>

namespace vuvedu::jsonread {

namespace {

// Builds the value as nlohmann's own parser does and stops at the first container past the
// limit, before it is built.
template <typename Json>
class BoundedBuilder {
 public:
  explicit BoundedBuilder(Json& result) : dom_(result, /*allow_exceptions=*/false) {}

  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool key(string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return Enter() && dom_.start_object(n); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    if (auto pos = what.find("] "); what.starts_with("[json.exception.") && pos != what.npos) {
      what.remove_prefix(pos + 2);
    }
    error_ = std::string(what);
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  bool Enter() {
    if (++depth_ > kMaxDepth + 1) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;  // containers open, the top-level one counting 1
  bool too_deep_ = false;
  std::string error_;
};

template <typename Json>
errors::Result<Json> ParseAs(std::string_view text) {
  Json result;
  bool ok;
  {
    BoundedBuilder<Json> builder(result);
    ok = Json::sax_parse(text.data(), text.data() + text.size(), &builder);
    if (!ok) {
      if (builder.too_deep()) return std::unexpected(ErrNestedTooDeeply());
      return errors::Fail(
          errors::Error(builder.error().empty() ? "invalid JSON" : builder.error()));
    }
  }
  return result;
}

}  // namespace

const errors::Error& ErrNestedTooDeeply() {
  static const errors::Error* error =
      new errors::Error(errors::Error::Sentinel("JSON nested too deeply"));
  return *error;
}

errors::Result<nlohmann::json> Parse(std::string_view text) {
  return ParseAs<nlohmann::json>(text);
}

errors::Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) {
  return ParseAs<nlohmann::ordered_json>(text);
}

namespace {

// The member `key` of `object`, or null when there is none (or it is null).
const nlohmann::json* Member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

errors::Error WrongType(std::string_view key, std::string_view want, const nlohmann::json& got) {
  return errors::New("{}: expected {}, got {}", key, want, got.type_name());
}

}  // namespace

errors::Result<std::string> StringMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* member = Member(object, key);
  if (member == nullptr) return std::string();
  if (!member->is_string()) return std::unexpected(WrongType(key, "a string", *member));
  return member->get_ref<const std::string&>();
}

errors::Result<const nlohmann::json*> ObjectMember(const nlohmann::json& object,
                                                   std::string_view key) {
  const nlohmann::json* member = Member(object, key);
  if (member != nullptr && !member->is_object()) {
    return std::unexpected(WrongType(key, "an object", *member));
  }
  return member;
}

errors::Result<const nlohmann::json*> ArrayMember(const nlohmann::json& object,
                                                  std::string_view key) {
  const nlohmann::json* member = Member(object, key);
  if (member != nullptr && !member->is_array()) {
    return std::unexpected(WrongType(key, "an array", *member));
  }
  return member;
}

}  // namespace vuvedu::jsonread
