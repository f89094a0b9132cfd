// Tables for the pure rules behind the settings, dashboard, system and VPN
// routes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/utils/display.hpp"
#include "support/process.hpp"
#include "web/routers/admin/dashboard_calc.hpp"
#include "web/routers/admin/refresher.hpp"
#include "web/routers/admin/settings_rules.hpp"
#include "web/routers/admin/sistema_probe.hpp"
#include "web/routers/admin/vpn_rules.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Text that fits its type becomes a JSON number or boolean; a number that does not fit comes back
// as a JSON string. 2147483647 is the largest signed 32-bit value, so 2147483648 returns quoted. A
// bool has no such fallback: "TRUE" and "yes" are false.
TEST(CastValor, Table) {
  struct Case {
    const char* valor;
    const char* tipo;
    const char* want;  // JSON text
  } cases[] = {
      {"31", "int", "31"},
      {"-7", "int", "-7"},
      {"+5", "int", "5"},
      {"2147483647", "int", "2147483647"},
      {"2147483648", "int", "\"2147483648\""},
      {"1.5", "int", "\"1.5\""},
      {"abc", "int", "\"abc\""},
      {"", "int", "\"\""},
      {"true", "bool", "true"},
      {"1", "bool", "true"},
      {"0", "bool", "false"},
      {"x", "bool", "false"},
      {"TRUE", "bool", "false"},
      {"false", "bool", "false"},
      {"yes", "bool", "false"},
      {"5", "numeric", "5"},
      {"0", "numeric", "0"},
      {"2.5", "numeric", "2.5"},
      {"-0.75", "numeric", "-0.75"},
      {"1e2", "numeric", "100"},
      {"NaN", "numeric", "\"NaN\""},
      {"inf", "numeric", "\"inf\""},
      {"1e999", "numeric", "\"1e999\""},
      {"", "numeric", "\"\""},
      {"31", "string", "\"31\""},
      {"true", "other", "\"true\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admin::CastValor(c.valor, c.tipo).dump(), c.want) << c.valor << " as " << c.tipo;
  }
}

// Stricter than CastValor: "TRUE" and "yes" cast to false there but are refused here. Empty text
// is valid for a string and for none of the other types in the table.
TEST(ValorValido, Table) {
  struct Case {
    const char* valor;
    const char* tipo;
    bool ok;
  } cases[] = {
      {"31", "int", true},      {"-2147483648", "int", true}, {"2147483648", "int", false},
      {"3.0", "int", false},    {"", "int", false},           {" 3", "int", false},
      {"abc", "int", false},    {"2.5", "numeric", true},     {"-1e3", "numeric", true},
      {"", "numeric", false},   {"NaN", "numeric", false},    {"1e999", "numeric", false},
      {"0x10", "numeric", false}, {"true", "bool", true},     {"false", "bool", true},
      {"1", "bool", true},      {"0", "bool", true},          {"TRUE", "bool", false},
      {"yes", "bool", false},   {"", "bool", false},          {"anything", "string", true},
      {"", "string", true},
  };
  for (const auto& c : cases) EXPECT_EQ(admin::ValorValido(c.valor, c.tipo), c.ok) << c.valor << " " << c.tipo;
}

TEST(ChaveValida, Lengths) {
  EXPECT_FALSE(admin::ChaveValida(""));
  EXPECT_TRUE(admin::ChaveValida("a"));
  EXPECT_TRUE(admin::ChaveValida(std::string(50, 'k')));
  EXPECT_FALSE(admin::ChaveValida(std::string(51, 'k')));
  // Characters, not bytes: 50 two-byte letters fit the column.
  std::string wide;
  for (int i = 0; i < 50; ++i) wide += "ç";
  EXPECT_TRUE(admin::ChaveValida(wide));
  // The 50 letters already take 100 bytes and pass, so it is the 51st character that is refused.
  EXPECT_FALSE(admin::ChaveValida(wide + "ç"));
}

TEST(GatewayRow, Derivation) {
  std::map<std::string, std::string> s = {
      {"pix_gateway", ""},          {"pix_chave", "chave"},     {"pix_nome_recebedor", ""},
      {"pix_taxa_sistema", "2.5"},  {"app_base_url", "https://x.example//"},
      {"efi_sandbox", "1"},         {"mp_access_token", "tok"}, {"efi_cert_path", ""}};
  std::string bad;
  auto row = admin::DeriveGatewayRow(s, bad);
  ASSERT_TRUE(row.has_value()) << bad;
  EXPECT_EQ(row->gateway, "proprio");
  EXPECT_EQ(row->chave_pix, "chave");
  EXPECT_FALSE(row->nome_recebedor.has_value());
  EXPECT_FALSE(row->cidade.has_value());
  EXPECT_EQ(row->taxa_sistema, "2.5");
  // Both trailing slashes are dropped before the path is added; kept, they would put three slashes
  // in a row ahead of api.
  EXPECT_EQ(row->mp_notification_url, "https://x.example/api/financeiro/webhook/mercadopago/admin");
  EXPECT_FALSE(row->efi_sandbox) << "only the text true sets the flag";
  EXPECT_FALSE(row->efi_cert_path.has_value());

  // Nothing is left once the slashes are dropped, so no URL is derived, rather than a path without
  // a host.
  s["app_base_url"] = "///";
  s["efi_sandbox"] = "true";
  row = admin::DeriveGatewayRow(s, bad);
  ASSERT_TRUE(row.has_value());
  EXPECT_FALSE(row->mp_notification_url.has_value());
  EXPECT_TRUE(row->efi_sandbox);

  // An absent fee counts as "0", unlike an empty one, which the next test expects to be refused.
  s.erase("pix_taxa_sistema");
  row = admin::DeriveGatewayRow(s, bad);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->taxa_sistema, "0");
}

TEST(GatewayRow, RefusedValuesNameTheirKey) {
  // The base URL case is 468 characters long and would grow to 509 with the 41-character webhook
  // path; the key blamed is the one typed, app_base_url, not the derived URL.
  struct Case {
    const char* key;
    std::string value;
    const char* bad;
  } cases[] = {
      {"pix_taxa_sistema", "", "pix_taxa_sistema"},
      {"pix_taxa_sistema", "abc", "pix_taxa_sistema"},
      {"pix_gateway", std::string(21, 'g'), "pix_gateway"},
      {"app_base_url", "https://" + std::string(460, 'u'), "app_base_url"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> s = {{"pix_taxa_sistema", "0"}};
    s[c.key] = c.value;
    std::string bad;
    EXPECT_FALSE(admin::DeriveGatewayRow(s, bad).has_value()) << c.key;
    EXPECT_EQ(bad, c.bad);
  }
  // The row keeps what the BR Code carries: the name and city spelled in
  // ASCII (so bytes and characters agree), cut to 25 and 15 characters.
  struct Cut {
    // Worked cuts: "Comercio de Servicos Lumo ME" has 28 characters and loses " ME" to reach 25;
    // "Sao Jose dos Campos" stops after "Ca" at 15; "Sao Paulo Norte" is exactly 15 and stays
    // whole. Spaces at the ends are trimmed.
    std::string nome, cidade, nome_gravado, cidade_gravada;
  } cuts[] = {
      {"Comércio de Serviços Lumo ME", "São José dos Campos", "Comercio de Servicos Lumo", "Sao Jose dos Ca"},
      {" Loja ", "São Paulo Norte", "Loja", "Sao Paulo Norte"},
      {std::string(31, 'n'), "Rio", std::string(25, 'n'), "Rio"},
  };
  for (const auto& c : cuts) {
    std::map<std::string, std::string> s = {{"pix_nome_recebedor", c.nome}, {"pix_cidade", c.cidade}};
    std::string bad;
    auto row = admin::DeriveGatewayRow(s, bad);
    ASSERT_TRUE(row.has_value()) << bad;
    EXPECT_EQ(row->nome_recebedor.value_or(""), c.nome_gravado);
    EXPECT_EQ(row->cidade.value_or(""), c.cidade_gravada);
  }
}

TEST(Secrets, MaskedKeys) {
  for (const char* k : {"pix_webhook_secret", "mp_access_token", "efi_client_secret", "notif_email_senha",
                        "cluster_secret", "notif_webhook_url"}) {
    EXPECT_TRUE(admin::IsSecretKey(k)) << k;
  }
  EXPECT_FALSE(admin::IsSecretKey("mp_notification_url"));
  EXPECT_TRUE(admin::IsGatewayKey("app_base_url"));
  EXPECT_FALSE(admin::IsGatewayKey("Pix_gateway"));
  EXPECT_EQ(admin::GatewayKeys().size(), 15u);
}

// Uptime is rounded to whole seconds and then cut to whole minutes: 59m 59.6s becomes 60 minutes
// and shows "1h 0m", but 59m 40s stays "59m".
TEST(DisplayTexts, DashboardFigures) {
  EXPECT_EQ(utils::FormatBytesU(1610612736), "1.5 GB");
  EXPECT_EQ(admin::FormatUptime(59min + 59600ms), "1h 0m");
  EXPECT_EQ(admin::FormatUptime(59min + 40s), "59m");
  EXPECT_EQ(admin::FormatUptime(2h + 5min), "2h 5m");
  EXPECT_EQ(admin::FormatUptime(72h + 4h + 5min), "3d 4h 5m");
  EXPECT_EQ(admin::FormatUptime(0s), "0m");
}

// UDP is added to the base of the shares: 2 SSH and 1 UDP make 3, so 2/3 rounds to 67 and 1/3 to
// 33. With nothing connected each share is 0.
TEST(Percentuais, Table) {
  struct Case {
    int sessions, ssh, udp;
    admin::Percentuais want;
  } cases[] = {
      {0, 0, 0, {0, 0, 0}},   {2, 2, 1, {67, 0, 33}}, {3, 3, 1, {75, 0, 25}},
      {1, 1, 1, {50, 0, 50}}, {1, 1, 0, {100, 0, 0}}, {3, 3, 3, {50, 0, 50}},
  };
  for (const auto& c : cases) {
    auto p = admin::CalcPercentuais(c.sessions, c.ssh, 0, c.udp);
    EXPECT_EQ(p.ssh, c.want.ssh) << c.sessions << "/" << c.udp;
    EXPECT_EQ(p.v2ray, 0);
    EXPECT_EQ(p.udp, c.want.udp) << c.sessions << "/" << c.udp;
  }
}

// Sorts by users, keeps the first four and scales each to the leader, not to the sum: with 40 on
// top, 30 gives 75, 10 gives 25 and 5 gives 12.5, shown as 12. The fifth entry, "e", is dropped.
TEST(TopRevendedores, RankAndShares) {
  auto top = admin::BuildTopRevendedores({{"e", 1}, {"b", 30}, {"a", 40}, {"d", 5}, {"c", 10}});
  ASSERT_EQ(top.size(), 4u);
  std::vector<std::pair<std::string, int>> got;
  for (auto& t : top) got.push_back({t.nome, t.pct});
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"a", 100}, {"b", 75}, {"c", 25}, {"d", 12}}));
  EXPECT_EQ(top[3].users, 5);
  EXPECT_TRUE(admin::BuildTopRevendedores({}).empty());
  // A leader with zero users would be the divisor of its own share; the result must be 0.
  auto zero = admin::BuildTopRevendedores({{"only", 0}});
  ASSERT_EQ(zero.size(), 1u);
  EXPECT_EQ(zero[0].pct, 0);
}

// The first three dotted parts stay as they are; later parts are upper-cased and set apart by
// spaces, so "2.3.0.rc.1" reads "2.3.0 RC 1". White space around the text is dropped.
TEST(VersionText, Forms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"2.3.0", "2.3.0"},         {"2.3.0.rc", "2.3.0 RC"}, {"2.3.0.rc.1", "2.3.0 RC 1"},
               {"2.3", "2.3"},             {"  2.3.0.beta\n", "2.3.0 BETA"}, {"\n", ""}};
  for (const auto& c : cases) EXPECT_EQ(admin::FormatVersionText(c.in), c.want) << c.in;
}

// Gives each test its own temporary directory for small files in the layout of those under /proc;
// the readers take a path, so they can be pointed at them.
class ProcFiles : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::TempDir("lumo-proc"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Writing a name again replaces the file, which is how the gauge test moves the counters on. The
  // stream is a temporary that closes at the end of its statement, so the text is written out
  // before the path is returned.
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(ProcFiles, CPUStat) {
  // The cpu0 line comes first and must be skipped. The total adds the first seven numbers,
  // 100+0+50+800+50+0+0 = 1000, leaving out the two sevens; busy is that less the fourth and
  // fifth, 1000-800-50 = 150.
  auto ok = admin::ReadCPUStat(Write("stat", "cpu0 1 1 1 1 1 1 1\ncpu  100 0 50 800 50 0 0 7 7\n"));
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->total, 1000u);
  EXPECT_EQ(ok->busy, 150u);
  // A field that is not a number counts as 0: 10+0+10+80 = 100.
  auto junk = admin::ReadCPUStat(Write("junk", "cpu  10 x 10 80 0 0 0\n"));
  ASSERT_TRUE(junk.ok());
  EXPECT_EQ(junk->total, 100u);
  auto shortline = admin::ReadCPUStat(Write("short", "cpu  1 2 3\n"));
  ASSERT_FALSE(shortline.ok());
  EXPECT_EQ(shortline.error().message, "cpu line not found");
  auto none = admin::ReadCPUStat(Write("none", "intr 1 2\ncpu0 1 2 3 4 5 6 7\n"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "cpu line not found");
  EXPECT_FALSE(admin::ReadCPUStat(dir_ + "/missing").ok());
}

// Percent() measures the change since the last good reading, so each expectation depends on the
// sample stored before it; the order of writes and calls matters.
TEST_F(ProcFiles, CPUGaugeKeepsPreviousSample) {
  std::string path = Write("stat", "cpu  100 0 0 100 0 0 0\n");
  admin::CPUGauge gauge(path);
  EXPECT_EQ(gauge.Percent(), 50) << "first call compares with zero";
  EXPECT_EQ(gauge.Percent(), 0) << "no ticks between readings";
  Write("stat", "cpu  175 0 0 125 0 0 0\n");
  EXPECT_EQ(gauge.Percent(), 75);
  std::filesystem::remove(path);
  EXPECT_EQ(gauge.Percent(), 0);
  // Measured from the sample before the failure, 100 of 100 new ticks are busy; a sample reset to
  // zero would give 275 of 400, about 69.
  Write("stat", "cpu  275 0 0 125 0 0 0\n");
  EXPECT_EQ(gauge.Percent(), 100) << "a failed reading keeps the sample";
}

TEST_F(ProcFiles, MemoryAndRoutes) {
  // Used memory is what is not available: (1000-250)/1000 = 75%. MemFree is ignored, so the second
  // file, which has no MemAvailable line, counts nothing as available and gives 100.
  EXPECT_EQ(admin::RAMPercent(Write("mem", "MemTotal: 1000 kB\nMemFree: 1 kB\nMemAvailable: 250 kB\n")), 75);
  EXPECT_EQ(admin::RAMPercent(Write("mem2", "MemTotal: 1000 kB\nMemFree: 900 kB\n")), 100);
  int heap = admin::RAMPercent(dir_ + "/missing");
  EXPECT_GE(heap, 0);
  EXPECT_LE(heap, 100);
  // A header alone means offline; one row below it, even for loopback, means online. A table that
  // cannot be read also counts as online.
  EXPECT_FALSE(admin::RedeOnline(Write("route", "Iface\tDestination\tGateway\n")));
  EXPECT_TRUE(admin::RedeOnline(Write("route2", "Iface\tDestination\nlo\t0000\n")));
  EXPECT_TRUE(admin::RedeOnline(dir_ + "/missing"));
  int disk = admin::DiscoPercent("/");
  EXPECT_GT(disk, 0);
  EXPECT_LE(disk, 100);
  EXPECT_EQ(admin::DiscoPercent(dir_ + "/missing"), 0);
}

TEST(BuildOS, NamesLinuxAndArch) {
  std::string os = admin::BuildOS();
  EXPECT_TRUE(os == "linux/amd64" || os == "linux/arm64" || os == "linux/arm" || os == "linux/386") << os;
}

// TZ belongs to the whole process and is reread by tzset(), so it is set before each zone's checks
// and removed at the end to keep it from later tests. A zero fraction is left out even when
// fractions are asked for.
TEST(RFC3339, FractionAndZone) {
  ::setenv("TZ", "America/Sao_Paulo", 1);
  ::tzset();
  auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)) + 120ms;
  EXPECT_EQ(admin::FormatRFC3339(tp, true), "2027-01-15T05:00:00.12-03:00");
  EXPECT_EQ(admin::FormatRFC3339(tp, false), "2027-01-15T05:00:00-03:00");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(admin::FormatRFC3339(tp - 120ms, true), "2027-01-15T08:00:00Z");
  ::unsetenv("TZ");
  ::tzset();
}

// A session with UDP connections yields two rows, its own and one for UDP, so two sessions make
// three. The admin list and the dashboard payload are built from the same pair but word a missing
// plan differently.
TEST(SessionRows, UDPRowAndTotals) {
  auto s = std::make_shared<sessions::Sessao>();
  s->ID = "11111111-1111-4111-8111-111111111111";
  s->Usuario = "ana";
  s->UsuarioID = "u1";
  s->RemoteAddr = "127.0.0.5:4000";
  s->IniciadaEm = std::chrono::system_clock::now() - 90s;
  // Upload comes first, download second: the totals below are 2048+1 up and 1073741824+1 down.
  s->AddBytes(2048, 1073741824);
  s->AddUDPConn();
  s->AddUDPConn();
  auto plain = std::make_shared<sessions::Sessao>();
  plain->ID = "p";
  plain->RemoteAddr = "noport";
  plain->Plano = std::make_shared<sessions::Plano>(sessions::Plano{.Tipo = "Premium"});
  plain->IniciadaEm = std::chrono::system_clock::now();
  plain->AddBytes(1, 1);

  auto a = admin::BuildSessoesAdmin({s, plain});
  ASSERT_EQ(a.rows.size(), 3u);
  EXPECT_EQ(a.rows[0]["protocolo"], "SSH");
  EXPECT_EQ(a.rows[0]["plano"], "SSH");
  EXPECT_EQ(a.rows[1]["id"], s->ID + "_udp");
  EXPECT_EQ(a.rows[1]["protocolo"], "UDP");
  EXPECT_EQ(a.rows[1]["conexoes_udp"], 2);
  EXPECT_EQ(a.rows[1]["dl"], "1.0 GB");
  EXPECT_EQ(a.rows[0]["ip"], "127.0.0.5");
  EXPECT_EQ(a.rows[0]["porta"], "4000");
  EXPECT_EQ(a.rows[2]["ip"], "noport");
  EXPECT_EQ(a.rows[2]["porta"], "");
  EXPECT_EQ(a.rows[2]["plano"], "Premium");
  // The UDP row repeats its session's bytes, so adding up rows would count that gigabyte twice.
  EXPECT_EQ(a.dl, 1073741825u) << "each session counted once";
  EXPECT_EQ(a.ul, 2049u);
  // Compares the order too: a plain nlohmann::json object would sort its keys, so the rows need a
  // type that keeps insertion order.
  std::vector<std::string> keys;
  for (auto& [k, v] : a.rows[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "usuario", "usuario_id", "ip", "porta", "protocolo", "plano",
                                            "iniciada_em", "duracao_seg", "dl_bytes", "ul_bytes", "dl", "ul",
                                            "conexoes_udp", "status"}));

  auto d = admin::BuildSessoesPayload({s, plain});
  ASSERT_EQ(d.rows.size(), 3u);
  EXPECT_EQ(d.udp, 1);
  EXPECT_EQ(d.rows[0]["plano"], "Sem plano");
  // 90 seconds round up to 2 minutes in the text, while duracao_seg keeps the seconds.
  EXPECT_EQ(d.rows[0]["tempo"], "2m");
  EXPECT_EQ(d.rows[0]["duracao_seg"], 90);
  std::string started = d.rows[0]["iniciada_em"];
  EXPECT_EQ(started.find('.'), std::string::npos) << "whole seconds: " << started;
  std::string admin_started = a.rows[0]["iniciada_em"];
  EXPECT_NE(admin_started.find('.'), std::string::npos) << "fractions: " << admin_started;
}

// Two kinds of refusal: kPayloadInvalido when the body is no object or a member has the wrong JSON
// type or does not fit its integer, kValorInvalido when a well-typed value breaks its rule. So
// 4294967296 (2 to the 32nd) fails as payload, but port 70000 as value.
TEST(VPNPatch, ChecksPresentKeys) {
  struct Case {
    const char* body;
    const char* code;  // "" accepted
    const char* key;
  } cases[] = {
      {"{}", "", ""},
      {R"({"proxy_ports": [80, 8080], "ssh_port": 22, "udpgw_mode": "KERNEL"})", "", ""},
      {R"({"ssh_host": "vpn.example.com", "udpgw_dns": "1.1.1.1", "bind_addr": "::"})", "", ""},
      {"[]", admin::kPayloadInvalido, ""},
      {"not json", admin::kPayloadInvalido, ""},
      {R"({"ssh_port": "22"})", admin::kPayloadInvalido, ""},
      {R"({"ssh_port": 22.5})", admin::kPayloadInvalido, ""},
      {R"({"proxy_ports": [80, "81"]})", admin::kPayloadInvalido, ""},
      {R"({"udpgw_timeout": 4294967296})", admin::kPayloadInvalido, ""},
      {R"({"stunnel_enabled": "true"})", admin::kPayloadInvalido, ""},
      {R"({"proxy_ports": [80, 0]})", admin::kValorInvalido, "proxy_ports"},
      {R"({"udpgw_ports": [70000]})", admin::kValorInvalido, "udpgw_ports"},
      {R"({"ssh_port": 0})", admin::kValorInvalido, "ssh_port"},
      {R"({"stunnel_port": 65536})", admin::kValorInvalido, "stunnel_port"},
      {R"({"status_line": "OK\r\nX-Evil: 1"})", admin::kValorInvalido, "status_line"},
      {R"({"bind_addr": "0.0.0.0.0"})", admin::kValorInvalido, "bind_addr"},
      {R"({"udpgw_addr": "localhost"})", admin::kValorInvalido, "udpgw_addr"},
      {R"({"udpgw_dns": "dns;rm -rf"})", admin::kValorInvalido, "udpgw_dns"},
      {R"({"ssh_host": "-bad-.example"})", admin::kValorInvalido, "ssh_host"},
      {R"({"udpgw_mode": "turbo"})", admin::kValorInvalido, "udpgw_mode"},
      {R"({"udpgw_mode": ""})", admin::kValorInvalido, "udpgw_mode"},
  };
  for (const auto& c : cases) {
    auto r = admin::DecodeVPNPatch(c.body);
    if (std::string(c.code).empty()) {
      EXPECT_TRUE(r.ok()) << c.body;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().code, c.code) << c.body;
    if (std::string(c.code) == admin::kValorInvalido) EXPECT_EQ(r.error().message, c.key) << c.body;
  }
}

TEST(VPNPatch, AbsentKeysKeepTheirValues) {
  config::Config cfg;
  cfg.ProxyPorts = {80, 8080};
  cfg.StatusLine = "Custom";
  auto p = admin::DecodeVPNPatch(R"({"proxy_ports": [], "udpgw_ports": [7300], "stunnel_enabled": true})");
  ASSERT_TRUE(p.ok());
  // Members absent from the patch are left alone, and an empty list counts as absent, so
  // ProxyPorts stays {80, 8080} while UDPGWPorts is replaced.
  admin::ApplyVPNPatch(*p, cfg);
  EXPECT_EQ(cfg.ProxyPorts, (std::vector<int>{80, 8080})) << "an empty list keeps the file's";
  EXPECT_EQ(cfg.UDPGWPorts, (std::vector<int>{7300}));
  EXPECT_EQ(cfg.StatusLine, "Custom");
  EXPECT_TRUE(cfg.StunnelEnabled);
  EXPECT_EQ(cfg.SSHPort, 22);
  EXPECT_EQ(admin::VPNConfigJSON(cfg).size(), 15u);
}

// Letter case does not matter, but nothing is trimmed: "KERNEL" passes and "kernel " with its
// space does not.
TEST(ModoValido, WordsOfTheGateway) {
  for (const char* w : {"portable", "KERNEL", "Parallel", "ultra", "performance", "auto"}) {
    EXPECT_TRUE(admin::ModoValido(w)) << w;
  }
  for (const char* w : {"", "xyz", "kernel ", "unknown"}) EXPECT_FALSE(admin::ModoValido(w)) << w;
}

TEST(Refresher, OneRunInFlightAndAGapBetweenStarts) {
  // Declared outside the inner block because the run uses both by reference: the refresher is
  // destroyed, and its thread joined, before they go.
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  {
    admin::Refresher r(
        [&](std::stop_token stop) {
          ++runs;
          while (!release && !stop.stop_requested()) std::this_thread::sleep_for(1ms);
          return utils::Status::Ok();
        },
        200ms);
    int started = 0;
    for (int i = 0; i < 20; ++i) started += r.Trigger() ? 1 : 0;
    EXPECT_EQ(started, 1);
    release = true;
    // Long enough for the released run to finish, yet short of 200 ms since its start, so the
    // refusal comes from the gap alone.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(r.Trigger()) << "within the gap of the last start";
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(r.Trigger());
    // With the flag down again, a run still waiting can leave only on the stop request, so the
    // destructor must ask for the stop before it joins.
    release = false;
  }  // the destructor stops the blocked second run and joins it
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
