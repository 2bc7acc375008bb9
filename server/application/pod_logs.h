// The parts of PodLogs that do not talk to a cluster: which pods a query selects, how one pod's
// log text becomes entries, and the merge of several pods' entries into one sequence in time
// order. Internal to the application service (and its tests and benchmark).
//
//   auto pods = SelectPods(tree.nodes, query);          // the Deployment's pods, in tree order
//   LogMerge merge(pods.size());
//   PodLogParser parser("web-1");                        // on the pod's stream thread:
//   parser.Feed(chunk, [&](PodLogLine e) { return merge.Push(0, std::move(e)); });
//   merge.End(0);
//   PodLogLine next;                                     // on the sending side:
//   while (merge.Pop(&next) == LogMerge::State::kEntry) Send(next);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/apiclient/application/application.h"
#include "pkg/apis/application/v1alpha1/tree.h"
#include "util/errors/errors.h"

namespace vuvedu::server::application {

namespace appsvc = ::vuvedu::apiclient::application;
namespace v1alpha1 = ::vuvedu::application::v1alpha1;

// One line of a pod's log on its way from the pod's stream to the call's stream. An entry with
// `err` ends the call with that error; `time_stamp` is zero for the line that reports a stream
// that could not be opened.
struct PodLogLine {
  std::string line;
  codec::Time time_stamp{};
  std::string pod_name;
  std::optional<errors::Error> err;
};

// The pods of `nodes` (a tree's nodes) that `query` selects, in tree order. A pod (kind "Pod",
// core group, with a UID) is selected when each non-empty one of the query's `resourceName`,
// `kind`, `group` and `namespace` equals its own, or when one of its parent references names a
// node of the tree (namespace, name, group, kind) that is selected by the same two rules, up
// the ownership chain. A query naming a Deployment thus selects the pods of its ReplicaSets.
// Ownership cycles end the walk (the node on the cycle is not selected through it).
std::vector<v1alpha1::ResourceNode> SelectPods(const std::vector<v1alpha1::ResourceNode>& nodes,
                                               const appsvc::ApplicationPodLogsQuery& query);

// Splits one pod's log text, each line "<RFC 3339 time> <text>", into entries: the text after
// the first blank (white space trimmed from both ends of the line), split at each carriage
// return, each piece with the line's time. A line whose first word is no RFC 3339 time gives
// one entry with the parse error as `err`, and the parser stops.
class PodLogParser {
 public:
  // Takes each entry; false stops the parser.
  using Emit = std::function<bool(PodLogLine entry)>;

  explicit PodLogParser(std::string pod_name) : pod_name_(std::move(pod_name)) {}

  // The next piece of the text (lines may span pieces). False once the parser has stopped.
  bool Feed(std::string_view data, const Emit& emit);
  // The end of the text: a last line without line feed is still taken.
  bool Finish(const Emit& emit);
  bool stopped() const { return stopped_; }

 private:
  bool Line(std::string_view line, const Emit& emit);

  std::string pod_name_;
  std::string pending_;
  bool stopped_ = false;
};

// Merges the entries of several sources (pods) into one sequence in timestamp order. An entry
// leaves only while every source holds one, so that the earliest of their first entries is
// known (on equal times the source listed first wins). A source that has none, because it is
// quiet or has ended, holds the others back for a window at most: when nothing has left for
// longer than the window, Tick lets everything held leave in timestamp order. Once every source
// has ended, everything leaves.
//
// Each source holds at most `max_lines` entries and `max_bytes` of text: Push waits while its
// source is full, so a pod that logs faster than the merged stream is read is slowed down
// instead of filling memory. Thread-safe: producers push from their own threads, one consumer
// pops without ever waiting.
class LogMerge {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::chrono::milliseconds window{100};
    std::size_t max_lines = 1024;
    std::size_t max_bytes = std::size_t{1} << 20;
  };

  LogMerge(std::size_t sources, Options options);
  explicit LogMerge(std::size_t sources) : LogMerge(sources, Options{}) {}

  // Adds an entry of `source`, waiting while the source is full. False (the entry dropped) once
  // the merge is closed.
  bool Push(std::size_t source, PodLogLine entry);
  // No more entries of `source`.
  void End(std::size_t source);

  enum class State {
    kEntry,    // `out` holds the next entry
    kWaiting,  // nothing may leave yet: the ready callback tells when something may
    kDone,     // every source has ended and everything has left, or the merge is closed
  };
  State Pop(PodLogLine* out);

  // Lets everything held leave when entries are held back and nothing has left for longer than
  // the window; true when it did.
  bool Tick(Clock::time_point now);
  // Whether entries wait for a source that has none (Tick will be needed).
  bool Holding() const;

  // Called, outside the merge's lock, after Pop answered kWaiting, once a source that had
  // nothing gets an entry (something may leave, or Holding began) or every source has ended.
  void SetReady(std::function<void()> ready);

  // Ends the merge: waiting and later pushes fail, Pop answers kDone.
  void Close();

  // What the merge holds now, and the most it held at once (entries and bytes of text).
  struct Held {
    std::size_t lines = 0;
    std::size_t bytes = 0;
  };
  Held HeldNow() const;
  Held HeldPeak() const;

 private:
  struct Source {
    std::deque<PodLogLine> entries;
    std::size_t bytes = 0;
    bool ended = false;
  };
  bool MayLeaveLocked() const;
  bool HoldingLocked() const;
  // Sets `waiting_` off and answers the callback to run once the lock is released.
  std::function<void()> WakeLocked();

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::vector<Source> sources_;
  std::size_t open_;
  bool closed_ = false;
  bool waiting_ = false;
  int producers_waiting_ = 0;
  // Entries that may still leave without every source holding one (after a Tick).
  std::size_t flush_left_ = 0;
  Clock::time_point last_left_{};
  Held held_;
  Held peak_;
  std::function<void()> ready_;
};

}  // namespace vuvedu::server::application
