/*
 * Passes the process arguments to build::Main and returns its status.
 */
#include "cmd/build/cli.hpp"

int main(int argc, char** argv) { return build::Main(argc, argv); }
