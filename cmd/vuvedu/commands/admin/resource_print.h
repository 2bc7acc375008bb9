// How the `generate-spec` commands of the admin family (and `appset generate`) print what they
// generate: a writer that is standard output or, with `--inline`, the input file itself, and a
// printer that writes resources as JSON or YAML without their status and noise.
//
//   auto out = admin::getOutWriter(inline_, file);            // "--file" missing: an error
//   if (!out) return out.error();
//   auto object = nlohmann::json::parse(codec::ToJSON(project));
//   cli::CheckError(admin::PrintResources(output, out->writer(), {object}));
//   cli::CheckError(out->Close());
//
// One resource prints as an object, none as null, more as a list. Every object prints with
// sorted keys, without its `status` and without the `creationTimestamp` and `namespace` of its
// metadata; a core secret (kind "Secret", API version "v1") shows its data as text under
// `stringData` instead of base64 under `data`, so that what it holds can be read and edited.
#pragma once

#include <fstream>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors/errors.h"

namespace vuvedu::commands::admin {

// Where the generated manifests go: standard output, or a new file that this object owns.
class OutWriter {
 public:
  OutWriter() = default;  // standard output
  OutWriter(std::unique_ptr<std::ofstream> file, std::string path)
      : file_(std::move(file)), path_(std::move(path)) {}
  OutWriter(OutWriter&&) = default;
  OutWriter& operator=(OutWriter&&) = default;

  std::ostream& writer();
  // Flushes and closes the file: its write error, if any ("failed to write %s"). Does nothing
  // for standard output or a second time.
  errors::Status Close();

 private:
  std::unique_ptr<std::ofstream> file_;
  std::string path_;
};

// Standard output when `inline_` is off. With `inline_`, `path` is renamed to `path` + ".back"
// (so it must exist: the rename's error is returned and no file is made) and created anew
// for the output, which then replaces what it held; the old content stays in the ".back" file.
// `inline_` with an empty path fails with "the file path must be specified using flag
// '--file'".
errors::Result<OutWriter> getOutWriter(bool inline_, const std::string& path);

// Writes `resources` to `out` in `format`: "json" indented by two blanks with a line break
// after it, or "yaml" (block style); the names match exactly, others fail with "unknown output
// format: %s". Each object goes through convertSecretData when it is a core secret, then
// omitFields. Errors: "error omitting filtered fields from the resource: %w", "error marshaling
// json: %w", "error marshaling yaml: %w".
errors::Status PrintResources(std::string_view format, std::ostream& out,
                              std::vector<nlohmann::json> resources);

// The resource as a JSON map without "status", and with "creationTimestamp" and "namespace"
// taken out of its metadata when that is a map. Fails for a resource that is not a map.
errors::Result<nlohmann::json> omitFields(nlohmann::json resource);

// Takes out of an object read back from an in-memory API what that API added itself (uid,
// resourceVersion, generation, managedFields), so that an offline generator prints only what
// the storage wrote: a cluster refuses a new object that carries a resource version.
void removeServerMetadata(nlohmann::json& object);

// Rewrites a core secret for printing: kind "Secret", API version "v1", `stringData` made anew
// from `data` with every value decoded to its text (invalid UTF-8 shown as U+FFFD; a value
// that is not base64 is kept as it is), and `data` left out.
void convertSecretData(nlohmann::json& secret);

}  // namespace vuvedu::commands::admin
