#include "server/escaped_path.h"

#include <functional>
#include <map>
#include <optional>

#include "pkg/apiclient/cluster/cluster.h"
#include "pkg/apiclient/repocreds/repocreds.h"
#include "pkg/apiclient/repository/repository.h"
#include "util/gofmt/gofmt.h"

namespace vuvedu::server {

namespace {

namespace clusterpkg = ::vuvedu::apiclient::cluster;
namespace repocredspkg = ::vuvedu::apiclient::repocreds;
namespace repositorypkg = ::vuvedu::apiclient::repository;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one field of a request in protobuf bytes.
// A request that does not decode is returned as nullopt: the handler reports that itself.
using Fixer = std::function<errors::Result<std::optional<std::string>>(std::string_view)>;

errors::Status Unescape(std::string& field) {
  auto decoded = QueryUnescapeStrict(field);
  if (!decoded) return std::unexpected(decoded.error());
  field = std::move(*decoded);
  return {};
}

template <typename Req, typename Resp, typename Edit>
void AddFixer(std::map<std::string, Fixer, std::less<>>& out, const grpc::Method<Req, Resp>& m,
              Edit edit) {
  out.emplace(std::string(m.full_name()),
              [edit](std::string_view bytes) -> errors::Result<std::optional<std::string>> {
                auto req = grpc::MessageTraits<Req>::Decode(bytes);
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

errors::Result<std::string> QueryUnescapeStrict(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) {
        std::string_view bad = text.substr(i, 3);
        return std::unexpected(errors::Error(gofmt::Sprintf("invalid URL escape %q", bad)));
      }
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

grpc::ServerInterceptor Bug21955WorkaroundInterceptor() {
  return [](grpc::ServerCall& call, const grpc::Next& next) -> errors::Status {
    const auto& fixers = Fixers();
    auto it = fixers.find(call.method().full_name);
    if (it == fixers.end()) return next(call);
    auto bytes = call.RecvBytes();
    if (!bytes) return std::unexpected(bytes.error());
    // No request at all: the handler reports that itself.
    if (!*bytes) return next(call);
    auto fixed = it->second(**bytes);
    if (!fixed) return std::unexpected(fixed.error());
    call.PushBack(*fixed ? std::move(**fixed) : std::move(**bytes));
    return next(call);
  };
}

}  // namespace vuvedu::server
