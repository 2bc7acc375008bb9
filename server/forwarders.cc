/*
 * Turns the message bytes of a gRPC handler into REST answers: JSON cut down to chosen fields,
 * de-duplicated streams, server-sent events and a log file. InstallForwarders ties a factory to a
 * method name, and the factory builds a forwarder for one request. Messages arrive through Message
 * and the outcome of the call through Finish, which picks between a normal end, a whole error
 * answer and an error added to a body already under way. That choice rests on whether anything was
 * sent. In event-stream mode a second thread writes to the same response, so a mutex guards the
 * body and the sent flag.
 */
#include "server/forwarders.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/apiclient/application/application.h"
#include "pkg/apiclient/applicationset/applicationset.h"
#include "pkg/apiclient/project/project.h"
#include "pkg/codec/codec.h"
#include "util/duration/rfc3339.h"
#include "util/http/http.h"
#include "util/kube/kube.h"
#include "util/log/log.h"

namespace vuvedu::server {

namespace appsvc = ::vuvedu::apiclient::application;
namespace appsetsvc = ::vuvedu::apiclient::applicationset;
namespace projectsvc = ::vuvedu::apiclient::project;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;
using nlohmann::json;

namespace {

constexpr std::string_view kEventStream = "text/event-stream";

// Returns the first value under the name. A missing parameter and an empty one both give an empty
// string, so callers cannot tell them apart.
std::string QueryValue(std::string_view query, std::string_view name) {
  for (auto& [key, value] : http::ParseQuery(query)) {
    if (key == name) return std::move(value);
  }
  return {};
}

// Walks the value and erases keys in place. An array hands its own path on to its elements, so no
// index ever appears in a path. With "items.spec.y" listed, "items" and "items.spec" are kept only
// as the way down, "items.spec.y" is kept whole, and "items.spec.x" is erased.
void Prune(json& value, const std::string& path, const FieldSelection& selection) {
  if (value.is_array()) {
    for (json& element : value) Prune(element, path, selection);
    return;
  }
  if (!value.is_object()) return;
  for (auto it = value.begin(); it != value.end();) {
    // At the root the path is empty and the key stands alone, otherwise paths would begin with a
    // dot and match no listed field.
    const std::string key_path = path.empty() ? it.key() : path + "." + it.key();
    const bool listed = selection.fields.contains(key_path);
    bool keep = false;
    bool descend = false;
    if (selection.exclude) {
      keep = !listed;
      descend = keep;
    } else if (listed) {
      // Descend stays false here: a listed key keeps its whole subtree, and walking into it would
      // erase children that are not listed themselves.
      keep = true;
    } else {
      // The comparison is on text, not on whole path steps: a key "item" is kept for a listed
      // "items.name" too, and then pruned in turn.
      keep = std::ranges::any_of(selection.fields,
                                 [&](const std::string& f) { return f.starts_with(key_path); });
      descend = keep;
    }
    if (!keep) {
      // Erasing invalidates the iterator, so the loop goes on from the one erase returns and skips
      // the increment below.
      it = value.erase(it);
      continue;
    }
    if (descend) Prune(*it, key_path, selection);
    ++it;
  }
}

// --- The application list's field table -------------------------------------------------------

// The value of one entry for an application (its record and its JSON), or nothing to leave
// the key out.
using FieldValue = std::optional<json> (*)(const v1alpha1::Application&, const json&);

// The key serves twice: with "items." in front it is the name a request lists, and by itself it is
// the place in the built item where the value goes.
struct ListField {
  std::string_view key;
  FieldValue value;
};

// The member at `path` of `j`, or an empty object when the encoding left it out.
json Member(const json& j, std::initializer_list<std::string_view> path) {
  // Walks by pointer so that only the member finally reached is copied, not each object on the
  // way.
  const json* at = &j;
  for (std::string_view key : path) {
    if (!at->is_object()) return json::object();
    auto it = at->find(key);
    if (it == at->end()) return json::object();
    at = &*it;
  }
  return *at;
}

// A time as the record codec writes one: RFC 3339 in seconds, null when unset.
json TimeValue(const codec::Time& t) {
  return codec::IsZero(t) ? json(nullptr) : json(duration::FormatRFC3339(t));
}

// The table behind the application list, built once on first use and then shared by requests. An
// entry can answer with a null value, which writes the key as null, or with nullopt, which leaves
// the key out. Entries are matched by their full name, so listing "items.metadata" selects none of
// the six metadata entries.
const std::vector<ListField>& ApplicationListFields() {
  using App = v1alpha1::Application;
  static const std::vector<ListField> fields = {
      {"metadata.name",
       [](const App& a, const json&) -> std::optional<json> { return json(a.metadata.name); }},
      {"metadata.namespace",
       [](const App& a, const json&) -> std::optional<json> {
         return json(a.metadata.namespace_);
       }},
      {"metadata.annotations",
       [](const App& a, const json& j) -> std::optional<json> {
         // Emptiness is read from the record, because Member would answer an empty object where
         // null is wanted.
         return a.metadata.annotations.empty() ? json(nullptr)
                                               : Member(j, {"metadata", "annotations"});
       }},
      {"metadata.labels",
       [](const App& a, const json& j) -> std::optional<json> {
         return a.metadata.labels.empty() ? json(nullptr) : Member(j, {"metadata", "labels"});
       }},
      {"metadata.creationTimestamp",
       [](const App& a, const json&) -> std::optional<json> {
         return TimeValue(a.metadata.creation_timestamp);
       }},
      {"metadata.deletionTimestamp",
       [](const App& a, const json&) -> std::optional<json> {
         return a.metadata.deletion_timestamp ? TimeValue(*a.metadata.deletion_timestamp)
                                              : json(nullptr);
       }},
      {"spec",
       [](const App&, const json& j) -> std::optional<json> { return Member(j, {"spec"}); }},
      {"status.sourceHydrator",
       [](const App&, const json& j) -> std::optional<json> {
         return Member(j, {"status", "sourceHydrator"});
       }},
      {"status.sync.status",
       [](const App& a, const json&) -> std::optional<json> { return json(a.status.sync.status); }},
      {"status.health",
       [](const App&, const json& j) -> std::optional<json> {
         return Member(j, {"status", "health"});
       }},
      {"status.summary",
       [](const App&, const json& j) -> std::optional<json> {
         return Member(j, {"status", "summary"});
       }},
      {"status.operationState.startedAt",
       [](const App& a, const json&) -> std::optional<json> {
         // A null here would not do: SetNested would create the operationState object just to hold
         // it, and an application without operation state would seem to have one.
         if (!a.status.operation_state) return std::nullopt;
         return TimeValue(a.status.operation_state->started_at);
       }},
      {"status.operationState.finishedAt",
       [](const App& a, const json&) -> std::optional<json> {
         if (!a.status.operation_state) return std::nullopt;
         const auto& finished = a.status.operation_state->finished_at;
         return finished ? TimeValue(*finished) : json(nullptr);
       }},
      {"status.resources",
       [](const App& a, const json& j) -> std::optional<json> {
         if (a.status.resources.empty()) return std::nullopt;
         return Member(j, {"status", "resources"});
       }},
      {"operation.sync",
       [](const App& a, const json& j) -> std::optional<json> {
         if (!a.operation) return std::nullopt;
         // Two cases are kept apart: no operation leaves the key out, while an operation without a
         // sync part writes null.
         return a.operation->sync ? Member(j, {"operation", "sync"}) : json(nullptr);
       }},
      {"status.operationState.phase",
       [](const App& a, const json&) -> std::optional<json> {
         if (!a.status.operation_state) return std::nullopt;
         return json(a.status.operation_state->phase);
       }},
      {"status.operationState.operation.sync",
       [](const App& a, const json& j) -> std::optional<json> {
         if (!a.status.operation_state) return std::nullopt;
         return a.status.operation_state->sync_result
                    ? Member(j, {"status", "operationState", "syncResult"})
                    : json(nullptr);
       }},
  };
  return fields;
}

// Sets `value` at the dotted `key` of `item`, making the objects on the way.
errors::Status SetNested(json& item, std::string_view key, json value) {
  // Goes down one step per dot. For "status.sync.status" it makes or reuses "status", then "sync"
  // inside it, and assigns the value at the last "status". Entries sharing a beginning therefore
  // end up in the same object.
  json* at = &item;
  std::string_view rest = key;
  while (true) {
    const auto dot = rest.find('.');
    const std::string step(rest.substr(0, dot));
    if (dot == std::string_view::npos) {
      (*at)[step] = std::move(value);
      return {};
    }
    json& next = (*at)[step];
    // Indexing a missing key inserts a null, which becomes an object here so that the next step
    // has something to go into.
    if (next.is_null()) next = json::object();
    // Reached when an earlier entry put a plain value or an array on the way. In the table above
    // no key is the beginning path of another, so its entries do not collide; a new entry must
    // keep to that.
    if (!next.is_object()) return errors::Fail("field {} is not a map", key);
    at = &next;
    rest.remove_prefix(dot + 1);
  }
}

// --- Streams
// --------------------------------------------------------------------------------------

bool WantsEventStream(const httpserver::Request& request) {
  return http::HeaderGet(request.header, "Accept") == kEventStream;
}

// Writes ":" and a line feed every `interval` until stopped or the request ends, under the
// lock of the writes it shares the response with.
class KeepAlive {
 public:
  KeepAlive(const ForwardContext& ctx, std::mutex& mu, bool& sent,
            std::chrono::milliseconds interval) {
    // The context has to be in place before the thread starts, since the thread waits on it at
    // once. The thread also holds this object's address, so a KeepAlive must stay where it was
    // built.
    std::tie(ctx_, cancel_) = context::WithCancel(ctx.request.context);
    thread_ = std::thread([this, &ctx, &mu, &sent, interval] {
      while (ctx_.WaitFor(interval)) {
        std::lock_guard lock(mu);
        // A line starting with a colon is a comment in the event-stream format: it keeps the
        // connection busy and clients ignore it.
        ctx.response.body += ":\n";
        // A keep-alive line counts as sent output. It takes the status and headers with it, so a
        // later failure can no longer be answered with a status of its own.
        sent = true;
        if (auto st = ctx.response.Flush(); !st) {
          log::Warnf("failed to write http keepalive response: %v", st.error());
        }
      }
    });
  }
  ~KeepAlive() { Stop(); }

  // Cancels first so the wait ends early, then joins. The thread may need the mutex to finish its
  // last write, so the caller must not hold it here. The joinable check lets the destructor call
  // this again after Finish did.
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::thread thread_;
};

// Sends each message as it comes. Message encodes and de-duplicates without the lock, then takes
// it for the first-message hook, the write and the flush. There are two flags because a keep-alive
// line can set sent_ before any message has set started_.
class SelectingStream final : public Forwarder {
 public:
  SelectingStream(const ForwardContext& ctx, const StreamOptions& options)
      : ctx_(ctx),
        identity_(options.identity),
        selection_(ParseFieldSelection(ctx.request.query)),
        event_stream_(WantsEventStream(ctx.request)) {
    if (event_stream_) {
      // The headers are set before the keep-alive starts, because its first line may flush them
      // from the other thread.
      ctx_.response.header["Content-Type"] = {std::string(kEventStream)};
      ctx_.response.header["Transfer-Encoding"] = {"chunked"};
      ctx_.response.header["X-Content-Type-Options"] = {"nosniff"};
      keep_alive_.emplace(ctx_, mu_, sent_, options.keep_alive);
    }
  }

  errors::Status Message(std::string_view bytes) override {
    if (auto err = ctx_.request.context.Err()) return std::unexpected(*err);
    auto encoded = Encode(bytes);
    if (!encoded) return std::unexpected(encoded.error());
    if (identity_) {
      // The identity is read from the raw bytes, so it is found even when the field selection
      // drops the name from the output.
      auto key = identity_(ctx_.handler, bytes);
      if (!key) return std::unexpected(key.error());
      auto [it, added] = last_.try_emplace(std::move(*key));
      // The comparison uses the encoding after field selection. If only the name was selected, a
      // second event for the same application encodes the same and is dropped without a flush. The
      // map keeps one entry per identity while the request lasts.
      if (!added && it->second == *encoded) return {};
      it->second = *encoded;
    }
    std::lock_guard lock(mu_);
    if (!started_) {
      // Runs under the lock, since the keep-alive may be flushing the same response. If the hook
      // fails, the message is not written and started_ stays false.
      if (auto st = ctx_.gateway.BeforeFirstMessage(ctx_, bytes); !st) return st;
      if (!event_stream_) ctx_.response.header["Content-Type"] = {"application/json"};
      started_ = true;
    }
    Write(*encoded);
    sent_ = true;
    return ctx_.response.Flush();
  }

  void Finish(const errors::Status& status) override {
    // The thread is joined before the lock is taken, as it may be waiting for that same lock.
    // After this no keep-alive line can follow the closing error.
    if (keep_alive_) keep_alive_->Stop();
    std::lock_guard lock(mu_);
    // An answer that never streamed goes out whole, framed by the server.
    if (!sent_) ctx_.response.header.erase("Transfer-Encoding");
    if (status) return;
    if (!sent_) {
      Gateway::WriteError(ctx_.response, status.error());
      return;
    }
    // The status is already out, so the error travels as one more object in the stream's own
    // framing, under "error" where messages have "result".
    Write("{\"error\":" + Gateway::ErrorJSON(status.error()) + "}");
  }

 private:
  // The message as {"result": message}, with the request's field selection.
  errors::Result<std::string> Encode(std::string_view bytes) const {
    // Without a selection the encoded text is spliced into the wrapper as it is, which avoids
    // building a JSON tree for each message.
    if (!selection_.active()) {
      auto text = ctx_.handler.response_to_json_text ? ctx_.handler.response_to_json_text(bytes)
                                                     : errors::Result<std::string>("{}");
      if (!text)
        return std::unexpected(errors::Error(errors::Code::kInternal, text.error().message()));
      return "{\"result\":" + *text + "}";
    }
    auto value = ctx_.handler.response_to_json ? ctx_.handler.response_to_json(bytes)
                                               : errors::Result<json>(json::object());
    if (!value)
      return std::unexpected(errors::Error(errors::Code::kInternal, value.error().message()));
    json wrapped = json::object();
    // Wrapped before pruning, so paths start at "result". A list such as "nothing" removes
    // "result" itself and the message goes out as an empty object.
    wrapped["result"] = std::move(*value);
    PruneFields(wrapped, selection_);
    return codec::WriteJSONText(wrapped);
  }

  void Write(const std::string& object) {
    if (event_stream_) {
      // The empty line ends an event in the event-stream format; without it a client would join
      // this event to the next.
      ctx_.response.body += "data: " + object + " \n\n";
    } else {
      ctx_.response.body += object + "\n";
    }
  }

  const ForwardContext& ctx_;
  IdentityFunc identity_;
  const FieldSelection selection_;
  const bool event_stream_;
  std::map<std::string, std::string, std::less<>> last_;  // identity -> last encoding sent
  std::mutex mu_;  // the response, shared with the keep-alive
  bool started_ = false;
  bool sent_ = false;  // something was flushed: the status is out
  // Declared last so that it is destroyed first: its thread uses the mutex and the flag above and
  // is joined before they go.
  std::optional<KeepAlive> keep_alive_;
};

// Feeds a plain unary forwarder and keeps a copy of the message beside it. Finish then either lets
// the plain one answer, when the call failed or nothing is selected, or builds the reduced answer
// from the copy.
class SelectingUnary final : public Forwarder {
 public:
  SelectingUnary(const ForwardContext& ctx, FieldProcessor processor)
      : ctx_(ctx), processor_(std::move(processor)), plain_(Gateway::UnaryForwarder(ctx)) {}

  errors::Status Message(std::string_view bytes) override {
    if (!message_) message_ = std::string(bytes);
    return plain_->Message(bytes);
  }

  void Finish(const errors::Status& status) override {
    const FieldSelection selection = ParseFieldSelection(ctx_.request.query);
    if (!status || !selection.active()) {
      plain_->Finish(status);
      return;
    }
    // If no message came, the bytes are empty, which protobuf reads as a message with no field
    // set.
    const std::string bytes = message_.value_or("");
    if (auto st = ctx_.gateway.BeforeFirstMessage(ctx_, bytes); !st) {
      Gateway::WriteError(ctx_.response, st.error());
      return;
    }
    // Stays an empty object when there is neither a processor nor a JSON encoder. A processor does
    // its own selecting, so PruneFields runs only on the generic path.
    errors::Result<json> selected = json::object();
    if (processor_) {
      selected = processor_(ctx_.handler, bytes, selection);
    } else if (ctx_.handler.response_to_json) {
      selected = ctx_.handler.response_to_json(bytes);
      if (selected) PruneFields(*selected, selection);
    }
    if (!selected) {
      Gateway::WriteError(ctx_.response, selected.error());
      return;
    }
    ctx_.response.header["Content-Type"] = {"application/json"};
    ctx_.response.body = codec::WriteJSONText(*selected);
  }

 private:
  const ForwardContext& ctx_;
  FieldProcessor processor_;
  std::unique_ptr<Forwarder> plain_;
  std::optional<std::string> message_;
};

// Writes log entries as lines of a file. The headers are set at construction, before any entry can
// be flushed, and ended_ marks that the final entry was seen.
class PodLogDownload final : public Forwarder {
 public:
  explicit PodLogDownload(const ForwardContext& ctx) : ctx_(ctx) {
    ctx_.response.header["Content-Type"] = {"application/octet-stream"};
    ctx_.response.header["Content-Disposition"] = {
        fmt::format("attachment;filename=\"{}.log\"", PodLogFileName(ctx.request.query))};
  }

  errors::Status Message(std::string_view bytes) override {
    if (ended_) return Ended();
    auto entry = codec::FromProto<appsvc::LogEntry>(bytes);
    if (!entry) return {};
    if (entry->last) {
      // Set before the cancel error is returned: that error can come back as the status of the
      // call, and Finish must take it for a normal end. The content of the final entry is not
      // written.
      ended_ = true;
      return Ended();
    }
    if (!sent_) {
      if (auto st = ctx_.gateway.BeforeFirstMessage(ctx_, bytes); !st) return st;
    }
    ctx_.response.body += entry->content;
    ctx_.response.body += '\n';
    sent_ = true;
    return ctx_.response.Flush();
  }

  void Finish(const errors::Status& status) override {
    if (status || ended_) return;
    if (!sent_) {
      // Nothing went out yet: the failure can still be answered as one.
      ctx_.response.header.erase("Content-Disposition");
      Gateway::WriteError(ctx_.response, status.error());
      return;
    }
    // Each entry closes its line, so the error text starts on a line of its own, as in "one", line
    // feed, "pod went away".
    ctx_.response.body += grpc::ClientErrorText(status.error());
  }

 private:
  // Stops the call once the last entry came: the handler's next send fails.
  static errors::Status Ended() {
    return std::unexpected(errors::Error(errors::Code::kCanceled, "log download ended"));
  }

  const ForwardContext& ctx_;
  bool ended_ = false;
  bool sent_ = false;
};

// Protobuf bytes do not say which message they hold, so the declared response type is compared
// before anything is decoded.
template <typename T>
bool Answers(const grpc::MethodHandler& handler) {
  return handler.info.response_type == grpc::MessageTypeOf<T>();
}

errors::Error UnexpectedType() {
  return errors::Error(errors::Code::kInternal, "unexpected message type");
}

}  // namespace

// A leading "-" applies to the whole list: "-a,b" excludes both a and b. Repeated paths collapse
// in the set.
FieldSelection ParseFieldSelection(std::string_view query) {
  FieldSelection selection;
  std::string text = QueryValue(query, "fields");
  if (text.empty()) return selection;
  std::string_view list = text;
  if (list.starts_with('-')) {
    selection.exclude = true;
    list.remove_prefix(1);
  }
  while (true) {
    const auto comma = list.find(',');
    // For the last path no comma is found, and substr with npos takes all that remains.
    selection.fields.emplace(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return selection;
}

void PruneFields(json& value, const FieldSelection& selection) {
  // Needed because an empty include list would match no key and Prune would empty the whole
  // object.
  if (!selection.active()) return;
  Prune(value, "", selection);
}

errors::Result<json> ProcessApplicationListField(const grpc::MethodHandler& handler,
                                                 std::string_view bytes,
                                                 const FieldSelection& selection) {
  if (!Answers<v1alpha1::ApplicationList>(handler)) return errors::Fail("not an application list");
  auto list = codec::FromProto<v1alpha1::ApplicationList>(bytes);
  if (!list) return std::unexpected(list.error());
  json items = json::array();
  for (const v1alpha1::Application& app : list->items) {
    // Each application is encoded once, and the table entries copy their parts out of that JSON.
    const json encoded = codec::ToJSONValue(app);
    json item = json::object();
    for (const ListField& field : ApplicationListFields()) {
      const bool listed = selection.fields.contains("items." + std::string(field.key));
      // One comparison covers both modes. Including, an entry not listed is skipped (false equals
      // false); excluding, a listed entry is skipped (true equals true). Names outside the table
      // are never looked up and so have no effect.
      if (listed == selection.exclude) continue;
      auto value = field.value(app, encoded);
      if (!value) continue;
      if (auto st = SetNested(item, field.key, std::move(*value)); !st) {
        return std::unexpected(st.error());
      }
    }
    // Added even when nothing was selected, so the answer keeps one item per application in the
    // same order.
    items.push_back(std::move(item));
  }
  return json{{"items", std::move(items)}, {"metadata", codec::ToJSONValue(list->metadata)}};
}

errors::Result<std::string> ApplicationIdentity(const grpc::MethodHandler& handler,
                                                std::string_view bytes) {
  if (!Answers<v1alpha1::ApplicationWatchEvent>(handler)) return std::unexpected(UnexpectedType());
  auto event = codec::FromProto<v1alpha1::ApplicationWatchEvent>(bytes);
  if (!event) return std::unexpected(event.error());
  return std::move(event->application.metadata.name);
}

errors::Result<std::string> ApplicationSetIdentity(const grpc::MethodHandler& handler,
                                                   std::string_view bytes) {
  if (!Answers<v1alpha1::ApplicationSetWatchEvent>(handler)) {
    return std::unexpected(UnexpectedType());
  }
  auto event = codec::FromProto<v1alpha1::ApplicationSetWatchEvent>(bytes);
  if (!event) return std::unexpected(event.error());
  return std::move(event->application_set.metadata.name);
}

// The factory keeps the processor and copies it into each forwarder, so one factory serves many
// requests. The forwarder holds the context by reference, so the context must outlive it.
ForwarderFactory SelectingUnaryForwarder(FieldProcessor processor) {
  return [processor = std::move(processor)](const ForwardContext& ctx) {
    return std::make_unique<SelectingUnary>(ctx, processor);
  };
}

ForwarderFactory SelectingStreamForwarder(StreamOptions options) {
  return [options = std::move(options)](const ForwardContext& ctx) {
    return std::make_unique<SelectingStream>(ctx, options);
  };
}

// All three parts must pass or none is used. A missing parameter is an empty string and leads to
// "log" just as a malformed one does.
std::string PodLogFileName(std::string_view query) {
  const std::string ns = QueryValue(query, "namespace");
  const std::string pod = QueryValue(query, "podName");
  const std::string container = QueryValue(query, "container");
  if (util::kube::IsValidResourceName(ns) && util::kube::IsValidResourceName(pod) &&
      util::kube::IsValidResourceName(container)) {
    return fmt::format("{}-{}-{}", ns, pod, container);
  }
  return "log";
}

ForwarderFactory PodLogForwarder(StreamOptions stream) {
  return [stream = std::move(stream)](const ForwardContext& ctx) -> std::unique_ptr<Forwarder> {
    // Decided per request and by the exact text "true"; another value such as "1" or "false" gets
    // the stream.
    if (QueryValue(ctx.request.query, "download") == "true") {
      return std::make_unique<PodLogDownload>(ctx);
    }
    return std::make_unique<SelectingStream>(ctx, stream);
  };
}

void InstallForwarders(Gateway& gateway, StreamOptions stream) {
  // Copies the shared options and replaces the identity, so only the keep-alive interval of the
  // caller's options reaches the streams; an identity set there is overwritten.
  auto with_identity = [&stream](IdentityFunc identity) {
    StreamOptions options = stream;
    options.identity = std::move(identity);
    return options;
  };
  gateway.Override(appsvc::kList.info.full_name,
                   SelectingUnaryForwarder(ProcessApplicationListField));
  gateway.Override(appsvc::kManagedResources.info.full_name, SelectingUnaryForwarder());
  gateway.Override(appsvc::kWatch.info.full_name,
                   SelectingStreamForwarder(with_identity(ApplicationIdentity)));
  // No identity here or for the pod logs, so equal messages go out each time: two log lines with
  // the same text are both wanted.
  gateway.Override(appsvc::kWatchResourceTree.info.full_name,
                   SelectingStreamForwarder(with_identity(nullptr)));
  gateway.Override(appsvc::kPodLogs.info.full_name, PodLogForwarder(with_identity(nullptr)));
  gateway.Override(appsetsvc::kWatch.info.full_name,
                   SelectingStreamForwarder(with_identity(ApplicationSetIdentity)));
  gateway.Override(projectsvc::kList.info.full_name, SelectingUnaryForwarder());
}

}  // namespace vuvedu::server
