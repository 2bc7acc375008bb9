// urlParse and urlJoin: URLs read and written by the system's URL rules (util/http), with the
// library's errors ("unable to parse url: parse \"http://h:port/\": invalid port \":port\"
// after host").
#include "platform/template/library.h"
#include "util/http/url.h"

namespace vuvedu::tmpl {

namespace urlfn {

// The URL of `raw`. An error of the part before "#" quotes that part alone, an error of the
// fragment the whole text, as the library's parser words them.
errors::Result<http::URL> Parse(std::string_view raw) {
  std::size_t hash = raw.find('#');
  if (hash != std::string_view::npos) {
    if (auto main = http::ParseURL(raw.substr(0, hash)); !main) return main;
  }
  return http::ParseURL(raw);
}

Result ParseURL(std::string_view raw) {
  auto u = Parse(raw);
  if (!u) return errors::Fail("unable to parse url: {}", u.error().message());
  ValueMap parts;
  parts["scheme"] = Value::String(u->scheme);
  parts["userinfo"] = Value::String(u->user ? u->user->String() : "");
  parts["host"] = Value::String(u->host);
  parts["hostname"] = Value::String(u->Hostname());
  parts["path"] = Value::String(u->path);
  parts["query"] = Value::String(u->raw_query);
  parts["fragment"] = Value::String(u->fragment);
  parts["opaque"] = Value::String(u->opaque);
  return Value::NewMap(Elem::kAny, std::move(parts));
}

// The URL of a dictionary's texts, written back. The user information is read as the user
// part of a URL.
Result JoinURL(const Value& d) {
  http::URL u;
  std::string userinfo;
  struct Key {
    const char* name;
    std::string* into;
  };
  for (const Key& k : {Key{"scheme", &u.scheme}, Key{"host", &u.host}, Key{"path", &u.path},
                       Key{"query", &u.raw_query}, Key{"opaque", &u.opaque},
                       Key{"fragment", &u.fragment}, Key{"userinfo", &userinfo}}) {
    Value v;
    if (!d.Find(k.name, &v)) continue;
    v = v.Unboxed();
    if (v.IsNilish())
      return errors::Fail("runtime error: invalid memory address or nil pointer dereference");
    if (v.type() != Type::kString)
      return errors::Fail("unable to parse {} key, must be of type string, but {} found", k.name,
                          KindName(v));
    *k.into = std::string(v.AsString());
  }
  if (!userinfo.empty()) {
    auto parsed = Parse("proto://" + userinfo + "@host");
    if (!parsed)
      return errors::Fail("unable to parse userinfo in dict: {}", parsed.error().message());
    u.user = std::move(parsed->user);
  }
  return Value::String(u.String());
}

}  // namespace urlfn

void AddURLFunctions(FuncMap& f) {
  using namespace urlfn;
  AddNative(f, "urlParse", {Param::kString}, [](Args a) { return ParseURL(a[0].AsString()); });
  AddNative(f, "urlJoin", {Param::kMap}, [](Args a) -> Result {
    if (a[0].IsNilish()) return Value::String("");
    return JoinURL(a[0]);
  });
}

}  // namespace vuvedu::tmpl
