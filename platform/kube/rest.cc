/*
 * Builds API requests from their parts and runs them over a shared Transport, as one answer or as
 * a stream. The setters of Request record values and the first invalid name, and each call that
 * sends starts by returning that error, then builds, throttles and transfers. Streaming calls run
 * the transfer on a thread of its own and block until the status line decides between a stream and
 * an error. Stream and Watch pass the body through a channel, while StreamTo calls back directly
 * on the transfer's thread.
 */
#include "platform/kube/rest.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "platform/kube/names.h"
#include "platform/kube/status.h"
#include "util/context/channel.h"
#include "util/jsonread/jsonread.h"

namespace vuvedu::kube {

std::string_view PatchContentType(PatchType type) {
  switch (type) {
    case PatchType::kJSON:
      return "application/json-patch+json";
    case PatchType::kMerge:
      return "application/merge-patch+json";
    case PatchType::kStrategicMerge:
      return "application/strategic-merge-patch+json";
    case PatchType::kApply:
      return "application/apply-patch+yaml";
  }
  return "application/merge-patch+json";
}

// Percent-encodes each byte outside the unreserved set, so "a b/c" becomes "a%20b%2Fc". A space
// becomes %20 and not a plus sign, which lets URLPath use it for path segments as well as for
// parameters. The loop variable is unsigned because isalnum is undefined for negative values.
std::string QueryEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// A body that is a Status object carries the server's own account of the failure, so it is
// preferred. Anything else, such as plain text, is turned into an error from the code, body and
// method.
errors::Error ErrorOfResponse(int status, std::string_view body, std::string_view method) {
  auto value = jsonread::Parse(body);
  if (value && jsonread::StringView(*value, "kind") == "Status") {
    return ErrorFromStatus(*value, status);
  }
  return ErrorFromResponse(status, body, method);
}

errors::Result<nlohmann::json> DecodeResponse(const HttpResponse& response,
                                              std::string_view method) {
  if (response.status < 200 || response.status > 299) {
    return errors::Fail(ErrorOfResponse(response.status, response.body, method));
  }
  // A success without a body counts as an empty object, so callers can look up fields without a
  // special case.
  if (response.body.empty()) return nlohmann::json::object();
  auto value = jsonread::Parse(response.body);
  if (!value) {
    // Wrapped and not reworded, so that callers can still recognise this cause with errors::Is.
    if (errors::Is(value.error(), jsonread::ErrNestedTooDeeply())) {
      return errors::Fail(
          errors::Wrap(value.error(), "unable to decode the server's response as JSON"));
    }
    std::string_view head(response.body);
    // Quotes at most 120 bytes, so a large unexpected page does not fill the error message.
    if (head.size() > 120) head = head.substr(0, 120);
    return errors::Fail("unable to decode the server's response as JSON: {:?}", std::string(head));
  }
  return std::move(*value);
}

Request::Request(std::shared_ptr<Transport> transport, std::string method)
    : transport_(std::move(transport)), method_(std::move(method)) {}

Request& Request::AbsPath(std::string path) {
  abs_path_ = std::move(path);
  return *this;
}
Request& Request::GroupVersion(std::string group, std::string version) {
  group_ = std::move(group);
  version_ = std::move(version);
  return *this;
}
Request& Request::Namespace(std::string ns) {
  // Only the first invalid name is kept, since the setter has to return the request for chaining.
  // The error comes out of Do, DoRaw, Stream, StreamTo or Watch before anything is sent.
  if (auto st = ValidatePathSegmentName(ns); !st && !err_) err_ = st.error();
  namespace_ = std::move(ns);
  return *this;
}
Request& Request::Resource(std::string resource) {
  resource_ = std::move(resource);
  return *this;
}
Request& Request::Name(std::string name) {
  if (auto st = ValidatePathSegmentName(name); !st && !err_) err_ = st.error();
  name_ = std::move(name);
  return *this;
}
Request& Request::SubResource(std::string subresource) {
  subresource_ = std::move(subresource);
  return *this;
}
Request& Request::Param(std::string key, std::string value) {
  params_.emplace_back(std::move(key), std::move(value));
  return *this;
}
Request& Request::Header(std::string key, std::string value) {
  headers_.emplace_back(std::move(key), std::move(value));
  return *this;
}
Request& Request::Body(std::string body, std::string content_type) {
  body_ = std::move(body);
  has_body_ = true;
  // A content type given here replaces the one already set. An empty one keeps it, which is how
  // the type chosen by RestClient::Patch survives, and falls back to JSON when there is none. The
  // header name is matched with exact case.
  auto existing = std::find_if(headers_.begin(), headers_.end(),
                               [](const auto& h) { return h.first == "Content-Type"; });
  if (!content_type.empty()) {
    if (existing != headers_.end()) headers_.erase(existing);
    headers_.emplace_back("Content-Type", std::move(content_type));
  } else if (existing == headers_.end()) {
    headers_.emplace_back("Content-Type", "application/json");
  }
  return *this;
}
Request& Request::Timeout(std::chrono::nanoseconds timeout) {
  timeout_ = timeout;
  return *this;
}

// An absolute path replaces all the other parts except the parameters. Otherwise group "apps",
// version "v1", namespace "ns", resource "deployments" and name "web" give
// /apis/apps/v1/namespaces/ns/deployments/web, while an empty group gives /api/v1/... instead.
// Resource and subresource go in unescaped.
std::string Request::URLPath() const {
  std::string path;
  if (!abs_path_.empty()) {
    path = abs_path_;
  } else {
    path = group_.empty() ? "/api/" + version_ : "/apis/" + group_ + "/" + version_;
    if (!namespace_.empty() && resource_ != "namespaces") {
      path += "/namespaces/" + QueryEscape(namespace_);
    }
    if (!resource_.empty()) path += "/" + resource_;
    // For the resource "namespaces" the namespace is the object itself, not a scope: it serves as
    // the name when no name was set, and is otherwise left out.
    if (resource_ == "namespaces" && !namespace_.empty() && name_.empty()) {
      path += "/" + QueryEscape(namespace_);
    }
    if (!name_.empty()) path += "/" + QueryEscape(name_);
    if (!subresource_.empty()) path += "/" + subresource_;
  }
  // An absolute path may already carry a query, in which case the parameters continue it with '&'.
  char sep = path.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [k, v] : params_) {
    path += sep + QueryEscape(k) + "=" + QueryEscape(v);
    sep = '&';
  }
  return path;
}

// Copies the parts, so the same Request can be sent more than once.
HttpRequest Request::Build() const {
  HttpRequest request;
  request.method = method_;
  request.path = URLPath();
  request.headers = headers_;
  request.headers.emplace_back("Accept", "application/json, */*");
  request.body = body_;
  request.timeout = timeout_;
  return request;
}

errors::Result<std::string> Request::DoRaw(const context::Context& ctx) const {
  if (err_) return std::unexpected(*err_);
  HttpRequest request = Build();
  // Comes before Do, so a failure here, for instance because ctx ended, returns without starting
  // the transfer.
  if (auto st = transport_->Throttle(ctx, &request); !st) return std::unexpected(st.error());
  auto response = transport_->Do(ctx, request);
  if (!response) return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) {
    return errors::Fail(ErrorOfResponse(response->status, response->body, method_));
  }
  return std::move(response->body);
}

errors::Result<nlohmann::json> Request::Do(const context::Context& ctx) const {
  if (err_) return std::unexpected(*err_);
  HttpRequest request = Build();
  if (auto st = transport_->Throttle(ctx, &request); !st) return std::unexpected(st.error());
  auto response = transport_->Do(ctx, request);
  if (!response) return std::unexpected(response.error());
  return DecodeResponse(*response, method_);
}

namespace {

// Streams `request`: the body of a 2xx response goes to `on_data`; `opened` learns at the status
// line that the response is a success, or at the end why it is not (the transport's error, or
// the error body of the status). Returns whether it opened and how the stream ended.
struct StreamEnd {
  bool opened = false;
  errors::Status status;
};
// The opening thread blocks on `opened`, so it is set as soon as a 2xx status line arrives, not at
// the first data: a watch can stay quiet for long. If no such line came, it is set after the
// transfer has ended.
StreamEnd StreamOnSuccess(Transport& transport, const context::Context& ctx,
                          const HttpRequest& request, std::string_view method,
                          std::promise<errors::Status>& opened,
                          const std::function<bool(std::string_view)>& on_data) {
  StreamEnd end;
  int status = 0;
  std::string error_body;
  end.status = transport.Stream(
      ctx, request,
      [&](int code, const std::map<std::string, std::string>&) {
        status = code;
        if (code >= 200 && code <= 299) {
          end.opened = true;
          opened.set_value({});
        }
        // Goes on for an error status too, because its body is still needed for the message.
        return true;
      },
      [&](std::string_view data) {
        if (status < 200 || status > 299) {
          error_body.append(data);
          return true;
        }
        return on_data(data);
      });
  if (!end.opened) {
    opened.set_value(end.status ? errors::Fail(ErrorOfResponse(status, error_body, method))
                                : errors::Status(std::unexpected(end.status.error())));
  }
  return end;
}

// Runs one streaming transfer on a thread of its own. `deliver` gets the body of a 2xx answer;
// Open waits for the status line and reports an error answer with its body.
class StreamRunner {
 public:
  // Gets the runner's context (ended by Close) and each piece of the body.
  using Deliver = std::function<bool(const context::Context&, std::string_view)>;

  static errors::Result<std::shared_ptr<StreamRunner>> Open(std::shared_ptr<Transport> transport,
                                                            const context::Context& ctx,
                                                            HttpRequest request, Deliver deliver,
                                                            std::function<void()> on_end) {
    auto runner = std::make_shared<StreamRunner>();
    auto [child, cancel] = context::WithCancel(ctx);
    // Context and cancel function are in place before the thread starts, since the thread reads
    // ctx_.
    runner->ctx_ = child;
    runner->cancel_ = cancel;
    // Shared with the thread, so the promise stays alive while set_value finishes, even if this
    // side has already woken up and returned.
    auto ready = std::make_shared<std::promise<errors::Status>>();
    auto future = ready->get_future();
    std::string method = request.method;
    // The thread gets a plain pointer, because a shared one would let it keep its own runner
    // alive. The pointer stays valid as Close, which the destructor calls, joins the thread.
    runner->thread_ =
        std::thread([runner = runner.get(), transport, request = std::move(request),
                     deliver = std::move(deliver), on_end = std::move(on_end), ready, method] {
          auto end = StreamOnSuccess(
              *transport, runner->ctx_, request, method, *ready,
              [&](std::string_view data) { return deliver(runner->ctx_, data); });
          // A failure to open is returned by Open, and one after Close is merely the cancellation,
          // so neither is recorded. The error is stored before on_end closes the channel, so a
          // reader woken by that finds it.
          if (end.opened && !end.status && !runner->closed_) {
            std::lock_guard lock(runner->mu_);
            runner->error_ = end.status.error();
          }
          on_end();
        });
    errors::Status opened = future.get();
    if (!opened) {
      runner->Close();
      return std::unexpected(opened.error());
    }
    return runner;
  }

  ~StreamRunner() { Close(); }

  // closed_ is set before the cancellation, so that the thread does not take the resulting failure
  // for an error of the stream. A thread cannot join itself, hence the check of its id. Calling it
  // again is harmless, as the thread is no longer joinable.
  void Close() {
    closed_ = true;
    if (cancel_) cancel_();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  std::optional<errors::Error> Error() {
    std::lock_guard lock(mu_);
    return error_;
  }

  const context::Context& ctx() const { return ctx_; }

 private:
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::thread thread_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::optional<errors::Error> error_;
};

class HttpByteStream : public ByteStream {
 public:
  HttpByteStream() : chunks_(std::make_shared<context::Channel<std::string>>(64)) {}
  ~HttpByteStream() override { Close(); }

  // With no chunk left there are three outcomes, tested in this order: the caller's context ended,
  // the transfer failed, or the stream came to its normal end, reported as a success holding an
  // empty optional.
  errors::Result<std::optional<std::string>> Read(const context::Context& ctx) override {
    auto chunk = chunks_->Recv(ctx);
    if (chunk) return chunk;
    if (auto err = ctx.Err()) return errors::Fail(*err);
    if (runner_) {
      if (auto err = runner_->Error()) return errors::Fail(*err);
    }
    return std::optional<std::string>();
  }

  // The runner goes first, so its thread has ended before the channel is closed. runner_ is null
  // when opening failed, since Stream destroys the object before setting it.
  void Close() override {
    if (runner_) runner_->Close();
    chunks_->Close();
  }

  std::shared_ptr<context::Channel<std::string>> chunks_;
  std::shared_ptr<StreamRunner> runner_;
};

// The channel is shared with the transfer's callbacks and with whoever took it from ResultChan. It
// is closed both by the end of the transfer and by Stop, and the runner's error is not passed on
// through it.
class HttpWatcher : public Watcher {
 public:
  HttpWatcher() : events_(std::make_shared<EventChannel>(1024)) {}
  ~HttpWatcher() override { Stop(); }
  std::shared_ptr<EventChannel> ResultChan() override { return events_; }
  void Stop() override {
    if (runner_) runner_->Close();
    events_->Close();
  }

  std::shared_ptr<EventChannel> events_;
  std::shared_ptr<StreamRunner> runner_;
};

}  // namespace

errors::Result<std::unique_ptr<ByteStream>> Request::Stream(const context::Context& ctx) const {
  if (err_) return std::unexpected(*err_);
  HttpRequest request = Build();
  if (auto st = transport_->Throttle(ctx, &request); !st) return std::unexpected(st.error());
  auto stream = std::make_unique<HttpByteStream>();
  // The callbacks hold the channel and not the stream, whose address they would otherwise depend
  // on.
  auto chunks = stream->chunks_;
  // The sender waits on the runner's own context, so Close never leaves it blocked.
  auto runner = StreamRunner::Open(
      transport_, ctx, std::move(request),
      [chunks](const context::Context& c, std::string_view data) {
        return chunks->Send(c, std::string(data));
      },
      [chunks] { chunks->Close(); });
  if (!runner) return std::unexpected(runner.error());
  stream->runner_ = *runner;
  return std::unique_ptr<ByteStream>(std::move(stream));
}

namespace {

// The thread of a StreamTo owns everything it uses, so that its handle may go at any time,
// on any thread, its own included.
class CallbackStream final : public StreamHandle {
 public:
  // Waits for the thread, so no callback runs once the handle is gone. When a callback itself
  // drops the handle, joining would mean waiting for itself, so the thread is detached and
  // finishes with what it captured.
  ~CallbackStream() override {
    Cancel();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  void Cancel() override {
    if (cancel_) cancel_();
  }

  std::thread thread_;
  context::CancelFunc cancel_;
};

}  // namespace

// Callbacks run on the transfer's thread and may start before this function has returned the
// handle. on_end is called once the stream ends, also after Cancel, but not when opening fails:
// that error is the return value alone.
errors::Result<std::unique_ptr<StreamHandle>> Request::StreamTo(
    const context::Context& ctx, std::function<bool(std::string_view)> on_data,
    std::function<void(const errors::Status&)> on_end) const {
  if (err_) return std::unexpected(*err_);
  HttpRequest request = Build();
  if (auto st = transport_->Throttle(ctx, &request); !st) return std::unexpected(st.error());
  auto stream = std::make_unique<CallbackStream>();
  auto [child, cancel] = context::WithCancel(ctx);
  stream->cancel_ = cancel;
  auto ready = std::make_shared<std::promise<errors::Status>>();
  auto opened = ready->get_future();
  stream->thread_ = std::thread([transport = transport_, child, request = std::move(request),
                                 on_data = std::move(on_data), on_end = std::move(on_end), ready,
                                 method = method_] {
    auto end = StreamOnSuccess(*transport, child, request, method, *ready, on_data);
    if (end.opened) on_end(end.status);
  });
  if (auto st = opened.get(); !st) return std::unexpected(st.error());
  return std::unique_ptr<StreamHandle>(std::move(stream));
}

errors::Result<std::unique_ptr<Watcher>> Request::Watch(const context::Context& ctx) const {
  if (err_) return std::unexpected(*err_);
  HttpRequest request = Build();
  // Added after Build, so it joins any parameters: "?limit=5" becomes "?limit=5&watch=true". With
  // an absolute path the caller has to ask for the watch in the path or parameters.
  if (abs_path_.empty()) {
    request.path += request.path.find('?') == std::string::npos ? "?watch=true" : "&watch=true";
  }
  if (auto st = transport_->Throttle(ctx, &request); !st) return std::unexpected(st.error());
  auto watcher = std::make_unique<HttpWatcher>();
  auto events = watcher->events_;
  // The decoder needs its sink at construction, but the context to send with belongs to the
  // runner, which exists only once Open is called. The sink therefore reads it from here, where it
  // is set before each Feed.
  struct Decoding {
    const context::Context* ctx = nullptr;
    std::unique_ptr<WatchDecoder> decoder;
  };
  auto decoding = std::make_shared<Decoding>();
  decoding->decoder =
      std::make_unique<WatchDecoder>([events, d = decoding.get()](WatchEvent event) {
        return events->Send(*d->ctx, std::move(event));
      });
  auto runner = StreamRunner::Open(
      transport_, ctx, std::move(request),
      [decoding](const context::Context& c, std::string_view data) {
        decoding->ctx = &c;
        return decoding->decoder->Feed(data);
      },
      [events] { events->Close(); });
  if (!runner) return std::unexpected(runner.error());
  watcher->runner_ = *runner;
  return std::unique_ptr<Watcher>(std::move(watcher));
}

// Reads chunks until a newline is buffered, and returns the line without it. Chunks "a\nb"
// followed by the end give "a", "b" and then an empty optional, while an empty line is an empty
// string. A failed read leaves the buffer intact for the next call.
errors::Result<std::optional<std::string>> ByteStream::ReadLine(const context::Context& ctx) {
  while (true) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    if (ended_) {
      if (buffered_.empty()) return std::optional<std::string>();
      return std::exchange(buffered_, {});
    }
    auto chunk = Read(ctx);
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) {
      ended_ = true;
    } else {
      buffered_ += **chunk;
    }
  }
}

// Starts with what ReadLine has buffered but not returned, so the two can be mixed. A failed read
// returns just the error, without the text gathered so far. After success ended_ is set, and later
// calls find the stream empty.
errors::Result<std::string> ByteStream::ReadAll(const context::Context& ctx) {
  std::string out = std::exchange(buffered_, {});
  while (!ended_) {
    auto chunk = Read(ctx);
    if (!chunk) return std::unexpected(chunk.error());
    if (!*chunk) break;
    out += **chunk;
  }
  ended_ = true;
  return out;
}

errors::Result<std::shared_ptr<RestClient>> RestClient::New(const RestConfig& config) {
  auto transport = Transport::New(config);
  if (!transport) return std::unexpected(transport.error());
  return std::make_shared<RestClient>(std::move(*transport));
}

// The patch type travels as the content type, so a later Body call should leave its own content
// type empty to keep it.
Request RestClient::Patch(PatchType type) const {
  Request r(transport_, "PATCH");
  r.Header("Content-Type", std::string(PatchContentType(type)));
  return r;
}

}  // namespace vuvedu::kube
