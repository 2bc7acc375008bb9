// The REST gateway's own forwarders for the answers that are not the plain JSON of a message:
// field selection, de-duplicated watch streams, server-sent events and the pod-log download.
// InstallForwarders puts them on a gateway, once, before it serves:
//
//   Gateway gateway(registry, APIMethods());
//   InstallForwarders(gateway);
//
// Field selection (query parameter "fields"): dotted paths separated by commas, the fields to
// include, or with a leading "-" the fields to exclude; absent or empty selects nothing and the
// answer goes out whole. A streamed message is selected as {"result": message}, so the paths of
// a stream begin with "result". Without a processor of its own, the answer's JSON is pruned
// (PruneFields); the application list has a processor that builds each item from a fixed table
// of fields (ProcessApplicationListField).
//
// Streams: with the request header "Accept" exactly "text/event-stream", each message goes out
// as "data: <JSON of {"result": message}> \n\n" and a line holding only ":" is written every
// keep-alive interval (15 s) until the request ends; otherwise as the gateway's JSON lines. A
// de-duplicating stream drops a message whose encoding equals the last one sent for the same
// identity (an application's name), for the length of the request.
//
// Pod logs with "download=true" answer a file: "application/octet-stream", named after the
// query's namespace, pod and container ("<ns>-<pod>-<container>.log") when all three are valid
// resource names and "log.log" otherwise, holding each entry's content on a line of its own.
// A failure before anything was sent answers the gateway's error; a failure later ends the
// file with the error's text.
#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <string_view>

#include "server/gateway.h"

namespace vuvedu::server {

// The fields of a request's "fields" parameter.
struct FieldSelection {
  std::set<std::string, std::less<>> fields;
  bool exclude = false;
  bool active() const { return !fields.empty(); }
};
FieldSelection ParseFieldSelection(std::string_view query);

// Prunes `value` by `selection`. The path of a key is the keys from the root to it joined by
// "."; array elements take the path of their array ("items.name" is the name of every item).
// Include: a listed key stays whole, a key whose path begins a listed path stays and is pruned
// in turn, any other key goes. Exclude: a listed key goes, every other stays and is pruned.
void PruneFields(nlohmann::json& value, const FieldSelection& selection);

// Selects the fields of an answer (the handler's response bytes), or fails; the error is
// answered as the call's.
using FieldProcessor = std::function<errors::Result<nlohmann::json>(
    const grpc::MethodHandler& handler, std::string_view bytes, const FieldSelection& selection)>;

// The application list's processor: the answer must be an application list ("not an
// application list"); each item is built from the table of selectable application fields
// (those outside it cannot be selected), next to the list's whole "metadata".
errors::Result<nlohmann::json> ProcessApplicationListField(const grpc::MethodHandler& handler,
                                                           std::string_view bytes,
                                                           const FieldSelection& selection);

// The key that de-duplicates a stream's messages, or an error that ends the stream.
using IdentityFunc =
    std::function<errors::Result<std::string>(const grpc::MethodHandler&, std::string_view bytes)>;
// An application watch event's application name; an application set watch event's set name.
// A message of another type fails with "unexpected message type".
errors::Result<std::string> ApplicationIdentity(const grpc::MethodHandler& handler,
                                                std::string_view bytes);
errors::Result<std::string> ApplicationSetIdentity(const grpc::MethodHandler& handler,
                                                   std::string_view bytes);

struct StreamOptions {
  IdentityFunc identity;  // null: every message goes out
  std::chrono::milliseconds keep_alive{15000};
};

// A unary forwarder with field selection (`processor` null: generic pruning).
ForwarderFactory SelectingUnaryForwarder(FieldProcessor processor = nullptr);
// A stream forwarder with field selection, event-stream mode and optional de-duplication.
ForwarderFactory SelectingStreamForwarder(StreamOptions options = {});
// The pod-log forwarder: the download when asked, else `stream`'s forwarder.
ForwarderFactory PodLogForwarder(StreamOptions stream = {});

// The file name (without ".log") of a pod-log download for the request's query.
std::string PodLogFileName(std::string_view query);

// Installs the forwarders of the application, application set and project answers.
void InstallForwarders(Gateway& gateway, StreamOptions stream = {});

}  // namespace vuvedu::server
