// Watches of the in-memory API.
#include <algorithm>

#include "platform/kube/labels.h"
#include "platform/kube/memory_api.h"
#include "platform/kube/memory_api_internal.h"
#include "platform/kube/status.h"

namespace vuvedu::kube {

using memory_internal::IntParam;
using memory_internal::Param;
using memory_internal::StatusResponse;
using nlohmann::json;

// The caller holds mu_ and has already moved rv_ to the version of this change. Events must be
// appended in rising version order, since Watch finds its place in events_ by binary search.
void MemoryApi::RecordLocked(const std::string& gr, const std::string& type, const json& object,
                             const json& old) {
  events_.push_back({rv_, gr, type, object, old});
  changed_.notify_all();
}

// Returns a response only when the request is refused before on_start runs. Once on_start has been
// called the result is nullopt, and later errors reach the client as ERROR events.
std::optional<ApiResponse> MemoryApi::Watch(const ApiRequest& request,
                                            const std::function<void()>& on_start,
                                            const std::function<bool(const ApiEvent&)>& emit,
                                            const std::function<bool()>& alive) {
  std::unique_lock lock(mu_);
  std::string error;
  auto target = ParsePath(request.path, &error);
  if (!target) return StatusResponse(kube::StatusBody(404, kube::reason::kNotFound, error));
  Target t = *target;
  auto labels = kube::ParseSelector(Param(request, "labelSelector"));
  if (!labels) return StatusResponse(kube::BadRequestStatus(labels.error().message()));
  std::string field_text = Param(request, "fieldSelector");
  // A path that names one object becomes one more field condition: "status.phase=Running" on the
  // path of "web" turns into "status.phase=Running,metadata.name=web".
  if (!t.name.empty()) {
    field_text += (field_text.empty() ? "" : ",") + std::string("metadata.name=") + t.name;
  }
  auto fields = kube::ParseFieldSelector(field_text);
  if (!fields) return StatusResponse(kube::BadRequestStatus(fields.error().message()));
  std::string gv = t.kind->group_version();
  auto matches = [&](const json& obj) {
    if (!t.ns.empty() && obj["metadata"].value("namespace", "") != t.ns) return false;
    return labels->MatchesObject(obj) && fields->MatchesObject(obj);
  };
  // The largest time point stands for no time limit, so the comparison in the loop needs no
  // special case.
  auto deadline = std::chrono::steady_clock::time_point::max();
  if (std::string ts = Param(request, "timeoutSeconds"); !ts.empty()) {
    auto seconds = IntParam(ts);
    if (!seconds) return StatusResponse(kube::BadRequestStatus("invalid timeoutSeconds: " + ts));
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*seconds);
  }
  std::string rv_text = Param(request, "resourceVersion");
  // Taken before the lock is released, so that a change of watch_generation_ while on_start runs
  // still ends this watch.
  int64_t generation = watch_generation_;
  lock.unlock();
  on_start();
  lock.lock();
  int64_t cursor;
  std::vector<ApiEvent> pending;
  // Without a version to resume from, the watch first reports the present objects as ADDED. They
  // are copied and the cursor is set under one hold of the lock, so no change can fall between the
  // two.
  if (rv_text.empty() || rv_text == "0") {
    for (const auto& [key, obj] : objects_[t.gr]) {
      if (!matches(obj)) continue;
      pending.push_back({"ADDED", obj});
      pending.back().object["apiVersion"] = gv;
    }
    cursor = rv_;
  } else {
    cursor = std::strtoll(rv_text.c_str(), nullptr, 10);
    // The history after this version is no longer complete, so the client gets a Gone error
    // instead of a stream with a gap.
    if (cursor < compacted_) {
      lock.unlock();
      emit({"ERROR", kube::GoneStatus(
                         fmt::format("too old resource version: {} ({})", cursor, compacted_))});
      return std::nullopt;
    }
  }
  // Each round sends the pending events without the lock, so a slow client does not block the API,
  // then waits and collects the next batch under it.
  while (true) {
    lock.unlock();
    for (const auto& e : pending) {
      if (!emit(e)) return std::nullopt;
    }
    pending.clear();
    if (!alive() || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    lock.lock();
    // A timeout with nothing new is harmless: the search below finds no event and the loop checks
    // the deadline again. alive() is called here with mu_ held, so it must not call anything that
    // takes that lock.
    changed_.wait_for(lock, std::chrono::milliseconds(200), [&] {
      return shutdown_ || generation != watch_generation_ ||
             (!events_.empty() && events_.back().rv > cursor) || cursor < dropped_through_ ||
             !alive();
    });
    if (shutdown_ || generation != watch_generation_) return std::nullopt;
    // Events this watch had not delivered yet went with the compacted history: it cannot go on
    // without a gap, and ends as an API server's watch does, so that its client lists again.
    if (cursor < dropped_through_) {
      const int64_t compacted = compacted_;
      lock.unlock();
      emit({"ERROR",
            kube::GoneStatus(fmt::format("too old resource version: {} ({})", cursor, compacted))});
      return std::nullopt;
    }
    // Finds the first event newer than the cursor: with versions 5, 7 and 9 and a cursor of 7 it
    // points at 9.
    auto it = std::upper_bound(events_.begin(), events_.end(), cursor,
                               [](int64_t rv, const Event& e) { return rv < e.rv; });
    for (; it != events_.end(); ++it) {
      // Moves on for events of other resources and filtered ones too, so they are not scanned
      // again.
      cursor = it->rv;
      if (it->group_resource != t.gr) continue;
      bool now = matches(it->object);
      // With selectors a change can move an object into or out of view. If its label goes from
      // app=a to app=b, a watch on app=b sees ADDED and one on app=a sees DELETED, though the
      // recorded type is MODIFIED.
      bool before = it->type == "MODIFIED" && !it->old.is_null() && matches(it->old);
      std::string type = it->type;
      if (type == "MODIFIED" && now && !before) type = "ADDED";
      if (type == "MODIFIED" && !now && before)
        type = "DELETED";
      else if (!now)
        continue;
      pending.push_back({type, it->object});
      pending.back().object["apiVersion"] = gv;
    }
  }
}

// A request that is not a watch is answered whole by Handle, and `write` is not used. A watch
// writes one JSON object per line, and a false from `write` ends it.
std::optional<ApiResponse> MemoryApi::Stream(const ApiRequest& request,
                                             const std::function<void()>& on_start,
                                             const std::function<bool(const std::string&)>& write,
                                             const std::function<bool()>& alive) {
  if (!IsWatchRequest(request)) return Handle(request);
  return Watch(
      request, on_start,
      [&](const ApiEvent& e) {
        return write(json{{"type", e.type}, {"object", e.object}}.dump() + "\n");
      },
      alive);
}

// Makes waiting watches test their conditions at once, alive() among them, instead of after up to
// 200 ms.
void MemoryApi::Wake() {
  std::lock_guard lock(mu_);
  changed_.notify_all();
}

}  // namespace vuvedu::kube
