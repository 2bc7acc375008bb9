#include "cmd/plugin/vuvedu/entry.h"

int main(int argc, char** argv) { return vuvedu::plugin::Main(argc, argv); }
