#pragma once
// The program's command line: no argument opens the operator's menu,
// "server" runs the service, "help" prints the usage.
#include <ostream>
#include <string>

namespace build {

// Main examines only the first argument and returns the exit status.
int Main(int argc, char** argv);

// The running program version: built-in "1.1.26", replaced once by
// ResolveVersion from the installation's version file.
const std::string& Version();
void ResolveVersion();

void PrintHelp(std::ostream& out);
void PrintBanner();

// RunServer runs the service until SIGINT/SIGTERM; returns the exit status.
int RunServer();

// RunTUI opens the operator's terminal menu; returns when the operator leaves.
void RunTUI();

}  // namespace build
