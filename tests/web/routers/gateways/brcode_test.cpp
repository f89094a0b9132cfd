/*
 * Checks the path from free-text receiver data to a scannable PIX code: text is folded and cut to
 * fit, written as a BR Code payload with a checksum, and drawn as a QR image. ParseTLV and Objects
 * read payloads back independently of the generator, so a wrong length, order or checksum fails in
 * whichever test uses them. The image is decoded again by the external zbarimg tool. The remaining
 * tests cover the manual gateway built on these payloads, the registry that validates and creates
 * gateways by name, and the text helpers. RegisterDefaults is called before the registry is used.
 */
#include "web/routers/gateways/brcode.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "internal/utils/base64.hpp"
#include "support/process.hpp"
#include "web/routers/gateways/gateway.hpp"
#include "web/routers/gateways/manual.hpp"

namespace gateways {
namespace {

using namespace std::chrono_literals;

// 29B1 is the well-known check value of CRC-16/CCITT-FALSE for "123456789". Empty input returns
// the start value FFFF unchanged, and results are four upper-case hex digits.
TEST(CRC16, KnownValues) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"123456789", "29B1"},
      {"00020126580014br.gov.bcb.pix0136123e4567-e12b-12d1-a456-4266554400005204000053039865802BR5913Fulano de "
       "Tal6008BRASILIA62070503***6304",
       "1D3D"},
      {"", "FFFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(CalcCRC16(c.in), c.want) << c.in;
}

// One data object of a BR Code.
struct TLV {
  std::string id;
  std::string value;
};

// Parses a payload as a sequence of id(2) length(2) value objects; fails the
// test on a malformed sequence.
std::vector<TLV> ParseTLV(const std::string& s) {
  std::vector<TLV> out;
  size_t i = 0;
  while (i < s.size()) {
    // Id and length take four characters, so fewer than that left cannot start an object. Both
    // failure branches leave the loop, because without a valid length there is no next position;
    // the objects read so far are still returned.
    if (i + 4 > s.size()) {
      ADD_FAILURE() << "truncated object at " << i << " in " << s;
      break;
    }
    size_t len = std::stoul(s.substr(i + 2, 2));
    if (i + 4 + len > s.size()) {
      ADD_FAILURE() << "object overruns at " << i << " in " << s;
      break;
    }
    out.push_back({s.substr(i, 2), s.substr(i + 4, len)});
    i += 4 + len;
  }
  return out;
}

// Splits a whole payload into its top-level objects by id and checks, for each caller, the
// properties that every payload must have: the exact sequence of ids and a matching checksum.
std::map<std::string, std::string> Objects(const std::string& payload) {
  std::map<std::string, std::string> m;
  auto objs = ParseTLV(payload);
  // The map sorts its keys and merges equal ones, so the sequence is recorded separately;
  // otherwise a misplaced or repeated object would go unnoticed.
  std::vector<std::string> order;
  for (const auto& o : objs) {
    m[o.id] = o.value;
    order.push_back(o.id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"00", "26", "52", "53", "54", "58", "59", "60", "62", "63"})) << payload;
  // The checksum covers everything up to and including "6304".
  EXPECT_EQ(payload.substr(payload.size() - 8, 4), "6304");
  // Only the four checksum digits are left out of the calculation; the "6304" in front of them is
  // part of it.
  EXPECT_EQ(CalcCRC16(payload.substr(0, payload.size() - 4)), m["63"]) << payload;
  return m;
}

TEST(BRCode, FieldsTable) {
  // 77 is the longest key that fits: object 26 holds at most 99 characters, of which
  // "0014BR.GOV.BCB.PIX" takes 18 and the key's own id and length 4, so 99 - 22 = 77.
  const std::string key77(77, 'k');
  struct Case {
    std::string nome, chave, valor, cidade, txid;
    // want_62 is the nested object as written, so "0503TX1" is id 05, length 03, value "TX1". An
    // empty or blank txid is written as "***".
    std::string want_54, want_59, want_60, want_62, want_chave;
  } cases[] = {
      {"Fulano de Tal", "chave@x.com", "19.9", "Brasilia", "TX1", "19.90", "Fulano de Tal", "BRASILIA", "0503TX1",
       "chave@x.com"},
      {"Fulano", "k", "1234.5", "Rio", "", "1234.50", "Fulano", "RIO", "0503***", "k"},
      {"Fulano", "k", "1234,5", "Rio", "   ", "1234.50", "Fulano", "RIO", "0503***", "k"},
      {"Fulano", "k", "abc", "Rio", "T", "0.00", "Fulano", "RIO", "0501T", "k"},
      // Name and city folded to ASCII (bytes and characters agree), the city
      // trimmed and upper-cased.
      {"Fulano", "k", "1", "  são paulo ", "T", "1.00", "Fulano", "SAO PAULO", "0501T", "k"},
      {"Açaí Comércio Ltda", "k", "1", "São José", "T", "1.00", "Acai Comercio Ltda", "SAO JOSE", "0501T", "k"},
      {"Straße Ærø Œuvre", "k", "1", "Ñuñoa", "T", "1.00", "Strasse AEro OEuvre", "NUNOA", "0501T", "k"},
      // Combining marks dropped; other signs outside Latin written as "?".
      {"Jose\xcc\x81 \xe2\x82\xac", "k", "1", "", "T", "1.00", "Jose ?", "", "0501T", "k"},
      // 16 characters lose the last; an accented one at the cut counts as one.
      {"Fulano", "k", "1", "abcdefghijklmnop", "T", "1.00", "Fulano", "ABCDEFGHIJKLMNO", "0501T", "k"},
      {"Fulano", "k", "1", "abcdefghijklmnã", "T", "1.00", "Fulano", "ABCDEFGHIJKLMNA", "0501T", "k"},
      // Name: 30 characters cut to 25 (the blank the cut leaves at the end trimmed).
      {"  " + std::string(30, 'n') + " ", "k", "1", "", "T", "1.00", std::string(25, 'n'), "", "0501T", "k"},
      {std::string(24, 'n') + "é", "k", "1", "", "T", "1.00", std::string(24, 'n') + "e", "", "0501T", "k"},
      {"Comércio de Serviços Lumo ME", "k", "1", "", "T", "1.00", "Comercio de Servicos Lumo", "", "0501T", "k"},
      // txid: 32 characters keep their first 25.
      {"F", "k", "1", "", "0123456789ABCDEF0123456789ABCDEF", "1.00", "F", "", "05250123456789ABCDEF012345678",
       "k"},
      // Key with blanks kept; a 77-byte key still fits.
      {"F", " chave com brancos ", "1", "", "T", "1.00", "F", "", "0501T", " chave com brancos "},
      {"F", key77, "1", "", "T", "1.00", "F", "", "0501T", key77},
  };
  for (const auto& c : cases) {
    auto p = Gerar(NewEMVPayload(c.nome, c.chave, c.valor, c.cidade, c.txid));
    ASSERT_TRUE(p.ok()) << p.error().message;
    auto m = Objects(*p);
    // Id 00, length 02, value 01: the payload must open with this object.
    EXPECT_EQ(p->substr(0, 6), "000201");
    EXPECT_EQ(m["52"], "0000");
    EXPECT_EQ(m["53"], "986");
    EXPECT_EQ(m["58"], "BR");
    EXPECT_EQ(m["54"], c.want_54) << c.valor;
    EXPECT_EQ(m["59"], c.want_59) << c.nome;
    EXPECT_EQ(m["60"], c.want_60) << c.cidade;
    EXPECT_EQ(m["62"], c.want_62);
    auto conta = ParseTLV(m["26"]);
    // Stops here if the two nested objects are not there, since the lines below index them
    // directly.
    ASSERT_EQ(conta.size(), 2u);
    EXPECT_EQ(conta[0].id, "00");
    EXPECT_EQ(conta[0].value, "BR.GOV.BCB.PIX");
    EXPECT_EQ(conta[1].id, "01");
    EXPECT_EQ(conta[1].value, c.want_chave);
  }
  // The amount objects exactly as written.
  auto p = Gerar(NewEMVPayload("F", "k", "19.9", "", "T"));
  // Id 54, length 05, then "19.90"; the longer amount below has seven characters and so starts
  // with 5407. The missing second decimal is filled with a zero.
  EXPECT_NE(p->find("540519.90"), std::string::npos);
  p = Gerar(NewEMVPayload("F", "k", "1234.5", "", "T"));
  EXPECT_NE(p->find("54071234.50"), std::string::npos);
  // A 78-byte key cannot be written with a two-digit length.
  auto too_long = Gerar(NewEMVPayload("F", std::string(78, 'k'), "1", "", "T"));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message, "chave PIX muito longa (pix_chave)");
}

// The first row lacks both key and name and reports the key; the second has an overlong key and no
// name and reports the length. This fixes the order: key present, key length, then name.
TEST(ManualGateway, ChecksInOrderAndNeverPays) {
  struct Case {
    std::string chave, nome, want;
  } cases[] = {
      {"", "", "chave PIX não configurada (pix_chave)"},
      {std::string(78, 'k'), "", "chave PIX muito longa (pix_chave)"},
      {"k", "", "nome do recebedor não configurado (pix_nome_recebedor)"},
  };
  for (const auto& c : cases) {
    GatewayConfig cfg;
    cfg.ChavePix = c.chave;
    cfg.NomeRecebedor = c.nome;
    ManualGateway g(cfg);
    auto r = g.GerarCobranca({"T", 1990, "d", 0, "", ""});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.want);
  }
  GatewayConfig cfg;
  cfg.ChavePix = "chave@x.com";
  cfg.NomeRecebedor = "Loja";
  ManualGateway g(cfg);
  // A txid of exactly 25 characters, the length TxIDLength reports, must come through uncut.
  auto r = g.GerarCobranca({"ABCDEF0123456789ABCDEF012", 1990, "d", 0, "", "e@x"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->TxID, "ABCDEF0123456789ABCDEF012");
  EXPECT_TRUE(r->ExternalID.empty());
  // Object 62 has length 29, made up of the inner "0525" and the 25 characters of the txid.
  EXPECT_NE(r->PayloadEMV.find("62290525ABCDEF0123456789ABCDEF012"), std::string::npos) << r->PayloadEMV;
  EXPECT_TRUE(utils::DecodeBase64(r->QRCodeBase64).has_value());
  // Any id gets the same answer, and Pago stays false: asking this gateway never confirms a
  // payment.
  auto st = g.ConsultarCobranca("anything");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Status, "MANUAL");
  EXPECT_FALSE(st->Pago);
  EXPECT_EQ(g.TxIDLength(), 25u);
}

TEST(QRImage, DecodesToThePayloadByteForByte) {
  auto payload = Gerar(NewEMVPayload("Loja Ação Comércio e Serviços", "chave@x.com", "19.9", "são joão del-rei", "TX1"));
  ASSERT_TRUE(payload.ok());
  // What a reader that counts characters finds: folded and cut names, a
  // valid checksum (Objects checks it).
  auto m = Objects(*payload);
  EXPECT_EQ(m["59"], "Loja Acao Comercio e Serv");
  EXPECT_EQ(m["60"], "SAO JOAO DEL-RE");
  auto png = GerarQRPNG(*payload, 300);
  ASSERT_TRUE(png.ok()) << png.error().message;
  // Guarantees that the reads up to byte 23 below stay inside the image.
  ASSERT_GT(png->size(), 24u);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  // Reads a big-endian 32-bit number. A PNG has 8 signature bytes, then 4 for the length and 4 for
  // the type of its first chunk, so the width is at 16 and the height at 20.
  auto be32 = [&](size_t off) {
    const auto* b = reinterpret_cast<const unsigned char*>(png->data() + off);
    return (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
  };
  EXPECT_EQ(be32(16), 300);
  EXPECT_EQ(be32(20), 300);

  auto dir = testsupport::TempDir("lumo-qr");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before zbarimg opens it.
  std::ofstream(dir + "/qr.png", std::ios::binary) << *png;
  testsupport::Subprocess zbar({"zbarimg", "--quiet", "--raw", "-Sbinary", dir + "/qr.png"});
  ASSERT_EQ(zbar.Wait(2min), 0) << zbar.Stderr();
  std::string out = zbar.Stdout();
  // zbarimg ends its output with a newline that is not part of the payload; only that one is
  // removed.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  EXPECT_EQ(out, *payload);

  auto b64 = GerarQRBase64(*payload, 300);
  ASSERT_TRUE(b64.ok());
  // The payload is drawn a second time here, so equality also requires that the same input gives
  // the same bytes.
  EXPECT_EQ(utils::DecodeBase64(*b64), *png);
  EXPECT_EQ(GerarQRPNG("", 300).error().message, "payload vazio");
}

TEST(GatewayRegistry, ValidateAndNewByName) {
  RegisterDefaults();
  // The message names the first missing field and repeats the gateway name as configured, so the
  // aliases "efibank" and "gerencianet" appear under their own spelling. Only the exact lower-case
  // "mercadopago" is asked for its token.
  struct V {
    std::string gateway;
    std::string want;  // "" = valid
  } validate[] = {
      {"mercadopago", "gateway mercadopago: campo obrigatório ausente: mp_access_token"},
      {"MercadoPago", ""},
      {"proprio", "gateway proprio: campo obrigatório ausente: chave_pix"},
      {"efi", "gateway efi: campo obrigatório ausente: efi_client_id"},
      {"efibank", "gateway efibank: campo obrigatório ausente: efi_client_id"},
      {"gerencianet", "gateway gerencianet: campo obrigatório ausente: efi_client_id"},
      {"template", ""},
      {"", ""},
  };
  for (const auto& c : validate) {
    GatewayConfig cfg;
    cfg.Gateway = c.gateway;
    auto err = Validate(cfg);
    EXPECT_EQ(err ? err->Text() : "", c.want) << c.gateway;
  }
  GatewayConfig cfg;
  cfg.Gateway = "proprio";
  cfg.ChavePix = "k";
  EXPECT_EQ(Validate(cfg)->Campo, "nome_recebedor");
  cfg.Gateway = "efi";
  // With these four filled in, the key path is the next field reported as missing. Campo holds the
  // bare field name, without the message around it.
  cfg.EfiClientID = cfg.EfiClientSecret = cfg.EfiChavePix = cfg.EfiCertPath = "x";
  EXPECT_EQ(Validate(cfg)->Campo, "efi_key_path");

  // New accepts both spellings of Mercado Pago but does not trim: with a leading blank the name is
  // unknown and, like the empty one, yields the static PIX gateway.
  struct N {
    std::string gateway, nome;
  } names[] = {
      {"mercadopago", "Mercado Pago"}, {"MercadoPago", "Mercado Pago"}, {" mercadopago", "PIX estático (BR Code)"},
      {"template", "Template"},        {"proprio", "PIX estático (BR Code)"}, {"efi", "PIX estático (BR Code)"},
      {"efibank", "PIX estático (BR Code)"}, {"gerencianet", "PIX estático (BR Code)"}, {"", "PIX estático (BR Code)"},
  };
  for (const auto& c : names) {
    GatewayConfig g;
    g.Gateway = c.gateway;
    EXPECT_EQ(New(g)->Nome(), c.nome) << "[" << c.gateway << "]";
  }
}

TEST(GatewayText, FoldAndField) {
  // cortado reports only a cut at the limit: 25 letters at a limit of 25 are not cut, 26 are.
  // Trimmed blanks and dropped invalid bytes shorten the text without setting it.
  struct Case {
    std::string in;
    size_t max;
    std::string want;
    bool cortado;
  } cases[] = {
      {"  Padaria São João  ", 25, "Padaria Sao Joao", false},
      {"ÀÁÂÃÄÅÇÈÉÊËÌÍÎÏÑÒÓÔÕÖÙÚÛÜÝàáâãäåçèéêëìíîïñòóôõöùúûüýÿ", 100,
       "AAAAAACEEEEIIIINOOOOOUUUUYaaaaaaceeeeiiiinooooouuuuyy", false},
      {"Łódź Kraków", 15, "Lodz Krakow", false},
      {"Florianópolis Centro", 15, "Florianopolis C", true},
      {"abcdefghijklmnopqrstuvwxy", 25, "abcdefghijklmnopqrstuvwxy", false},
      {"abcdefghijklmnopqrstuvwxyz", 25, "abcdefghijklmnopqrstuvwxy", true},
      {"\xff\xfeok", 25, "ok", false},
  };
  for (const auto& c : cases) {
    auto f = CampoBRCode(c.in, c.max);
    EXPECT_EQ(f.texto, c.want) << c.in;
    EXPECT_EQ(f.cortado, c.cortado) << c.in;
    // The result is plain ASCII, so its size in bytes is also its number of characters.
    EXPECT_LE(f.texto.size(), c.max) << c.in;
  }
}

// The limit counts bytes but never splits a character: "ç" takes two bytes, so a limit of 2 leaves
// "a" and a limit of 3 leaves "aç". Upper-casing turns "ÿ" into "Ÿ", which lies outside the
// Latin-1 range.
TEST(GatewayText, CutAndUpper) {
  EXPECT_EQ(CutUTF8("ação", 2), "a");
  EXPECT_EQ(CutUTF8("ação", 3), "aç");
  EXPECT_EQ(CutUTF8("abc", 10), "abc");
  EXPECT_EQ(UpperUTF8("são joão d'oeste ÿ"), "SÃO JOÃO D'OESTE Ÿ");
}

}  // namespace
}  // namespace gateways
