/*
 * Passes the process arguments on; status 0 if Main returns.
 */
#include "cmd/plugin/vuvedu/entry.h"

int main(int argc, char** argv) { vuvedu::plugin::Main(argc, argv); }
