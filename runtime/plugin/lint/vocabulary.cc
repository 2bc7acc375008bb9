// The approved vocabulary compiled into the program. The host's guidelines hold the full
// lists; this document carries the general command verbs and the nouns and flag names of the
// host itself, in the host's format.
#include "runtime/plugin/lint/lint.h"

namespace vuvedu::runtime::plugin::lint {

std::string_view EmbeddedVocabulary() {
  static constexpr std::string_view kVocabulary = R"YAML(nouns:
  - plugin
  - context
  - config
  - cluster
  - namespace
  - project
  - feature
  - group
verbs:
  - get
  - list
  - create
  - delete
  - update
  - apply
  - describe
  - version
  - info
  - init
  - install
  - uninstall
  - upgrade
  - set
  - unset
  - add
  - remove
  - edit
  - sync
  - wait
  - login
  - logout
  - generate-docs
  - post-install
global-flags:
  - verbose
command-flags:
  - help
  - output
  - file
  - "yes"
  - version
  - docs-dir
  - namespace
  - context
  - kubeconfig
  - all
  - force
  - dry-run
  - name
  - wait
  - timeout
)YAML";
  return kVocabulary;
}

}  // namespace vuvedu::runtime::plugin::lint
