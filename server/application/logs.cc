// PodLogs: the container logs of an application's pods, one log stream per selected pod on the
// destination cluster, merged by timestamp into the call's stream. Once the streams are open
// the call holds no thread of its own: each pod's stream hands its text over on the stream's
// thread, and the merged entries are sent from whichever thread made them ready (a pod's
// stream, the end of the previous send, or the merge window's timer).
#include "platform/kube/logs.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "server/application/internal.h"
#include "server/application/pod_logs.h"
#include "server/broadcast/workers.h"
#include "util/duration/rfc3339.h"
#include "util/gofmt/gofmt.h"
#include "util/settings/settings.h"

namespace vuvedu::server::application {

namespace {

// Go's zero time, which a line without a time of its own (a stream that did not open) shows.
constexpr char kZeroTimeText[] = "0001-01-01T00:00:00Z";

std::string Lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The request's text filter: a literal a line must contain, or with a leading "!" must not.
struct LineFilter {
  bool active = false;
  bool inverted = false;
  bool match_case = false;
  std::string literal;  // lower-cased unless match_case

  bool Passes(const std::string& line) const {
    if (!active) return true;
    const bool contains = match_case ? line.find(literal) != std::string::npos
                                     : Lower(line).find(literal) != std::string::npos;
    return contains != inverted;
  }
};

appsvc::LogEntry ToLogEntry(PodLogLine entry, bool last) {
  std::string stamp = codec::IsZero(entry.time_stamp)
                          ? std::string(kZeroTimeText)
                          : duration::FormatRFC3339Nano(entry.time_stamp);
  return appsvc::LogEntry{.content = std::move(entry.line),
                          .time_stamp = entry.time_stamp,
                          .last = last,
                          .time_stamp_str = std::move(stamp),
                          .pod_name = std::move(entry.pod_name)};
}

// One call from the opening of its pod streams to its end. Sends one entry at a time on the
// detached stream; Pump is called whenever an entry may have become ready and runs on the
// calling thread, never two at once.
class LogCall : public std::enable_shared_from_this<LogCall> {
 public:
  LogCall(context::Context ctx, std::shared_ptr<grpc::AsyncServerWriter<appsvc::LogEntry>> out,
          std::shared_ptr<LogMerge> merge, std::chrono::milliseconds window, LineFilter filter,
          std::optional<codec::Time> until, log::Entry entry)
      : ctx_(std::move(ctx)),
        window_(window),
        out_(std::move(out)),
        merge_(std::move(merge)),
        filter_(std::move(filter)),
        until_(until),
        entry_(std::move(entry)) {}

  // Keeps the call alive until Finish.
  void Hold() {
    std::lock_guard lock(mu_);
    keep_alive_ = shared_from_this();
  }
  // Lets entries leave, once every pod stream has been opened (so that the merge window starts
  // with all pods present).
  void Start() {
    {
      std::lock_guard lock(mu_);
      started_ = true;
    }
    Pump();
  }

  void AddStream(std::unique_ptr<kube::StreamHandle> stream) {
    {
      std::lock_guard lock(mu_);
      if (!finished_) {
        streams_.push_back(std::move(stream));
        return;
      }
    }
    stream->Cancel();
    std::vector<std::unique_ptr<kube::StreamHandle>> one;
    one.push_back(std::move(stream));
    Release(std::move(one));
  }

  void Pump() {
    {
      std::lock_guard lock(mu_);
      if (pumping_) {
        again_ = true;
        return;
      }
      pumping_ = true;
    }
    for (;;) {
      Step();
      std::lock_guard lock(mu_);
      if (!again_) {
        pumping_ = false;
        return;
      }
      again_ = false;
    }
  }

  // Ends the call with `status` (only the first end counts): the pod streams are cancelled and
  // the merge closed, so that no task of the call waits any more.
  void Finish(errors::Status status) {
    std::vector<std::unique_ptr<kube::StreamHandle>> streams;
    context::CancelFunc cancel_timer;
    std::shared_ptr<LogCall> self;
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      finished_ = true;
      streams.swap(streams_);
      cancel_timer = std::move(cancel_timer_);
      self = std::move(keep_alive_);
    }
    // Outside the lock: cancelling runs the timer's callback at once, on this thread.
    if (cancel_timer) cancel_timer();
    merge_->Close();
    for (auto& s : streams) s->Cancel();
    out_->Finish(std::move(status));
    Release(std::move(streams));
  }

  const log::Entry& entry() const { return entry_; }

 private:
  enum class Next { kNothing, kSend, kArmTimer, kFail };

  // Takes entries from the merge until one is to be sent, none is ready or the call fails.
  void Step() {
    appsvc::LogEntry message;
    bool closing = false;
    std::optional<errors::Error> failure;
    Next next = Next::kNothing;
    {
      std::lock_guard lock(mu_);
      if (!started_ || finished_ || sending_) return;
      while (next == Next::kNothing) {
        PodLogLine entry;
        const LogMerge::State state = merge_->Pop(&entry);
        if (state == LogMerge::State::kWaiting) {
          if (!merge_->Holding() || timer_armed_) return;
          timer_armed_ = true;
          next = Next::kArmTimer;
        } else if (state == LogMerge::State::kDone) {
          // Every pod stream has ended: the closing entry.
          auto now =
              std::chrono::time_point_cast<codec::Time::duration>(std::chrono::system_clock::now());
          message = appsvc::LogEntry{.content = {},
                                     .time_stamp = now,
                                     .last = true,
                                     .time_stamp_str = duration::FormatRFC3339Nano(now),
                                     .pod_name = {}};
          closing = true;
          next = Next::kSend;
        } else if (entry.err) {
          failure = std::move(entry.err);
          next = Next::kFail;
        } else if (filter_.Passes(entry.line)) {
          // The first line after untilTime is the last one sent.
          closing = until_ && entry.time_stamp > *until_;
          message = ToLogEntry(std::move(entry), closing);
          next = Next::kSend;
        }
      }
      if (next == Next::kSend) sending_ = true;
    }
    switch (next) {
      case Next::kArmTimer:
        ArmTimer();
        return;
      case Next::kFail:
        Finish(errors::Fail(std::move(*failure)));
        return;
      case Next::kSend:
        break;
      case Next::kNothing:
        return;
    }
    std::weak_ptr<LogCall> weak = weak_from_this();
    out_->Send(message, [weak, closing](bool ok) {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mu_);
        self->sending_ = false;
      }
      if (!ok) {
        self->Finish(errors::Fail(
            errors::Error(errors::Code::kUnavailable, "the log stream's call has ended")));
      } else if (closing) {
        self->Finish({});
      } else {
        self->Pump();
      }
    });
  }

  // One merge window, so that entries held for a quiet pod leave in time. The callback may run
  // at once (the call has ended), so the lock is not held here.
  void ArmTimer() {
    auto [timer, cancel] = context::WithTimeout(ctx_, window_);
    {
      std::lock_guard lock(mu_);
      if (finished_) {
        timer_armed_ = false;
        cancel();
        return;
      }
      timer_ = timer;
      cancel_timer_ = cancel;
    }
    std::weak_ptr<LogCall> weak = weak_from_this();
    timer.OnDone([weak] {
      if (auto self = weak.lock()) self->OnTimer();
    });
  }

  void OnTimer() {
    {
      std::lock_guard lock(mu_);
      timer_armed_ = false;
      if (finished_) return;
    }
    merge_->Tick(LogMerge::Clock::now());
    Pump();
  }

  // Lets the pod streams go where their threads may be waited for: never on a thread of the
  // RPC transport or the timer, which must not block.
  static void Release(std::vector<std::unique_ptr<kube::StreamHandle>> streams) {
    if (streams.empty()) return;
    auto held =
        std::make_shared<std::vector<std::unique_ptr<kube::StreamHandle>>>(std::move(streams));
    broadcast::Post([held] { held->clear(); });
  }

  const context::Context ctx_;
  const std::chrono::milliseconds window_;
  const std::shared_ptr<grpc::AsyncServerWriter<appsvc::LogEntry>> out_;
  const std::shared_ptr<LogMerge> merge_;
  const LineFilter filter_;
  const std::optional<codec::Time> until_;
  const log::Entry entry_;

  std::mutex mu_;
  bool started_ = false;
  bool pumping_ = false;
  bool again_ = false;
  bool sending_ = false;
  bool finished_ = false;
  std::shared_ptr<LogCall> keep_alive_;
  bool timer_armed_ = false;
  context::Context timer_;
  context::CancelFunc cancel_timer_;
  std::vector<std::unique_ptr<kube::StreamHandle>> streams_;
};

}  // namespace

errors::Status Server::PodLogs(grpc::ServerCall& call, const appsvc::ApplicationPodLogsQuery& req,
                               grpc::ServerWriter<appsvc::LogEntry>& out) const {
  const context::Context& ctx = call.context();
  appsvc::ApplicationPodLogsQuery q = req;
  if (q.pod_name) {
    q.kind = "Pod";
    q.resource_name = *q.pod_name;
  }
  std::optional<int64_t> since_seconds, tail_lines;
  if (q.since_seconds > 0) since_seconds = q.since_seconds;
  if (q.tail_lines > 0) tail_lines = q.tail_lines;
  std::optional<codec::Time> until;
  if (!q.until_time.empty()) {
    auto parsed = duration::ParseRFC3339(q.until_time);
    if (!parsed) {
      return errors::Fail(gofmt::Errorf("invalid untilTime parameter value: %w", parsed.error()));
    }
    until = *parsed;
  }
  LineFilter filter;
  if (!q.filter.empty()) {
    filter.active = true;
    filter.match_case = q.match_case;
    std::string_view literal = q.filter;
    if (literal.starts_with('!')) {
      filter.inverted = true;
      literal.remove_prefix(1);
    }
    filter.literal = q.match_case ? std::string(literal) : Lower(literal);
  }

  auto got = GetApplicationEnforceRBACInformer(ctx, kActionGet, q.project, q.app_namespace, q.name);
  if (!got) return errors::Fail(got.error());
  const v1alpha1::Application& app = got->first;
  if (auto st = rbac_.EnforceErr(ctx, kResourceLogs, kActionGet, app.RBACName(o_.ns)); !st)
    return st;

  auto tree = GetAppResources(ctx, app);
  if (!tree)
    return errors::Fail(gofmt::Errorf("error getting app resource tree: %w", tree.error()));
  auto config = GetApplicationClusterConfig(ctx, app);
  if (!config) {
    return errors::Fail(
        gofmt::Errorf("error getting application cluster config: %w", config.error()));
  }
  auto rest = kube::RestClient::New(*config);
  if (!rest) return errors::Fail(gofmt::Errorf("error creating kube client: %w", rest.error()));

  const std::vector<v1alpha1::ResourceNode> pods = SelectPods(tree->nodes, q);
  if (pods.empty()) return {};
  auto [max_pods, max_err] = o_.settings_mgr->GetMaxPodLogsToRender();
  if (!max_err) {
    return errors::Fail(
        gofmt::Errorf("error getting MaxPodLogsToRender config: %w", max_err.error()));
  }
  if (static_cast<int64_t>(pods.size()) > max_pods) {
    return errors::Fail(
        errors::Error(errors::Code::kInvalidArgument,
                      "max pods to view logs are reached. Please provide more granular query"));
  }

  const kube::PodLogOptions options{.container = q.container,
                                    .follow = q.follow,
                                    .previous = q.previous,
                                    .timestamps = true,
                                    .since_seconds = since_seconds,
                                    .since_time = codec::IsZero(q.since_time)
                                                      ? std::string()
                                                      : duration::FormatRFC3339(q.since_time),
                                    .tail_lines = tail_lines,
                                    .limit_bytes = std::nullopt};

  const auto window = o_.pod_logs_merge_window;
  auto merge = std::make_shared<LogMerge>(pods.size(), LogMerge::Options{.window = window});
  auto call_state = std::make_shared<LogCall>(ctx, out.Detach(), merge, window, std::move(filter),
                                              until, log::WithField("application", q.name));
  call_state->Hold();
  std::weak_ptr<LogCall> weak = call_state;
  merge->SetReady([weak] {
    if (auto self = weak.lock()) self->Pump();
  });
  // The pod streams end with the call.
  ctx.OnDone([weak] {
    if (auto self = weak.lock()) {
      self->entry().Debug("k8s pod logs reader completed due to closed grpc context");
      self->Finish({});
    }
  });

  for (std::size_t i = 0; i < pods.size(); ++i) {
    const auto& ref = pods[i].resource_ref;
    auto parser = std::make_shared<PodLogParser>(ref.name);
    auto emit = [merge, i](PodLogLine entry) { return merge->Push(i, std::move(entry)); };
    auto stream = kube::StreamPodLogsTo(
        ctx, **rest, ref.namespace_, ref.name, options,
        [parser, emit](std::string_view data) { return parser->Feed(data, emit); },
        [parser, emit, merge, i, ctx](const errors::Status& st) {
          if (st) {
            parser->Finish(emit);
          } else if (!parser->stopped() && !ctx.Done()) {
            // A stream that broke while read ends the call, after what was merged before.
            emit(PodLogLine{.line = {}, .time_stamp = {}, .pod_name = {}, .err = st.error()});
          }
          merge->End(i);
        });
    if (!stream) {
      // The user sees why this pod shows nothing; the other pods go on.
      emit(PodLogLine{
          .line = stream.error().message(), .time_stamp = {}, .pod_name = {}, .err = std::nullopt});
      merge->End(i);
      continue;
    }
    call_state->AddStream(std::move(*stream));
  }
  call_state->Start();
  return {};
}

void Server::RegisterLogs(grpc::Registry& registry) {
  registry.ServerStream(
      appsvc::kPodLogs,
      [this](grpc::ServerCall& call, const appsvc::ApplicationPodLogsQuery& q,
             grpc::ServerWriter<appsvc::LogEntry>& out) { return PodLogs(call, q, out); });
}

}  // namespace vuvedu::server::application
