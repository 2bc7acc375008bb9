/*
 * Turns REST requests into calls of registered gRPC methods and writes the answers back as JSON.
 * The constructor parses the HTTP rules into routes and sorts them once; Serve then matches path
 * and verb, gathers query, path and body values into the bytes of one request message, and runs
 * the call through grpc::ServeCall. A GatewayTransport feeds that call its message and passes the
 * answers to a Forwarder, which writes the HTTP response. Response headers must be complete before
 * the first flush, so the forwarders call BeforeFirstMessage ahead of any body, and an error can
 * replace the whole response only until then.
 */
#include "server/gateway.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "pkg/apiclient/client_options.h"
#include "pkg/codec/codec.h"
#include "server/escaped_path.h"
#include "server/grpc_web.h"
#include "util/http/http.h"

namespace vuvedu::server {

namespace cinternal = ::vuvedu::codec::internal;
using nlohmann::json;

// One HTTP binding of a method. A method with several bindings yields several routes, each with
// its own copy of the method's info.
struct Gateway::Route {
  struct Segment {
    bool variable = false;
    std::string text;  // the literal, or the field path of a variable
  };
  std::string verb;
  std::vector<Segment> segments;
  // Empty when the rule takes no body, "*" when the body is the whole message, else the name of
  // the field the body fills.
  std::string body;
  grpc::MethodInfo info;
};

namespace {

// The pieces are views into `text`, which must outlive them. Empty pieces are kept: "a//b" gives
// "a", "", "b", and an empty text gives one empty piece.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return out;
}

Gateway::Route ParseRoute(const grpc::MethodInfo& info, const grpc::HttpRule& rule) {
  Gateway::Route route{
      .verb = std::string(rule.verb), .segments = {}, .body = std::string(rule.body), .info = info};
  std::string_view path = rule.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (std::string_view piece : Split(path, '/')) {
    // A variable takes up a whole segment; braces inside a longer piece are read as literal text.
    if (piece.starts_with('{') && piece.ends_with('}')) {
      std::string_view field = piece.substr(1, piece.size() - 2);
      // Drops a pattern after the name: "{name=*}" gives "name". Without a "=" find returns npos
      // and the whole field stays.
      field = field.substr(0, field.find('='));
      route.segments.push_back({true, std::string(field)});
    } else {
      route.segments.push_back({false, std::string(piece)});
    }
  }
  return route;
}

// Literal segments before variables: of two routes that both match a path, the one whose first
// differing segment is a literal wins.
bool Precedes(const Gateway::Route& a, const Gateway::Route& b) {
  // Routes of different length cannot match the same path, so this order merely groups them and
  // keeps the comparison a consistent ordering for the sort.
  if (a.segments.size() != b.segments.size()) return a.segments.size() < b.segments.size();
  for (size_t i = 0; i < a.segments.size(); ++i) {
    if (a.segments[i].variable != b.segments[i].variable) return !a.segments[i].variable;
  }
  // Routes of the same shape tie even when their literals differ, which leaves their order to the
  // stable sort.
  return false;
}

// Expects the path split the same way as the rule, without its leading slash. A variable refuses
// an empty segment, so "applications/" does not match "applications/{name}".
bool Matches(const Gateway::Route& route, const std::vector<std::string_view>& segments) {
  if (route.segments.size() != segments.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const auto& want = route.segments[i];
    if (want.variable ? segments[i].empty() : want.text != segments[i]) return false;
  }
  return true;
}

// The description of the member of `type` (a record) that a dotted JSON path names, or null.
const cinternal::TypeInfo* FieldType(const cinternal::TypeInfo& type, std::string_view path);

const cinternal::TypeInfo* MemberType(const cinternal::TableBase& table, std::string_view key) {
  for (const auto& field : table.fields()) {
    // Members of an inline record are looked up as if they stood in the outer one. The inline
    // field's own key is skipped, since it is no name a path can use.
    if (field.inline_member && field.type->kind == cinternal::Kind::kRecord) {
      if (const auto* found = MemberType(field.type->table(), key)) return found;
      continue;
    }
    if (field.key == key) return field.type;
  }
  return nullptr;
}

// Passes null through, so a failed lookup can be handed straight in.
const cinternal::TypeInfo* Unwrapped(const cinternal::TypeInfo* type) {
  while (type != nullptr && type->kind == cinternal::Kind::kOptional) type = type->elem;
  return type;
}

// For "metadata.name" the first step finds the record under "metadata", the second the type of
// "name" in it. A list, map or scalar before the last key gives null, as does an unknown key.
const cinternal::TypeInfo* FieldType(const cinternal::TypeInfo& type, std::string_view path) {
  const cinternal::TypeInfo* at = &type;
  for (std::string_view key : Split(path, '.')) {
    at = Unwrapped(at);
    if (at == nullptr || at->kind != cinternal::Kind::kRecord) return nullptr;
    at = MemberType(at->table(), key);
  }
  return Unwrapped(at);
}

// A text from a path or a query read as a value of a scalar field.
errors::Result<json> ScalarValue(const cinternal::TypeInfo& type, std::string_view field,
                                 std::string_view text) {
  using cinternal::Kind;
  switch (type.kind) {
    case Kind::kBool:
      // Just these two spellings count: "1", "True" and an empty value are errors.
      if (text == "true") return json(true);
      if (text == "false") return json(false);
      return errors::Fail("invalid value \"{}\" for field {}: not a boolean", text, field);
    case Kind::kDouble:
    case Kind::kFloat: {
      double v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The number must use up the whole text, so "1.5x" fails although "1.5" was read; an empty
      // text and a value out of range fail through `ec`.
      if (ec != std::errc() || end != text.data() + text.size()) {
        return errors::Fail("invalid value \"{}\" for field {}: not a number", text, field);
      }
      return json(v);
    }
    default:
      // Texts, and integers, which the decoder reads from their decimal text.
      return json(std::string(text));
  }
}

// Sets `value` at the dotted `path` of `root`, making the objects on the way.
void SetAt(json& root, std::string_view path, json value, bool append) {
  json* at = &root;
  for (std::string_view key : Split(path, '.')) {
    // A missing key starts as null and becomes an object here; a scalar or list in the way is
    // replaced. Setting "a.b" to "x" in an empty root gives {"a":{"b":"x"}}.
    if (!at->is_object()) *at = json::object();
    at = &(*at)[std::string(key)];
  }
  // A plain field is overwritten, so the last of several query values wins, and a path value set
  // later replaces a query value.
  if (!append) {
    *at = std::move(value);
    return;
  }
  // The first value makes the list and later ones join it: "p=a&p=b" gives ["a","b"].
  if (!at->is_array()) *at = json::array();
  at->push_back(std::move(value));
}

// Reads `text` into the field at `path` of the request (a list gets it appended). A path that
// names no field, or a field that holds no scalar, is left alone.
errors::Status SetField(json& fields, const cinternal::TypeInfo* request, std::string_view path,
                        std::string_view text) {
  if (request == nullptr) return {};
  const cinternal::TypeInfo* type = FieldType(*request, path);
  if (type == nullptr) return {};
  bool list = false;
  // For a list the text is one element, so it is checked against the element type and appended.
  if (type->kind == cinternal::Kind::kVector) {
    list = true;
    type = Unwrapped(type->elem);
  }
  using cinternal::Kind;
  if (type->kind == Kind::kRecord || type->kind == Kind::kMap || type->kind == Kind::kVector) {
    return {};
  }
  auto value = ScalarValue(*type, path, text);
  if (!value) return std::unexpected(value.error());
  SetAt(fields, path, std::move(*value), list);
  return {};
}

// True for an empty text too. The characters go in as unsigned char because isspace is undefined
// for negative values.
bool IsBlank(std::string_view text) {
  return std::ranges::all_of(text, [](unsigned char c) { return std::isspace(c); });
}

// HTTP header names ignore case while gRPC metadata keys are lower case, so names are folded
// before being compared or forwarded.
std::string GatewayHeaderKey(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Takes names already in lower case. These headers describe the HTTP connection or its body, not
// the call, so Serve does not turn them into metadata.
bool IsGatewayFramingHeader(std::string_view name) {
  return name == "content-length" || name == "connection" || name == "transfer-encoding" ||
         name == "te" || name == "upgrade" || name == "keep-alive" || name == "expect";
}

// One call's byte side: the one request, and the answers handed to the forwarder.
class GatewayTransport final : public grpc::ServerTransport {
 public:
  // Keeps references to the forwarder and the header metadata, so both must outlive the transport.
  GatewayTransport(std::string request, Forwarder& forwarder, grpc::Metadata& header)
      : request_(std::move(request)), forwarder_(forwarder), header_(header) {}

  errors::Result<std::optional<std::string>> Recv() override {
    // A flag is needed because an empty string is a valid message; the second read returns no
    // message, which ends the request side.
    if (received_) return std::optional<std::string>();
    received_ = true;
    return std::optional<std::string>(std::move(request_));
  }
  errors::Status Send(const std::string& message) override { return forwarder_.Message(message); }
  // Collects into the map that ForwardContext refers to. BeforeFirstMessage copies it to the
  // response, so with the standard forwarders a header added after that does not reach the client.
  void AddHeader(const std::string& key, const std::string& value) override {
    header_.emplace(key, value);
  }

 private:
  std::string request_;
  bool received_ = false;
  Forwarder& forwarder_;
  grpc::Metadata& header_;
};

// Holds the answer back until Finish, because the final status decides whether the client gets the
// message or an error. Nothing is flushed before that, so each failure can still set the HTTP
// status.
class StandardUnary final : public Forwarder {
 public:
  explicit StandardUnary(const ForwardContext& ctx) : ctx_(ctx) {}

  errors::Status Message(std::string_view bytes) override {
    // Keeps the first message and ignores later ones.
    if (!message_) message_ = std::string(bytes);
    return {};
  }

  void Finish(const errors::Status& status) override {
    if (!status) {
      Gateway::WriteError(ctx_.response, status.error());
      return;
    }
    // A call that succeeds without a message is treated as one with an empty message.
    const std::string bytes = message_.value_or("");
    if (auto st = ctx_.gateway.BeforeFirstMessage(ctx_, bytes); !st) {
      Gateway::WriteError(ctx_.response, st.error());
      return;
    }
    auto text = ctx_.handler.response_to_json_text ? ctx_.handler.response_to_json_text(bytes)
                                                   : errors::Result<std::string>("{}");
    if (!text) {
      // A failed conversion is the server's fault, so it is reported as internal (500) whatever
      // code the converter gave.
      Gateway::WriteError(ctx_.response,
                          errors::Error(errors::Code::kInternal, text.error().message()));
      return;
    }
    ctx_.response.header["Content-Type"] = {"application/json"};
    ctx_.response.body = std::move(*text);
  }

 private:
  const ForwardContext& ctx_;
  std::optional<std::string> message_;
};

// Writes each message as a JSON line of its own and flushes it, so a client can read a watch while
// it runs: {"result":...} for a message, {"error":...} for a failure after the start.
class StandardStream final : public Forwarder {
 public:
  explicit StandardStream(const ForwardContext& ctx) : ctx_(ctx) {}

  errors::Status Message(std::string_view bytes) override {
    if (!started_) {
      // On failure `started_` stays false, so Finish can still send a full error response with its
      // own HTTP status.
      if (auto st = ctx_.gateway.BeforeFirstMessage(ctx_, bytes); !st) return st;
      ctx_.response.header["Content-Type"] = {"application/json"};
      started_ = true;
    }
    auto text = ctx_.handler.response_to_json_text ? ctx_.handler.response_to_json_text(bytes)
                                                   : errors::Result<std::string>("{}");
    if (!text)
      return std::unexpected(errors::Error(errors::Code::kInternal, text.error().message()));
    ctx_.response.body += "{\"result\":" + *text + "}\n";
    // A failed flush goes back to the call through the transport's Send.
    return ctx_.response.Flush();
  }

  void Finish(const errors::Status& status) override {
    if (status) return;
    if (!started_) {
      Gateway::WriteError(ctx_.response, status.error());
      return;
    }
    // The status and headers may already be sent, so the error can only follow as a last line.
    ctx_.response.body += "{\"error\":" + Gateway::ErrorJSON(status.error()) + "}\n";
  }

 private:
  const ForwardContext& ctx_;
  bool started_ = false;
};

}  // namespace

Gateway::Gateway(const grpc::Registry& registry, std::span<const grpc::MethodInfo> methods,
                 GatewayOptions options)
    : registry_(registry), options_(std::move(options)) {
  for (const auto& info : methods) {
    for (size_t i = 0; i < info.RouteCount(); ++i)
      routes_.push_back(ParseRoute(info, info.http[i]));
  }
  // Stable: routes that tie keep the order of their methods.
  std::ranges::stable_sort(routes_, Precedes);
}

// Defined here because destroying the routes needs the complete Route, which the header does not
// have.
Gateway::~Gateway() = default;

// Registering a method again replaces its factory. Neither this nor Serve takes a lock, so
// overrides belong before the first request.
void Gateway::Override(std::string_view full_method, ForwarderFactory factory) {
  overrides_.insert_or_assign(std::string(full_method), std::move(factory));
}

// The forwarder keeps a reference to `ctx`, which must outlive it; the same holds for
// StreamForwarder.
std::unique_ptr<Forwarder> Gateway::UnaryForwarder(const ForwardContext& ctx) {
  return std::make_unique<StandardUnary>(ctx);
}

std::unique_ptr<Forwarder> Gateway::StreamForwarder(const ForwardContext& ctx) {
  return std::make_unique<StandardStream>(ctx);
}

int Gateway::HTTPStatus(errors::Code code) {
  using errors::Code;
  switch (code) {
    case Code::kOK:
      return 200;
    case Code::kCanceled:
      return 499;
    case Code::kInvalidArgument:
    case Code::kFailedPrecondition:
    case Code::kOutOfRange:
      return 400;
    case Code::kDeadlineExceeded:
      return 504;
    case Code::kNotFound:
      return 404;
    case Code::kAlreadyExists:
    case Code::kAborted:
      return 409;
    case Code::kPermissionDenied:
      return 403;
    case Code::kUnauthenticated:
      return 401;
    case Code::kResourceExhausted:
      return 429;
    case Code::kUnimplemented:
      return 501;
    case Code::kUnavailable:
      return 503;
    case Code::kUnknown:
    case Code::kInternal:
    case Code::kDataLoss:
      return 500;
  }
  // Reached by a value outside the enumeration. The switch has no default, so a compiler can warn
  // when a new code lacks a case.
  return 500;
}

std::string Gateway::ErrorJSON(const errors::Error& err) {
  return fmt::format("{{\"code\":{},\"message\":{},\"details\":[]}}",
                     static_cast<int>(errors::CodeOf(err)),
                     codec::WriteJSONText(json(grpc::ClientErrorText(err))));
}

// Replaces status, content type and body but leaves other headers in place. Call it before
// anything is flushed.
void Gateway::WriteError(httpserver::Response& response, const errors::Error& err) {
  response.status = HTTPStatus(errors::CodeOf(err));
  response.header["Content-Type"] = {"application/json"};
  response.body = ErrorJSON(err);
}

// Meant to run once per call, before the body: a second run would append the metadata headers
// again. The hook goes first, so when it fails no metadata has been copied.
errors::Status Gateway::BeforeFirstMessage(const ForwardContext& ctx,
                                           std::string_view bytes) const {
  if (options_.response_hook) {
    if (auto st = options_.response_hook(ctx, bytes); !st) return st;
  }
  for (const auto& [key, value] : ctx.header_metadata) {
    ctx.response.header["Grpc-Metadata-" + key].push_back(value);
  }
  return {};
}

errors::Result<std::string> BuildGatewayRequest(
    const grpc::MethodHandler& handler, std::string_view body_field, std::string_view body,
    const std::vector<std::pair<std::string, std::string>>& path_values, std::string_view query) {
  const cinternal::TypeInfo* request =
      handler.info.request_type ? &handler.info.request_type() : nullptr;
  json fields = json::object();
  // Query parameters fill what neither the body nor the path sets.
  if (body_field != "*") {
    // With body "*" the query is ignored as a whole, since the body already stands for the entire
    // message.
    for (const auto& [key, value] : http::ParseQuery(query)) {
      // For body field "spec" this skips "spec" and "spec.x" but not "specific". The equality test
      // comes first, so the index that follows is within a longer key.
      if (!body_field.empty() &&
          (key == body_field || (key.starts_with(body_field) && key[body_field.size()] == '.'))) {
        continue;
      }
      bool in_path =
          std::ranges::any_of(path_values, [&](const auto& p) { return p.first == key; });
      if (in_path) continue;
      if (auto st = SetField(fields, request, key, value); !st) {
        return std::unexpected(errors::Error(errors::Code::kInvalidArgument, st.error().message()));
      }
    }
  }
  // Path values go in after the query and also apply when the body is the whole message.
  for (const auto& [path, value] : path_values) {
    if (auto st = SetField(fields, request, path, value); !st) {
      return std::unexpected(errors::Error(errors::Code::kInvalidArgument, st.error().message()));
    }
  }
  if (!handler.request_from_rest) return std::string();
  // An empty body stands for an empty message.
  const std::string_view field = IsBlank(body) ? std::string_view() : body_field;
  auto bytes = handler.request_from_rest(field, body, fields);
  if (!bytes) {
    return std::unexpected(errors::Error(errors::Code::kInvalidArgument, bytes.error().message()));
  }
  return bytes;
}

void Gateway::Serve(const httpserver::Request& request, httpserver::Response& response) const {
  std::string_view path = request.path;
  if (path.starts_with('/')) path.remove_prefix(1);
  const std::vector<std::string_view> segments = Split(path, '/');
  const Route* route = nullptr;
  bool path_known = false;
  // The first match in sorted order with the right verb wins. The search goes on past a route with
  // another verb, and `path_known` later tells 405 from 404.
  for (const auto& candidate : routes_) {
    if (!Matches(candidate, segments)) continue;
    path_known = true;
    if (candidate.verb == request.method) {
      route = &candidate;
      break;
    }
  }
  if (route == nullptr) {
    if (path_known) {
      WriteError(response, errors::Error(errors::Code::kUnimplemented, "Method Not Allowed"));
      // The code alone would map to 501; the JSON body keeps that code while the HTTP status
      // becomes 405.
      response.status = 405;
    } else {
      WriteError(response, errors::Error(errors::Code::kNotFound, "Not Found"));
    }
    return;
  }
  const grpc::MethodHandler* handler = registry_.Find(route->info.full_name);
  if (handler == nullptr) {
    WriteError(response, errors::Error(errors::Code::kUnimplemented,
                                       fmt::format("method {} of {} is not implemented",
                                                   route->info.Name(), route->info.Service())));
    return;
  }

  const bool raw = RoutesOnEscapedPath(request.path);
  std::vector<std::pair<std::string, std::string>> path_values;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (!route->segments[i].variable) continue;
    // Unescaping comes after the split, so a slash it brings out stays inside one value and adds
    // no segment.
    path_values.emplace_back(route->segments[i].text,
                             raw ? std::string(segments[i]) : PathUnescape(segments[i]));
  }
  auto built = BuildGatewayRequest(*handler, route->body, request.body, path_values, request.query);
  if (!built) {
    WriteError(response, built.error());
    return;
  }

  grpc::Metadata metadata;
  context::Context ctx = request.context;
  // A no-op by default, so the cancel after the call needs no test.
  context::CancelFunc cancel_deadline = [] {};
  for (const auto& [name, values] : request.header) {
    const std::string key = GatewayHeaderKey(name);
    if (IsGatewayFramingHeader(key)) continue;
    if (key == "grpc-timeout") {
      // A time-out that does not parse is ignored and the call runs under the request's own
      // context. The header is used up here and not forwarded.
      if (auto timeout = ParseGRPCTimeout(values.front())) {
        std::tie(ctx, cancel_deadline) = context::WithTimeout(ctx, *timeout);
      }
      continue;
    }
    // Credentials keep their names, "Grpc-Metadata-X-A" becomes "x-a", and others get a prefix:
    // "Cookie" becomes "grpcgateway-cookie". The prefix keeps ordinary HTTP headers from passing
    // as metadata the client named on purpose.
    std::string as;
    if (key == "authorization" || key == apiclient::kAccessTokenKey) {
      as = key;
    } else if (key.starts_with("grpc-metadata-")) {
      as = key.substr(std::string_view("grpc-metadata-").size());
    } else {
      as = "grpcgateway-" + key;
    }
    for (const auto& value : values) metadata.emplace(as, value);
  }

  // The context, forwarder and transport below refer to one another and to this map; declared in
  // this order, each is destroyed before what it refers to.
  grpc::Metadata header_metadata;
  ForwardContext fctx{request, response, *handler, header_metadata, *this};
  std::unique_ptr<Forwarder> forwarder;
  // An override takes precedence over the choice by stream kind. Client-streaming methods fall to
  // the unary forwarder, as they give one answer.
  if (auto it = overrides_.find(route->info.full_name); it != overrides_.end()) {
    forwarder = it->second(fctx);
  } else if (handler->info.kind == grpc::StreamKind::kServerStream ||
             handler->info.kind == grpc::StreamKind::kBidiStream) {
    forwarder = StreamForwarder(fctx);
  } else {
    forwarder = UnaryForwarder(fctx);
  }
  GatewayTransport transport(std::move(*built), *forwarder, header_metadata);
  auto status =
      grpc::ServeCall(registry_, route->info.full_name, ctx, std::move(metadata), "", transport);
  cancel_deadline();
  // Runs on success too, because the unary forwarder writes its response here.
  forwarder->Finish(status);
}

}  // namespace vuvedu::server
