// The Matrix generator: the cross product of exactly two child entries, where the second child
// is interpolated with each set of the first.
//
//   generators:
//   - matrix:
//       generators:
//       - clusters: {}
//       - list: {elements: [{app: "{{name}}-web"}]}   # sees each cluster's parameters
#pragma once

#include "applicationset/generators/generator.h"

namespace vuvedu::applicationset::generators {

// A Matrix whose children may use the generators of `children` (the registry of the next level
// down). For each set A of the first child, in order, the second child is generated with A
// handed down, and each of its sets B combined with A: text-template mode deep-merges B, then A
// (A's values win); flat mode joins them with utils::CombineStringMaps (a key both hold with
// different texts fails). Errors: ErrLessThanTwoGenerators, ErrMoreThanTwoGenerators,
// "error failed to get params for first generator in matrix generator: %w",
// "failed to get params for second generator in the matrix generator: %w",
// "failed to combine string maps with merging params for the matrix generator: %w".
GeneratorPtr NewMatrixGenerator(Registry children);

}  // namespace vuvedu::applicationset::generators
