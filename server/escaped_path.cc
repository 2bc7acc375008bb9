/*
 * Lets identifiers that arrive escaped in a REST path reach the gRPC handlers decoded.
 * RoutesOnEscapedPath tells whether a path is matched as received, first by comparing it with the
 * standard escaping and then by trying a fixed set of patterns. The interceptor looks up the
 * called method in the table built by Fixers, has the entry decode, edit and re-encode the request
 * bytes, and pushes the result back before running the next step. Both tables are built once, on
 * first use, and only read afterwards. PathUnescape stands apart from that flow and is the lenient
 * decoder, while the table's edits use the strict one.
 */
#include "server/escaped_path.h"

#include <re2/re2.h>

#include <cctype>
#include <functional>
#include <map>
#include <optional>

#include "pkg/apiclient/cluster/cluster.h"
#include "pkg/apiclient/repocreds/repocreds.h"
#include "pkg/apiclient/repository/repository.h"
#include "util/http/http.h"

namespace vuvedu::server {

namespace {

namespace clusterpkg = ::vuvedu::apiclient::cluster;
namespace repocredspkg = ::vuvedu::apiclient::repocreds;
namespace repositorypkg = ::vuvedu::apiclient::repository;

// Gives -1 for anything but a hexadecimal digit, so callers must test the sign before they combine
// two digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one field of a request in protobuf bytes.
// A request that does not decode is returned as nullopt: the handler reports that itself.
using Fixer = std::function<errors::Result<std::optional<std::string>>(std::string_view)>;

// Decodes in place. On a bad escape the field keeps its old text and the error goes up through the
// fixer to the interceptor.
errors::Status Unescape(std::string& field) {
  auto decoded = http::QueryUnescapeStrict(field);
  if (!decoded) return std::unexpected(decoded.error());
  field = std::move(*decoded);
  return {};
}

// Req is deduced from the method descriptor, so an edit written for another request type does not
// compile.
template <typename Req, typename Resp, typename Edit>
void AddFixer(std::map<std::string, Fixer, std::less<>>& out, const grpc::Method<Req, Resp>& m,
              Edit edit) {
  // The key is the full method name, the same text the interceptor looks up. emplace keeps the
  // first entry if a method is registered twice.
  out.emplace(std::string(m.full_name()),
              [edit](std::string_view bytes) -> errors::Result<std::optional<std::string>> {
                auto req = grpc::MessageTraits<Req>::Decode(bytes);
                // An empty optional inside a successful result means "leave the bytes alone",
                // which differs from the error returned when the edit fails.
                if (!req) return std::optional<std::string>();
                if (auto st = edit(*req); !st) return std::unexpected(st.error());
                return std::optional<std::string>(grpc::MessageTraits<Req>::Encode(*req));
              });
}

// Adds the same edit for several methods (of any response types).
template <typename Edit, typename... Methods>
void AddFixers(std::map<std::string, Fixer, std::less<>>& out, Edit edit, const Methods&... ms) {
  (AddFixer(out, ms, edit), ...);
}

// The map is allocated once and never deleted, so calls still running at process exit can't meet a
// destroyed table. std::less<> lets a lookup compare other string types without building a
// std::string key.
const std::map<std::string, Fixer, std::less<>>& Fixers() {
  static const auto* fixers = [] {
    auto* out = new std::map<std::string, Fixer, std::less<>>();
    AddFixers(
        *out, [](repositorypkg::RepoQuery& q) { return Unescape(q.repo); }, repositorypkg::kList,
        repositorypkg::kGet, repositorypkg::kGetWrite, repositorypkg::kListRepositories,
        repositorypkg::kListWriteRepositories, repositorypkg::kListRefs,
        repositorypkg::kListOCITags, repositorypkg::kGetHelmCharts, repositorypkg::kDelete,
        repositorypkg::kDeleteRepository, repositorypkg::kDeleteWriteRepository);
    AddFixers(
        *out, [](repositorypkg::RepoAppsQuery& q) { return Unescape(q.repo); },
        repositorypkg::kListApps);
    AddFixers(
        *out,
        [](repositorypkg::RepoAppDetailsQuery& q) -> errors::Status {
          // Without the enclosing message there is nothing to decode, and success lets the request
          // go on to the handler.
          if (!q.source) return {};
          return Unescape(q.source->repo_url);
        },
        repositorypkg::kGetAppDetails);
    AddFixers(
        *out,
        [](repositorypkg::RepoUpdateRequest& q) -> errors::Status {
          if (!q.repo) return {};
          return Unescape(q.repo->repo);
        },
        repositorypkg::kUpdate, repositorypkg::kUpdateRepository,
        repositorypkg::kUpdateWriteRepository);
    AddFixers(
        *out, [](repocredspkg::RepoCredsQuery& q) { return Unescape(q.url); },
        repocredspkg::kListRepositoryCredentials, repocredspkg::kListWriteRepositoryCredentials);
    AddFixers(
        *out, [](repocredspkg::RepoCredsDeleteRequest& q) { return Unescape(q.url); },
        repocredspkg::kDeleteRepositoryCredentials,
        repocredspkg::kDeleteWriteRepositoryCredentials);
    AddFixers(
        *out,
        [](clusterpkg::ClusterQuery& q) -> errors::Status {
          if (!q.id) return {};
          return Unescape(q.id->value);
        },
        clusterpkg::kList, clusterpkg::kGet, clusterpkg::kDelete, clusterpkg::kRotateAuth,
        clusterpkg::kInvalidateCache);
    AddFixers(
        *out,
        [](clusterpkg::ClusterUpdateRequest& q) -> errors::Status {
          if (!q.id) return {};
          return Unescape(q.id->value);
        },
        clusterpkg::kUpdate);
    return out;
  }();
  return *fixers;
}

}  // namespace

// Makes a single pass, so an escaped percent sign is not decoded again: "%252F" gives "%2F", not
// "/".
std::string PathUnescape(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    // Both digits must lie inside the segment: in "%2F" index 0 + 2 is below the size 3, while in
    // "a%2" index 1 + 2 is not, so the "%" is copied as it is.
    if (segment[i] == '%' && i + 2 < segment.size() && HexValue(segment[i + 1]) >= 0 &&
        HexValue(segment[i + 2]) >= 0) {
      // For "%3A" this is 3 * 16 + 10 = 58, the character ":".
      out.push_back(static_cast<char>(HexValue(segment[i + 1]) * 16 + HexValue(segment[i + 2])));
      i += 2;
    } else {
      out.push_back(segment[i]);
    }
  }
  return out;
}

namespace {

// The characters a path keeps unescaped in its standard escaping.
bool StaysInPath(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Whether `raw` is exactly the standard escaping of its decoded form.
bool IsStandardEscaping(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c != '%') {
      // A raw character that the standard form would have escaped, such as a space, already
      // settles the answer.
      if (!StaysInPath(c)) return false;
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    const int hi = HexValue(raw[i + 1]);
    const int lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // The standard form escapes with upper-case digits, and only what does not stay.
    if (std::islower(static_cast<unsigned char>(raw[i + 1])) ||
        std::islower(static_cast<unsigned char>(raw[i + 2])) ||
        StaysInPath(static_cast<unsigned char>(hi * 16 + lo))) {
      return false;
    }
    i += 2;
  }
  return true;
}

}  // namespace

bool RoutesOnEscapedPath(std::string_view raw_path) {
  static const auto* patterns = [] {
    auto* out = new std::vector<std::unique_ptr<re2::RE2>>();
    for (const char* p : {"/api/v1/clusters/[^/]+", "/api/v1/repositories/[^/]+",
                          "/api/v1/repocreds/[^/]+", "/api/v1/repositories/[^/]+/apps",
                          "/api/v1/repositories/[^/]+/apps/[^/]+", "/settings/clusters/[^/]+"}) {
      out->push_back(std::make_unique<re2::RE2>(p));
    }
    return out;
  }();
  // Paths in standard form leave here without running any regular expression, and so does an empty
  // path.
  if (IsStandardEscaping(raw_path)) return false;
  const re2::StringPiece text(raw_path.data(), raw_path.size());
  for (const auto& pattern : *patterns) {
    // PartialMatch is not anchored, so a prefix before the pattern or further segments after it do
    // not prevent a match.
    if (re2::RE2::PartialMatch(text, *pattern)) return true;
  }
  return false;
}

grpc::ServerInterceptor Bug21955WorkaroundInterceptor() {
  return [](grpc::ServerCall& call, const grpc::Next& next) -> errors::Status {
    const auto& fixers = Fixers();
    auto it = fixers.find(call.method().full_name);
    if (it == fixers.end()) return next(call);
    // The message is taken off the call here, so each later route to the handler has to push it
    // back first.
    auto bytes = call.RecvBytes();
    if (!bytes) return std::unexpected(bytes.error());
    // No request at all: the handler reports that itself.
    if (!*bytes) return next(call);
    auto fixed = it->second(**bytes);
    if (!fixed) return std::unexpected(fixed.error());
    // Uses the re-encoded request if there is one, otherwise the received bytes unchanged.
    call.PushBack(*fixed ? std::move(**fixed) : std::move(**bytes));
    return next(call);
  };
}

}  // namespace vuvedu::server
