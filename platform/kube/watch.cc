/*
 * Decodes the byte stream of a watch into events and keeps a watch going across broken
 * connections. WatchDecoder gathers bytes until a JSON document is complete and hands the
 * resulting event to its callback, whose false return stops the decoding. RetryWatcher runs a
 * thread that opens watches through a WatchFunc, forwards their events to one channel and
 * remembers the last resource version, from which the next watch starts.
 */
#include "platform/kube/watch.h"

#include "platform/kube/object.h"
#include "platform/kube/status.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::kube {

std::string_view EventTypeName(EventType type) {
  switch (type) {
    case EventType::kAdded:
      return "ADDED";
    case EventType::kModified:
      return "MODIFIED";
    case EventType::kDeleted:
      return "DELETED";
    case EventType::kBookmark:
      return "BOOKMARK";
    case EventType::kError:
      return "ERROR";
  }
  return "ERROR";
}

// Compares against EventTypeName, so the spellings live in one place; a new event type has to be
// added to this list too, or it is decoded as an error.
std::optional<EventType> ParseEventType(std::string_view name) {
  for (EventType t : {EventType::kAdded, EventType::kModified, EventType::kDeleted,
                      EventType::kBookmark, EventType::kError}) {
    if (EventTypeName(t) == name) return t;
  }
  return std::nullopt;
}

bool WatchDecoder::EmitDocument(std::string_view doc) {
  auto parsed = jsonread::Parse(doc);
  nlohmann::json value = parsed ? std::move(*parsed) : nlohmann::json();
  WatchEvent event;
  std::optional<EventType> type;
  if (parsed && value.is_object()) {
    auto t = value.find("type");
    if (t != value.end() && t->is_string()) type = ParseEventType(t->get_ref<const std::string&>());
  }
  // Reached when the text does not parse, is not an object, or has a type that is missing, not a
  // string or unknown. The stream goes on afterwards if the callback agrees.
  if (!type) {
    event.type = EventType::kError;
    event.object =
        StatusBody(500, reason::kInternalError, "unable to decode an event from the watch stream");
    return emit_(std::move(event));
  }
  event.type = *type;
  auto o = value.find("object");
  if (o != value.end()) event.object = std::move(*o);
  return emit_(std::move(event));
}

// Depth, string and escape state survive between calls, so a document may be split at any byte and
// each byte is scanned once.
bool WatchDecoder::Feed(std::string_view data) {
  pending_.append(data);
  size_t start = 0;
  // Documents are found by brace depth, so framing by newlines is not required.
  for (size_t i = scanned_; i < pending_.size(); ++i) {
    char c = pending_[i];
    // Brackets inside strings do not count, and the character after a backslash is skipped, so an
    // escaped quote does not end the string.
    if (in_string_) {
      if (escaped_)
        escaped_ = false;
      else if (c == '\\')
        escaped_ = true;
      else if (c == '"')
        in_string_ = false;
      continue;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      if (depth_ == 0) start = i;
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) {
        if (!EmitDocument(std::string_view(pending_).substr(start, i + 1 - start))) {
          // The rest of the buffer is dropped once the callback has asked to stop.
          pending_.clear();
          scanned_ = 0;
          return false;
        }
        start = i + 1;
      }
    } else if (depth_ == 0) {
      start = i + 1;  // white space between documents
    }
  }
  // Keeps only an unfinished document, moved to the front, which is why start can begin at 0 next
  // time. After {"a":1}, a newline and {"b the document starts at 8, so three bytes remain and
  // scanned_ becomes 3.
  pending_.erase(0, depth_ == 0 ? pending_.size() : start);
  scanned_ = pending_.size();
  return true;
}

errors::Result<std::unique_ptr<RetryWatcher>> RetryWatcher::New(const context::Context& ctx,
                                                                std::string resource_version,
                                                                WatchFunc watch) {
  if (resource_version.empty() || resource_version == "0") {
    return errors::Fail("initial RV {:?} is not supported due to issues with underlying WATCH",
                        resource_version);
  }
  std::unique_ptr<RetryWatcher> w(
      new RetryWatcher(ctx, std::move(resource_version), std::move(watch)));
  // The thread starts once the object is fully built. It holds a plain pointer, which stays valid
  // because the destructor joins the thread.
  w->thread_ = std::thread([raw = w.get()] { raw->Run(); });
  return w;
}

RetryWatcher::RetryWatcher(const context::Context& ctx, std::string rv, WatchFunc watch)
    : watch_(std::move(watch)),
      rv_(std::move(rv)),
      events_(std::make_shared<EventChannel>(1024)),
      done_(std::make_shared<context::Channel<int>>()) {
  auto [child, cancel] = context::WithCancel(ctx);
  ctx_ = child;
  cancel_ = cancel;
}

RetryWatcher::~RetryWatcher() { Stop(); }

void RetryWatcher::Stop() {
  cancel_();
  // A thread cannot join itself, so a Stop from within Run's own thread only cancels.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::string RetryWatcher::LastResourceVersion() const {
  std::lock_guard lock(mu_);
  return rv_;
}

void RetryWatcher::Run() {
  auto backoff = std::chrono::milliseconds(100);
  while (!ctx_.Done()) {
    auto w = watch_(ctx_, LastResourceVersion());
    if (!w) {
      if (IsGone(w.error())) {
        events_->Send(ctx_,
                      {EventType::kError, StatusBody(410, reason::kExpired, w.error().message())});
        break;
      }
      // Repeated failures to open wait 100, 200, 400 ms and so on up to 5 s; a received event sets
      // the wait back to 100 ms.
      if (!ctx_.WaitFor(backoff)) break;
      backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
      continue;
    }
    bool give_up = false;
    while (auto event = (*w)->Next(ctx_)) {
      backoff = std::chrono::milliseconds(100);
      if (event->type == EventType::kError) {
        const auto& status = event->object;
        int64_t code = jsonread::Int(status, "code");
        if (code == 410) {
          events_->Send(ctx_, std::move(*event));
          give_up = true;
          break;
        }
        continue;  // transient; the watch is re-opened below
      }
      // Bookmarks pass here as well and move the resume point forward. An object without a version
      // leaves the old one in place.
      std::string rv = ResourceVersionOf(event->object);
      if (!rv.empty()) {
        std::lock_guard lock(mu_);
        rv_ = rv;
      }
      if (!events_->Send(ctx_, std::move(*event))) break;
    }
    (*w)->Stop();
    if (give_up) break;
    // Waits even after a normal end, so that a server closing each watch at once is not called in
    // a tight loop.
    if (!ctx_.WaitFor(backoff)) break;
  }
  events_->Close();
  done_->Close();
}

}  // namespace vuvedu::kube
