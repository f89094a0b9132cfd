#include "cmd/build/cli.hpp"

namespace build {

void RunTUI() { PrintBanner(); }

}  // namespace build
