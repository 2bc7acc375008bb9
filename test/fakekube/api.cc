/*
 * Answers Kubernetes API requests in memory, leaving objects and watches to store_ and adding
 * request logging, reactors, OpenAPI documents, protobuf bodies, pod logs and port mappings.
 * Stream picks the path by ModeOf: watches go to the store, log requests to Logs, and the rest to
 * Handle. Logs follows lines that the Append methods add, woken through logs_changed_. The log,
 * reactor and port state is guarded by mu_, which the methods release before calling the store.
 * Streaming methods return a response when they refuse a request and nothing once a stream has
 * run.
 */
#include "test/fakekube/api.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>

#include "engine/pkg/utils/kube/scheme/registry.h"
#include "platform/kube/object.h"
#include "platform/kube/status.h"
#include "platform/strategicpatch/strategicpatch.h"
#include "test/fakekube/openapi.h"
#include "test/fakekube/protobuf.h"
#include "test/fakekube/server_side_apply.h"
#include "util/duration/rfc3339.h"

namespace vuvedu::fakekube {

using nlohmann::json;

namespace {

// The nanoseconds are padded to nine digits, so 5 ns past the second gives ".000000005Z". Logs
// parses this text again when it filters by time.
std::string NowNano() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() %
            1000000000;
  return fmt::format("{}.{:09d}Z", buf, ns);
}

// The HTTP status is taken from the body's own code, so the two agree; a body without a code is
// sent as 500.
Response StatusResponse(const json& status) {
  return {status.value("code", 500), "application/json", status.dump()};
}

// A missing parameter and an empty one look the same to callers.
std::string Param(const Request& r, const std::string& key) {
  auto it = r.query.find(key);
  return it == r.query.end() ? "" : it->second;
}

// A whole-number query parameter; none when it is not one.
std::optional<long> IntParam(const std::string& text) {
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12" gives 12, while "12a", an empty text and a number too
  // large for long give none. A minus sign is accepted, so callers for whom the sign matters must
  // check it.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Only these two spellings count; "True", an empty value or a missing parameter is false.
bool TrueParam(const Request& r, const std::string& key) {
  std::string v = Param(r, key);
  return v == "true" || v == "1";
}

Response NoSuchResource() {
  return StatusResponse(kube::StatusBody(404, kube::reason::kNotFound,
                                         "the server could not find the requested resource"));
}

kube::MemoryApiOptions SchemaRules() {
  kube::MemoryApiOptions options;
  // Built-in kinds merge by their patch metadata; other kinds by the store's own rule.
  options.strategic_merge = [](const json& live,
                               const json& patch) -> std::optional<errors::Result<json>> {
    // The kind is read from the live object because a patch may leave out apiVersion and kind.
    auto meta = engine::scheme::PatchMetaFor(kube::GroupVersionKindOf(live));
    if (!meta) return std::nullopt;
    return strategicpatch::StrategicMergePatch(live, patch, *meta);
  };
  options.apply = ServerSideApply;
  return options;
}

}  // namespace

Api::Api() : store_(kube::MemoryApi::New(SchemaRules())) {}

Api::~Api() = default;

void Api::Register(const Kind& kind) { store_->Register(kind); }

Response Api::Handle(const Request& request) {
  {
    std::lock_guard lock(mu_);
    request_log_.push_back(request.method + " " + request.path);
    // Reactors run in the order they were added, and the first to return a response ends the
    // request before the OpenAPI answers and the store are reached. They run with mu_ held, so no
    // log line or port mapping changes meanwhile.
    for (const auto& reactor : reactors_) {
      if (auto response = reactor(request)) return *response;
    }
  }
  if (request.method == "GET" && request.path == "/openapi/v2") {
    if (request.accept.find("protobuf") != std::string::npos) {
      return {200, kOpenAPIV2ProtobufType, OpenAPIV2Protobuf()};
    }
    return {200, "application/json", OpenAPIV2JSON()};
  }
  // The store is handed JSON, so a protobuf body is rewritten in a copy of the request. A body
  // that cannot be decoded is passed on empty, which leaves the answer to the store.
  if (IsProtobuf(request.content_type) && (request.method == "POST" || request.method == "PUT")) {
    auto decoded = DecodeProtobufObject(request.body);
    Request as_json = request;
    as_json.content_type = "application/json";
    as_json.body = decoded ? decoded->dump() : std::string();
    return store_->Handle(as_json);
  }
  return store_->Handle(request);
}

// The watch test comes first, so it wins over the path endings. Exec and attach share one mode.
Api::Mode Api::ModeOf(const Request& request) const {
  if (kube::IsWatchRequest(request)) return Mode::kWatch;
  if (request.path.ends_with("/log")) return Mode::kLogs;
  if (request.path.ends_with("/portforward")) return Mode::kPortForward;
  if (request.path.ends_with("/exec") || request.path.ends_with("/attach")) return Mode::kExec;
  return Mode::kPlain;
}

// Logged as "WATCH" so that CountRequests can tell watches from plain reads. Reactors are not
// asked on this path.
std::optional<Response> Api::Watch(const Request& request, const std::function<void()>& on_start,
                                   const std::function<bool(const WatchEvent&)>& emit,
                                   const std::function<bool()>& alive) {
  {
    std::lock_guard lock(mu_);
    request_log_.push_back("WATCH " + request.path);
  }
  return store_->Watch(request, on_start, emit, alive);
}

// Does no logging itself, because Watch, Logs and Handle each add their own entry. Exec and
// port-forward requests have no case here and get the plain answer from Handle.
std::optional<Response> Api::Stream(const Request& request, const std::function<void()>& on_start,
                                    const std::function<bool(const std::string&)>& write,
                                    const std::function<bool()>& alive) {
  switch (ModeOf(request)) {
    case Mode::kWatch:
      return Watch(
          request, on_start,
          [&](const WatchEvent& e) {
            // Each event is one JSON object on its own line, the framing that Kubernetes watch
            // clients read. The result of write goes back to the store as that of emit.
            return write(json{{"type", e.type}, {"object", e.object}}.dump() + "\n");
          },
          alive);
    case Mode::kLogs:
      return Logs(request, on_start, write, alive);
    default:
      return Handle(request);
  }
}

void Api::Wake() {
  store_->Wake();
  std::lock_guard lock(mu_);
  logs_changed_.notify_all();
}

// Returns nothing when the pod exists and an error response otherwise; ns and pod are set only on
// success. The path must name one pod of the core group, so a pod list or a "Pod" kind of another
// group gets the generic 404.
std::optional<Response> Api::FindPod(const std::string& path, std::string* ns, std::string* pod) {
  auto target = store_->Resolve(path);
  if (!target || target->kind.kind != "Pod" || !target->kind.group.empty() ||
      target->name.empty()) {
    return NoSuchResource();
  }
  if (store_->Get("v1", "Pod", target->ns, target->name).is_null()) {
    return StatusResponse(kube::NotFoundStatus("pods", target->name));
  }
  *ns = target->ns;
  *pod = target->name;
  return std::nullopt;
}

std::optional<Response> Api::Logs(const Request& request, const std::function<void()>& on_start,
                                  const std::function<bool(const std::string&)>& write,
                                  const std::function<bool()>& alive) {
  {
    std::lock_guard lock(mu_);
    request_log_.push_back("LOGS " + request.path);
  }
  std::string ns, name;
  // Every refusal comes before on_start is called, so a caller can still send an error status
  // instead of a stream.
  if (auto error = FindPod(request.path, &ns, &name)) return error;
  json pod = store_->Get("v1", "Pod", ns, name);
  std::string container = Param(request, "container");
  std::vector<std::string> containers;
  for (const auto& c : pod.value("spec", json::object()).value("containers", json::array())) {
    containers.push_back(c.value("name", ""));
  }
  // With no container named, a pod with one container uses that one and a pod with several is
  // refused with the list of choices. If the spec lists none, any name is accepted, and an empty
  // name turns the container filter off.
  if (container.empty()) {
    if (containers.size() > 1) {
      return StatusResponse(kube::BadRequestStatus(
          fmt::format("a container name must be specified for pod {}, choose one of: [{}]", name,
                      fmt::join(containers, " "))));
    }
    if (!containers.empty()) container = containers[0];
  } else if (!containers.empty() &&
             std::find(containers.begin(), containers.end(), container) == containers.end()) {
    return StatusResponse(kube::BadRequestStatus(
        fmt::format("container {} is not valid for pod {}", container, name)));
  }
  bool timestamps = TrueParam(request, "timestamps");
  bool follow = TrueParam(request, "follow");
  // -1 stands for no limit.
  long tail = -1;
  if (std::string tl = Param(request, "tailLines"); !tl.empty()) {
    auto lines = IntParam(tl);
    if (!lines) return StatusResponse(kube::BadRequestStatus("invalid tailLines: " + tl));
    tail = *lines;
  }
  std::optional<std::chrono::system_clock::time_point> since;
  if (std::string ss = Param(request, "sinceSeconds"); !ss.empty()) {
    auto seconds = IntParam(ss);
    if (!seconds || *seconds <= 0) {
      return StatusResponse(kube::BadRequestStatus("invalid sinceSeconds: " + ss));
    }
    since = std::chrono::system_clock::now() - std::chrono::seconds(*seconds);
  }
  // Read after sinceSeconds, so sinceTime wins when both are given.
  if (std::string st = Param(request, "sinceTime"); !st.empty()) {
    auto at = duration::ParseRFC3339(st);
    if (!at) return StatusResponse(kube::BadRequestStatus("invalid sinceTime: " + st));
    since = *at;
  }
  std::string key = ns + "/" + name;
  std::unique_lock lock(mu_);
  // Must be called with mu_ held, as it reads logs_. The argument from is an index into the pod's
  // whole log, before filtering. Lines stored without a container match every container, and lines
  // whose time cannot be parsed pass the time filter.
  auto select = [&](size_t from) {
    std::vector<std::string> out;
    const auto& lines = logs_[key];
    for (size_t i = from; i < lines.size(); ++i) {
      if (!container.empty() && !lines[i].container.empty() && lines[i].container != container)
        continue;
      if (since) {
        auto at = duration::ParseRFC3339(lines[i].time);
        if (at && *at < *since) continue;
      }
      out.push_back((timestamps ? lines[i].time + " " : "") + lines[i].text + "\n");
    }
    return out;
  };
  std::vector<std::string> chunk = select(0);
  // The tail counts lines left after filtering: with 10 selected and tailLines=3 the first 7 are
  // dropped, and with 0 the whole backlog is.
  if (tail >= 0 && static_cast<long>(chunk.size()) > tail) {
    chunk.erase(chunk.begin(), chunk.end() - tail);
  }
  // Counts all lines, not just the selected ones, because select starts from this index. If 4 of
  // 10 lines matched, the next call still starts at 10.
  size_t seen = logs_[key].size();
  // Clears the mark of an earlier EndLogs, which would otherwise end this stream on its first
  // wait.
  logs_ended_[key] = false;
  ++log_streams_opened_;
  // The callback runs without mu_, so it can append logs. Such lines are not in the first chunk,
  // but they push the log past seen and a following stream sends them next.
  lock.unlock();
  on_start();
  lock.lock();
  while (true) {
    lock.unlock();
    std::string text;
    for (const auto& line : chunk) text += line;
    // Writing happens without the lock, so a slow reader does not hold up AppendLogs. A failed
    // write ends the stream, and without follow the first chunk is also the last.
    if (!text.empty() && !write(text)) return std::nullopt;
    if (!follow || !alive()) return std::nullopt;
    lock.lock();
    // The timeout is needed because nothing here signals logs_changed_ when a pod is deleted; the
    // check below finds that out within about 200 ms. A wait that ends without new lines gives an
    // empty chunk, and nothing is written.
    logs_changed_.wait_for(lock, std::chrono::milliseconds(200), [&] {
      return shutdown_ || logs_[key].size() > seen || logs_ended_[key] || !alive();
    });
    if (shutdown_) return std::nullopt;
    lock.unlock();
    bool gone = store_->Get("v1", "Pod", ns, name).is_null();
    lock.lock();
    if (gone) return std::nullopt;
    // Selecting, moving seen and reading the end mark happen under one lock, so no line is skipped
    // or sent twice, and lines added before EndLogs are in this chunk.
    chunk = select(seen);
    seen = logs_[key].size();
    if (logs_ended_[key]) {
      // What the pod logged before its log ended still goes out.
      lock.unlock();
      std::string rest;
      for (const auto& line : chunk) rest += line;
      if (!rest.empty()) write(rest);
      return std::nullopt;
    }
  }
}

// Shares the lookup of FindPod but opens no stream: an empty result means the pod exists and ns
// and pod are filled in. The entry is logged as "STREAM".
std::optional<Response> Api::CheckPod(const Request& request, std::string* ns, std::string* pod) {
  {
    std::lock_guard lock(mu_);
    request_log_.push_back("STREAM " + request.path);
  }
  return FindPod(request.path, ns, pod);
}

// Log streams see the flag when they wake and return without sending more. Nothing here resets it,
// so a later following stream ends at its first wait.
void Api::Shutdown() {
  store_->Shutdown();
  std::lock_guard lock(mu_);
  shutdown_ = true;
  logs_changed_.notify_all();
}

// This and the other object methods go straight to the store, so they leave no entry in the
// request log and trigger no reactors.
json Api::Create(const json& object) { return store_->Create(object); }

json Api::Get(const std::string& api_version, const std::string& kind, const std::string& ns,
              const std::string& name) {
  return store_->Get(api_version, kind, ns, name);
}

json Api::Update(const json& object) { return store_->Update(object); }

std::vector<json> Api::List(const std::string& group_resource) {
  return store_->List(group_resource);
}

size_t Api::Count(const std::string& group_resource) { return store_->Count(group_resource); }

// Each line gets its own time stamp. The pod is not looked up, so logs can be added before it is
// created; an empty container name makes the lines show up for every container.
void Api::AppendLogs(const std::string& ns, const std::string& pod, const std::string& container,
                     const std::vector<std::string>& lines) {
  std::lock_guard lock(mu_);
  auto& log = logs_[ns + "/" + pod];
  for (const auto& line : lines) log.push_back({NowNano(), container, line});
  logs_changed_.notify_all();
}

// Each pair is time and text, in that order. The time is stored as given, which lets a test place
// lines before or after a sinceTime.
void Api::AppendTimedLogs(const std::string& ns, const std::string& pod,
                          const std::string& container,
                          const std::vector<std::pair<std::string, std::string>>& lines) {
  std::lock_guard lock(mu_);
  auto& log = logs_[ns + "/" + pod];
  for (const auto& [time, text] : lines) log.push_back({time, container, text});
  logs_changed_.notify_all();
}

// Streams that are following send what is left and return. The mark lasts until the next log
// stream for the pod opens.
void Api::EndLogs(const std::string& ns, const std::string& pod) {
  std::lock_guard lock(mu_);
  logs_ended_[ns + "/" + pod] = true;
  logs_changed_.notify_all();
}

// Counts log requests that were accepted, including those already finished; refused ones do not
// count.
size_t Api::LogStreamsOpened() {
  std::lock_guard lock(mu_);
  return log_streams_opened_;
}

void Api::EndWatches() { store_->EndWatches(); }

void Api::Compact() { store_->Compact(); }

int64_t Api::ResourceVersion() { return store_->ResourceVersion(); }

void Api::MapPort(const std::string& ns, const std::string& pod, int pod_port, int local_port) {
  std::lock_guard lock(mu_);
  port_map_[fmt::format("{}/{}:{}", ns, pod, pod_port)] = local_port;
}

// After MapPort("default", "web", 8080, 40123) port 8080 of that pod gives 40123, while an
// unmapped 9090 gives 9090 itself.
int Api::LocalPort(const std::string& ns, const std::string& pod, int pod_port) {
  std::lock_guard lock(mu_);
  auto it = port_map_.find(fmt::format("{}/{}:{}", ns, pod, pod_port));
  return it == port_map_.end() ? pod_port : it->second;
}

std::vector<std::string> Api::RequestLog() {
  std::lock_guard lock(mu_);
  return request_log_;
}

size_t Api::CountRequests(std::string_view method, std::string_view path_part) {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& line : request_log_) {
    // The space after the method makes the match exact, so "GET" does not count a method that
    // merely starts with it. The path part may stand anywhere in the path: "GET" with "/pods"
    // counts "GET /api/v1/pods". "WATCH", "LOGS" and "STREAM" work as methods too.
    if (line.size() > method.size() && line.starts_with(method) && line[method.size()] == ' ' &&
        line.find(path_part, method.size() + 1) != std::string::npos) {
      ++n;
    }
  }
  return n;
}

void Api::AddReactor(Reactor reactor) {
  std::lock_guard lock(mu_);
  reactors_.push_back(std::move(reactor));
}

void Api::ClearReactors() {
  std::lock_guard lock(mu_);
  reactors_.clear();
}

void Api::SetCRDEstablishDelay(std::chrono::milliseconds delay) {
  store_->SetCRDEstablishDelay(delay);
}

}  // namespace vuvedu::fakekube
