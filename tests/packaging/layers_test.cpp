// The source tree's layers (see the README's layout): no file includes a
// folder of a layer above its own. A new include that breaks the rule fails
// here with the file and the line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Layer {
  std::string folder;                  // below src/
  std::vector<std::string> skip;       // sub-folders judged by a rule of their own
  std::vector<std::string> allowed;    // include prefixes allowed (empty: all but `forbidden`)
  std::vector<std::string> forbidden;  // include prefixes forbidden
};

const std::vector<std::string> kAbove = {"middleware/", "web/", "proxy/", "stunnel/", "udpgw/", "cmd/"};
const std::vector<std::string> kAboveMiddleware = {"web/", "proxy/", "stunnel/", "udpgw/", "cmd/"};

const std::vector<Layer> kLayers = {
    {"internal/utils", {}, {"internal/utils/"}, {}},
    {"config", {}, {"internal/utils/", "config/"}, {}},
    {"database", {}, {"internal/utils/", "config/", "database/"}, {}},
    {"internal", {"internal/utils"}, {}, kAbove},
    {"middleware", {}, {}, kAboveMiddleware},
};

bool StartsWithAny(const std::string& text, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    if (text.rfind(p, 0) == 0) return true;
  }
  return false;
}

bool Breaks(const Layer& layer, const std::string& included) {
  if (!layer.allowed.empty()) return !StartsWithAny(included, layer.allowed);
  return StartsWithAny(included, layer.forbidden);
}

// "file:line: include" for every project include of the layer's files that
// its rule refuses.
std::vector<std::string> Violations(const fs::path& src, const Layer& layer) {
  static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(src / layer.folder)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp" && ext != ".h") continue;
    const std::string rel = fs::relative(entry.path(), src).generic_string();
    bool skipped = false;
    for (const auto& s : layer.skip) skipped = skipped || rel.rfind(s + "/", 0) == 0;
    if (skipped) continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      std::smatch m;
      if (std::regex_search(line, m, kInclude) && Breaks(layer, m[1].str())) {
        out.push_back(rel + ":" + std::to_string(n) + ": " + m[1].str());
      }
    }
  }
  return out;
}

TEST(Layers, NoIncludeRunsBackUp) {
  const fs::path src = fs::path(LUMO_SOURCE_DIR) / "src";
  for (const auto& layer : kLayers) {
    ASSERT_TRUE(fs::is_directory(src / layer.folder)) << layer.folder;
    auto bad = Violations(src, layer);
    std::string listed;
    for (const auto& b : bad) listed += "\n  " + b;
    EXPECT_TRUE(bad.empty()) << "src/" << layer.folder << " includes a layer above it:" << listed;
  }
}

// The rule itself: a domain file including middleware, or the ground
// including a domain folder, is caught.
TEST(Layers, TheRuleCatchesUpwardIncludes) {
  EXPECT_TRUE(Breaks(kLayers[3], "middleware/password.hpp"));
  EXPECT_TRUE(Breaks(kLayers[3], "web/routers/mux.hpp"));
  EXPECT_FALSE(Breaks(kLayers[3], "database/pool.hpp"));
  EXPECT_FALSE(Breaks(kLayers[3], "internal/creditos/creditos.hpp"));
  EXPECT_TRUE(Breaks(kLayers[0], "internal/contas/contas.hpp"));
  EXPECT_TRUE(Breaks(kLayers[0], "database/pool.hpp"));
  EXPECT_FALSE(Breaks(kLayers[0], "internal/utils/result.hpp"));
  EXPECT_TRUE(Breaks(kLayers[2], "internal/contas/contas.hpp"));
  EXPECT_TRUE(Breaks(kLayers[4], "web/routers/mux.hpp"));
}

}  // namespace
