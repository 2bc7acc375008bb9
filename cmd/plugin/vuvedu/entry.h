// Process entry of the plugin.
#pragma once

namespace vuvedu::plugin {

// Runs the program with the process's command line and returns its exit status.
int Main(int argc, char** argv);

}  // namespace vuvedu::plugin
