/*
 * Checks the text the menu draws and the database settings it picks, with no terminal and no
 * database. Expected screens are spelled out as exact UTF-8 text, and the helpers split them into
 * rows and measure them in characters, since accents and box lines take several bytes. The last
 * test combines file credentials, a connection string and environment settings to pin down which
 * one wins.
 */
#include "cmd/build/tui.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using Values = std::map<std::string, std::string>;

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), which gives one per
// code point: "ção" has five bytes and counts as 3.
size_t Chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// "● ativo" has 7 characters in 9 bytes, so at width 9 it needs two blanks, while padding by bytes
// would add none. Text longer than the width comes back uncut.
TEST(MenuDrawing, PadRightCountsCharacters) {
  struct Case {
    std::string text;
    size_t width;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abc", 5, "abc  "},
      {"● ativo", 9, "● ativo  "},
      {"ção", 4, "ção "},
      {"longer than", 4, "longer than"},
      {"", 3, "   "},
  };
  for (const auto& c : cases) EXPECT_EQ(build::PadRight(c.text, c.width), c.want) << c.text;
}

TEST(MenuDrawing, MainMenu) {
  const std::string want =
      "╔═══════════════════════════════════════════════════════════╗\n"
      "║  LUMO-VPN v1.1.26     — ORV Sistemas              ║\n"
      "╠═══════════════════════════════════════════════════════════╣\n"
      "  Serviço : ● ativo                                  ║\n"
      "  Hora    : 17/12/2026 01:02:03                      ║\n"
      "╠═══════════════════════════════════════════════════════════╣\n"
      "║  [2]  Configurar Cluster                                  ║\n"
      "║  [3]  Reiniciar Servidor VPN                              ║\n"
      "║  [0]  Sair                                                ║\n"
      "╚═══════════════════════════════════════════════════════════╝\n";
  EXPECT_EQ(build::RenderMainMenu("1.1.26", "● ativo", "17/12/2026 01:02:03"), want);
  // Measures just the top border and the option rows; the remaining rows are held by the exact
  // comparison above.
  for (const auto& line : Lines(want)) {
    if (line.rfind("╔", 0) == 0 || line.rfind("║  [", 0) == 0) EXPECT_EQ(Chars(line), 61u) << line;
  }
}

TEST(MenuDrawing, ClusterListShowsValuesDefaultsAndMasksTheSecret) {
  // The port is stored as an empty string, which must show the default 9443 just as a missing row
  // would.
  Values stored = {{"cluster_role", "master"}, {"cluster_secret", "tok-123"}, {"cluster_port", ""}};
  auto lines = Lines(build::RenderClusterList(stored));
  // Three heading rows come first, so option n stands at index n + 2: option 14 is lines[16].
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[1], "║          LUMO-VPN — Configuração do Cluster               ║");
  EXPECT_EQ(lines[3], "  [ 1]  Papel do node         (master/node)       master");
  EXPECT_EQ(lines[4], "  [ 2]  ID do node            (hostname)          (não definido)");
  EXPECT_EQ(lines[6], "  [ 4]  Porta interna         (padrão: 9443)      9443");
  // This label has 55 characters, over the 40 of its column, so it is kept whole and the value
  // moves to the right.
  EXPECT_EQ(lines[10], "  [ 8]  Diretório de certs    (padrão: /etc/lumo/cluster/certs)  /etc/lumo/cluster/certs");
  EXPECT_EQ(lines[13], "  [11]  Secret Token do cluster                   ********");
  EXPECT_EQ(lines[16], "  [14]  TLS intra-cluster                         false");
  EXPECT_EQ(lines[18], "║  [0]  Voltar                                              ║");
  // Labels are padded to 40 characters whatever their accents.
  const auto& keys = build::ClusterKeys();
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string prefix = "  [" + std::string(i + 1 < 10 ? " " : "") + std::to_string(i + 1) + "]  " +
                         build::PadRight(keys[i].label, 40) + "  ";
    // rfind with position 0 matches at the start of the row only, so this is a "starts with" test.
    EXPECT_EQ(lines[i + 3].rfind(prefix, 0), 0u) << lines[i + 3];
    // The 50 is 2 blanks, 4 for the bracketed number, 2 blanks, 40 for the label and 2 blanks.
    // Longer labels are left out because they widen the prefix.
    if (Chars(keys[i].label) <= 40) EXPECT_EQ(Chars(prefix), 50u) << prefix;
  }
  EXPECT_EQ(build::RenderClusterList({}).find("tok-123"), std::string::npos);
}

TEST(MenuDrawing, EditScreen) {
  const auto* secret = build::FindClusterKey("cluster_secret");
  const auto* addr = build::FindClusterKey("cluster_master_addr");
  // A stored secret is masked, but an unset one gives the caller's placeholder, so the operator
  // can tell the two apart.
  EXPECT_EQ(build::ShownValue({{"cluster_secret", "abc"}}, *secret, ""), "********");
  EXPECT_EQ(build::ShownValue({}, *secret, ""), "");
  EXPECT_EQ(build::ShownValue({}, *addr, "(não definido)"), "(não definido)");
  auto lines = Lines(build::RenderEditScreen(*addr, "10.0.0.1:9443"));
  ASSERT_EQ(lines.size(), 4u);
  // The row leaves 47 characters for the label and this one has 51, so the right border follows it
  // directly and the row grows to 65. The port label below fits and keeps the row at 61.
  EXPECT_EQ(lines[1], "║  Editando: Endereço do master    (só nodes, ex: 10.0.0.1:9443)║");
  EXPECT_EQ(lines[2], "║  Valor atual: 10.0.0.1:9443                               ║");
  auto port = Lines(build::RenderEditScreen(*build::FindClusterKey("cluster_port"), "9443"));
  EXPECT_EQ(port[1], "║  Editando: Porta interna         (padrão: 9443)           ║");
  EXPECT_EQ(Chars(port[1]), 61u);
  EXPECT_EQ(Chars(port[2]), 61u);
}

TEST(MenuDatabase, FileCredentialsAndConnectionString) {
  database::Config env;
  env.host = "envhost";
  env.port = "5432";
  env.user = "envuser";
  env.password = "envpass";
  env.name = "lumo_db";
  struct Case {
    const char* name;
    std::string dsn, file_user, file_pass;
    std::string host, port, user, password, dbname;
  };
  // User and password from the file win over those in the connection string, which win over the
  // environment. A field the string leaves out keeps its environment value, as the password does
  // in the key-value case. A string that does not parse is ignored as a whole, leaving the
  // environment's settings in place.
  const std::vector<Case> cases = {
      {"nothing", "", "", "", "envhost", "5432", "envuser", "envpass", "lumo_db"},
      {"file credentials", "", "fu", "fp", "envhost", "5432", "fu", "fp", "lumo_db"},
      {"uri", "postgres://du:dp@dbhost:6543/dbn", "", "", "dbhost", "6543", "du", "dp", "dbn"},
      {"uri under file credentials", "postgres://du:dp@dbhost:6543/dbn", "fu", "fp", "dbhost", "6543", "fu", "fp",
       "dbn"},
      {"key-value, port default", "host=kv dbname=kvdb user=ku", "", "", "kv", "5432", "ku", "envpass", "kvdb"},
      {"does not parse", "postgres://[oops", "", "", "envhost", "5432", "envuser", "envpass", "lumo_db"},
      {"does not parse either", "host='unterminated", "", "", "envhost", "5432", "envuser", "envpass", "lumo_db"},
  };
  for (const auto& c : cases) {
    config::Config file;
    file.DBDSN = c.dsn;
    file.DBUser = c.file_user;
    file.DBPass = c.file_pass;
    auto got = build::MenuDatabaseConfig(file, env);
    EXPECT_EQ(got.host, c.host) << c.name;
    EXPECT_EQ(got.port, c.port) << c.name;
    EXPECT_EQ(got.user, c.user) << c.name;
    EXPECT_EQ(got.password, c.password) << c.name;
    EXPECT_EQ(got.name, c.dbname) << c.name;
  }
}

}  // namespace
