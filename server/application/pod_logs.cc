/*
 * Turns the log text of several pods into one time-ordered sequence of entries. SelectPods picks
 * the pods by walking up parent references. Each pod's text then goes through a PodLogParser,
 * whose emit callback can push the entries into a shared LogMerge. There producers and the
 * consumer meet under one mutex: Push blocks while its source is full, and Pop never blocks but
 * answers kWaiting, after which the ready callback or Tick tells the consumer to try again. A
 * producer calls Finish before End, because End makes later pushes for that source fail.
 */
#include "server/application/pod_logs.h"

#include <map>

#include "util/duration/rfc3339.h"

namespace vuvedu::server::application {

namespace {

// What an entry counts against its source's byte bound: its text and a little for the rest.
constexpr std::size_t kEntryOverhead = 64;

// Push adds this and Pop subtracts it, so it must give the same number for an entry going in and
// coming out. A 100-byte line from "web-1" weighs 100 + 5 + 64 = 169.
std::size_t Weight(const PodLogLine& entry) {
  return entry.line.size() + entry.pod_name.size() + kEntryOverhead;
}

bool IsCandidatePod(const v1alpha1::ResourceNode& node) {
  const auto& ref = node.resource_ref;
  return ref.kind == "Pod" && ref.group.empty() && !ref.uid.empty();
}

// An empty query field matches anything, so a query with all four empty matches every node.
bool MatchesQuery(const v1alpha1::ResourceRef& ref, const appsvc::ApplicationPodLogsQuery& q) {
  auto same = [](const std::string& wanted, const std::string& value) {
    return wanted.empty() || wanted == value;
  };
  return same(q.resource_name, ref.name) && same(q.kind, ref.kind) && same(q.group, ref.group) &&
         same(q.namespace_, ref.namespace_);
}

// Decides for the nodes of one tree, remembering each node's answer by UID (a node without UID
// is decided afresh each time; nodes being decided count as not selected, which ends cycles).
class Selection {
 public:
  Selection(const std::vector<v1alpha1::ResourceNode>& nodes,
            const appsvc::ApplicationPodLogsQuery& query)
      : nodes_(nodes), query_(query) {}

  bool Selected(const v1alpha1::ResourceNode& node) {
    const std::string& uid = node.resource_ref.uid;
    if (!uid.empty()) {
      if (auto it = known_.find(uid); it != known_.end()) return it->second == kYes;
      known_[uid] = kDeciding;
    }
    const bool yes = Decide(node);
    if (!uid.empty()) known_[uid] = yes ? kYes : kNo;
    return yes;
  }

 private:
  enum Answer { kDeciding, kYes, kNo };

  bool Decide(const v1alpha1::ResourceNode& node) {
    if (MatchesQuery(node.resource_ref, query_)) return true;
    for (const auto& parent : node.parent_refs) {
      for (const auto& candidate : nodes_) {
        const auto& ref = candidate.resource_ref;
        if (ref.namespace_ != parent.namespace_ || ref.name != parent.name ||
            ref.group != parent.group || ref.kind != parent.kind) {
          continue;
        }
        // A node that names itself as parent is skipped by address, which also works when it has
        // no UID and known_ therefore remembers nothing about it.
        if (&candidate == &node) continue;
        if (Selected(candidate)) return true;
      }
    }
    return false;
  }

  const std::vector<v1alpha1::ResourceNode>& nodes_;
  const appsvc::ApplicationPodLogsQuery& query_;
  std::map<std::string, Answer> known_;
};

std::string_view Trim(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<v1alpha1::ResourceNode> SelectPods(const std::vector<v1alpha1::ResourceNode>& nodes,
                                               const appsvc::ApplicationPodLogsQuery& query) {
  // One Selection serves the whole loop, so a parent with a UID that many pods share is decided
  // once and then answered from known_.
  Selection selection(nodes, query);
  std::vector<v1alpha1::ResourceNode> out;
  for (const auto& node : nodes) {
    if (IsCandidatePod(node) && selection.Selected(node)) out.push_back(node);
  }
  return out;
}

// --- PodLogParser --------------------------------------------------------------------------------

bool PodLogParser::Feed(std::string_view data, const Emit& emit) {
  if (stopped_) return false;
  while (!data.empty()) {
    auto nl = data.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(data);
      break;
    }
    bool ok;
    // A line that lies whole within this piece is parsed in place; only a line begun in an earlier
    // piece is joined in pending_. "2024-05-01T12:00:00Z he" followed by "llo\n" gives the single
    // text "hello".
    if (pending_.empty()) {
      ok = Line(data.substr(0, nl), emit);
    } else {
      pending_.append(data.substr(0, nl));
      ok = Line(pending_, emit);
      pending_.clear();
    }
    data.remove_prefix(nl + 1);
    if (!ok) {
      stopped_ = true;
      return false;
    }
  }
  return true;
}

bool PodLogParser::Finish(const Emit& emit) {
  if (stopped_) return false;
  // Set before the last line is parsed, so that any later Feed or second Finish answers false,
  // whatever that line yields.
  stopped_ = true;
  if (pending_.empty()) return true;
  std::string last = std::move(pending_);
  pending_.clear();
  return Line(last, emit);
}

bool PodLogParser::Line(std::string_view line, const Emit& emit) {
  line = Trim(line);
  // Without a blank the whole line is the stamp, and a valid time alone still gives one entry with
  // empty text.
  const auto blank = line.find(' ');
  const std::string_view stamp = line.substr(0, blank);
  auto time = duration::ParseRFC3339(stamp);
  if (!time) {
    emit(PodLogLine{.line = {}, .time_stamp = {}, .pod_name = pod_name_, .err = time.error()});
    return false;
  }
  std::string_view text =
      blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
  // Runs at least once. "a\r\rb" gives "a", "" and "b", all with the same time; a carriage return
  // at the line's end was already trimmed and adds no empty piece.
  while (true) {
    auto cr = text.find('\r');
    if (!emit(PodLogLine{.line = std::string(text.substr(0, cr)),
                         .time_stamp = *time,
                         .pod_name = pod_name_,
                         .err = std::nullopt})) {
      return false;
    }
    if (cr == std::string_view::npos) return true;
    text.remove_prefix(cr + 1);
  }
}

// --- LogMerge ------------------------------------------------------------------------------------

LogMerge::LogMerge(std::size_t sources, Options options)
    : options_(options), sources_(sources), open_(sources) {}

bool LogMerge::Push(std::size_t source, PodLogLine entry) {
  const std::size_t weight = Weight(entry);
  std::function<void()> wake;
  {
    std::unique_lock lock(mu_);
    Source& s = sources_[source];
    // An empty source always takes one, however large.
    auto room = [&] {
      // A closed merge counts as having room, so that blocked producers get out of the wait and
      // fail at the check below.
      return closed_ || s.entries.empty() ||
             (s.entries.size() < options_.max_lines && s.bytes + weight <= options_.max_bytes);
    };
    if (!room()) {
      // Pop reads this count to skip the notification when no producer is blocked.
      ++producers_waiting_;
      room_.wait(lock, room);
      --producers_waiting_;
    }
    if (closed_ || s.ended) return false;
    // Only a source that had nothing can change what may leave, or start the holding that
    // needs the window's timer.
    const bool was_empty = s.entries.empty();
    s.entries.push_back(std::move(entry));
    s.bytes += weight;
    held_.lines += 1;
    held_.bytes += weight;
    peak_.lines = std::max(peak_.lines, held_.lines);
    peak_.bytes = std::max(peak_.bytes, held_.bytes);
    if (waiting_ && was_empty) wake = WakeLocked();
  }
  // Run after the lock is released: mu_ is not recursive, so a callback that calls Pop under it
  // would deadlock.
  if (wake) wake();
  return true;
}

void LogMerge::End(std::size_t source) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    Source& s = sources_[source];
    if (s.ended) return;
    s.ended = true;
    --open_;
    // The end of one source among several open ones wakes nobody: entries held back by it leave
    // through Tick.
    if (waiting_ && open_ == 0) wake = WakeLocked();
  }
  if (wake) wake();
}

bool LogMerge::MayLeaveLocked() const {
  if (closed_) return true;
  bool any = false;
  bool all = true;
  for (const auto& s : sources_) {
    if (s.entries.empty()) {
      all = false;
    } else {
      any = true;
    }
  }
  if (open_ == 0) return true;  // kDone or the rest
  return any && (all || flush_left_ > 0);
}

bool LogMerge::HoldingLocked() const {
  // Answers false while a flush is under way, so Tick cannot renew the allowance before it is used
  // up.
  if (closed_ || open_ == 0 || flush_left_ > 0) return false;
  bool any = false;
  bool all = true;
  for (const auto& s : sources_) {
    if (s.entries.empty()) {
      all = false;
    } else {
      any = true;
    }
  }
  return any && !all;
}

std::function<void()> LogMerge::WakeLocked() {
  // Cleared here so that each kWaiting answer leads to one callback at most, however many entries
  // follow.
  waiting_ = false;
  return ready_;
}

LogMerge::State LogMerge::Pop(PodLogLine* out) {
  std::lock_guard lock(mu_);
  if (closed_) return State::kDone;
  Source* earliest = nullptr;
  bool all = true;
  for (auto& s : sources_) {
    if (s.entries.empty()) {
      all = false;
      continue;
    }
    // Only a strictly earlier first entry takes the place of the one found so far.
    if (earliest == nullptr ||
        s.entries.front().time_stamp < earliest->entries.front().time_stamp) {
      earliest = &s;
    }
  }
  if (earliest == nullptr) {
    if (open_ == 0) return State::kDone;
    waiting_ = true;
    return State::kWaiting;
  }
  // With sources A and B open and B empty, A's entry stays, since B may still deliver an earlier
  // one; only an allowance from Tick lets it go.
  if (!all && open_ > 0) {
    if (flush_left_ == 0) {
      waiting_ = true;
      return State::kWaiting;
    }
    --flush_left_;
  } else if (flush_left_ > 0) {
    // The allowance also shrinks when every source holds an entry, so it covers a number of
    // departures and does not linger.
    --flush_left_;
  }
  *out = std::move(earliest->entries.front());
  earliest->entries.pop_front();
  // Weighed from *out, because the queue's own entry has been moved from and removed.
  const std::size_t weight = Weight(*out);
  earliest->bytes -= weight;
  held_.lines -= 1;
  held_.bytes -= weight;
  last_left_ = Clock::now();
  // All sources share one condition variable, so waking a single producer might pick one whose
  // source is still full.
  if (producers_waiting_ > 0) room_.notify_all();
  return State::kEntry;
}

bool LogMerge::Tick(Clock::time_point now) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (!HoldingLocked() || last_left_ + options_.window >= now) return false;
    // With 5 lines held, the next 5 entries may leave without waiting for empty sources. Entries
    // arriving meanwhile compete by timestamp for the same 5 places.
    flush_left_ = held_.lines;
    last_left_ = now;
    if (waiting_) wake = WakeLocked();
  }
  if (wake) wake();
  return true;
}

bool LogMerge::Holding() const {
  std::lock_guard lock(mu_);
  return HoldingLocked();
}

void LogMerge::SetReady(std::function<void()> ready) {
  std::lock_guard lock(mu_);
  ready_ = std::move(ready);
}

void LogMerge::Close() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a producer between testing for room and going to sleep cannot
    // miss it. Entries still held are not delivered, as Pop checks this flag first.
    closed_ = true;
  }
  room_.notify_all();
}

LogMerge::Held LogMerge::HeldNow() const {
  std::lock_guard lock(mu_);
  return held_;
}

LogMerge::Held LogMerge::HeldPeak() const {
  std::lock_guard lock(mu_);
  return peak_;
}

}  // namespace vuvedu::server::application
