// The List generator: the parameter sets written in the application set itself.
//
//   generators:
//   - list:
//       elements: [{cluster: dev, url: "https://dev"}, {cluster: prod, url: "https://prod"}]
//       elementsYaml: "{{ .clusters }}"    # more elements, as a YAML list (after interpolation)
#pragma once

#include "applicationset/generators/generator.h"

namespace vuvedu::applicationset::generators {

// Each element decoded (numbers as doubles), then the maps of `elementsYaml`. Text-template
// mode: an element is its set as written. Flat mode: every value must be a text ("error
// parsing value as string"); "values" must be a map of texts ("error parsing values map"),
// which becomes "values.<name>" keys; an element without entries gives a null set. Errors:
// "error unmarshling list element %w", "error unmarshling decoded ElementsYaml %w". Requeue:
// never.
GeneratorPtr NewListGenerator();

}  // namespace vuvedu::applicationset::generators
