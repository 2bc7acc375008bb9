// Where the tests find the source tree and the build folder: VUVEDU_SOURCE_DIR and
// VUVEDU_BINARY_DIR name texts that one small unit generated per build folder holds
// (vuvedu_test_paths in CMakeLists.txt). The test units themselves hold no path, so they compile
// to the same object in every clone and ccache shares them between worktrees. Every test unit
// sees this header: through the tests' precompiled header, or included on the command line.
#pragma once

extern "C" const char vuvedu_test_source_dir[];
extern "C" const char vuvedu_test_binary_dir[];

#define VUVEDU_SOURCE_DIR (static_cast<const char*>(vuvedu_test_source_dir))
#define VUVEDU_BINARY_DIR (static_cast<const char*>(vuvedu_test_binary_dir))
