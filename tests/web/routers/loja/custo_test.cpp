// What an anonymous plan checkout costs: the handler in this process over
// the fixture's database, with a password hash that counts its calls and a
// clock of its own for the per-address bound.
#include <atomic>

#include "loja_fixture.hpp"
#include "web/routers/loja/loja.hpp"
#include "web/routers/loja/resposta.hpp"

namespace lojatest {
namespace {

class LojaCusto : public Loja {
 protected:
  void SetUp() override {
    Loja::SetUp();
    Gateway("proprio");  // the static code: no provider call
    pool_ = panel_->Database().Pool();
  }

  // A handler whose hash counts; the bound as given, on the test's clock.
  std::unique_ptr<loja::PublicStoreHandler> Handler(int maximo) {
    loja::StoreOptions o;
    o.limite.maximo = maximo;
    o.limite.janela = std::chrono::minutes(10);
    o.limite.agora = [this] { return agora_; };
    o.hash = [this](std::string_view) -> utils::Result<std::string> {
      ++hashes_;
      return std::string("$argon2id$v=19$m=65536,t=1,p=4$c2FsdHNhbHRzYWx0c2FsdA$aGFzaA");
    };
    return std::make_unique<loja::PublicStoreHandler>(pool_, std::move(o));
  }

  httpx::Response Comprar(loja::PublicStoreHandler& h, const nlohmann::json& body,
                          const std::string& ip = "127.0.0.7") {
    auto req = httpx::Request::Make("POST", "/api/public/comprar-plano", body.dump());
    req.remote_ip = ip;
    req.remote_addr = ip + ":40000";
    req.errors = &loja::Erros();
    return h.ComprarPlano(req);
  }

  std::shared_ptr<database::Pool> pool_;
  std::atomic<int> hashes_{0};
  loja::LimiteCheckout::Clock::time_point agora_ = loja::LimiteCheckout::Clock::now();
};

// Every refusal that needs no spending comes before the hash.
TEST_F(LojaCusto, CheapRefusalsNeverHash) {
  auto h = Handler(100);
  auto [pend_id, pend_txid] = ComprarPlano("pendente_1", "pendente@x.com");
  auto corpo = [](std::function<void(nlohmann::json&)> muda) {
    auto b = PlanoBody("barato_1", "barato@x.com");
    muda(b);
    return b;
  };
  struct Caso {
    std::string nome;
    nlohmann::json body;
    int status;
  };
  const std::vector<Caso> casos = {
      {"input", corpo([](auto& b) { b["senha"] = "curta"; }), 400},
      {"login taken", corpo([](auto& b) { b["usuario"] = "cliente1"; }), 409},
      {"login held by a pending order", corpo([](auto& b) { b["usuario"] = "pendente_1"; }), 409},
      {"unknown plan", corpo([](auto& b) { b["plano_id"] = "dddddddd-0000-4000-8000-000000000009"; }), 404},
      {"no price", corpo([](auto& b) { b["plano_id"] = kPlanoSemPreco; }), 422},
      {"owner without credits", corpo([](auto& b) { b["dono_id"] = kRevenda; }), 402},
  };
  for (const auto& c : casos) {
    auto r = Comprar(*h, c.body);
    EXPECT_EQ(r.status, c.status) << c.nome << ": " << r.body;
  }
  X("UPDATE gateway_configs SET ativo = false WHERE dono_id IS NULL");
  auto sem_gateway = Comprar(*h, corpo([](auto&) {}));
  EXPECT_EQ(sem_gateway.status, 500) << sem_gateway.body;
  EXPECT_EQ(sem_gateway.body, "{\"erro\":\"Gateway de pagamento não configurado.\"}\n");
  EXPECT_EQ(hashes_.load(), 0);

  // A sale hashes once.
  X("UPDATE gateway_configs SET ativo = true WHERE dono_id IS NULL");
  auto venda = Comprar(*h, corpo([](auto&) {}));
  EXPECT_EQ(venda.status, 201) << venda.body;
  EXPECT_EQ(hashes_.load(), 1);
}

// One address gets `maximo` checkouts per window, then 429 in the store's
// format (no hash, no charge, no order); other addresses are not affected,
// and the window moves on.
TEST_F(LojaCusto, CheckoutsPerAddressAreBounded) {
  auto h = Handler(2);
  int n = 0;
  auto comprar = [&](const std::string& ip) {
    ++n;
    return Comprar(*h, PlanoBody("limite_" + std::to_string(n), "limite" + std::to_string(n) + "@x.com"), ip);
  };
  struct Passo {
    std::string nome, ip;
    int status;
    std::chrono::minutes avanca{0};
  };
  const std::vector<Passo> passos = {
      {"first", "127.0.0.7", 201},
      {"second", "127.0.0.7", 201},
      {"third, past the bound", "127.0.0.7", 429},
      {"another address", "127.0.0.8", 201},
      {"still within the window", "127.0.0.7", 429, std::chrono::minutes(9)},
      {"after the window", "127.0.0.7", 201, std::chrono::minutes(2)},
  };
  int vendas = 0;
  for (const auto& p : passos) {
    agora_ += p.avanca;
    auto r = comprar(p.ip);
    EXPECT_EQ(r.status, p.status) << p.nome << ": " << r.body;
    if (p.status == 201) vendas++;
    if (p.status == 429) {
      EXPECT_EQ(r.body, "{\"erro\":\"Muitas compras a partir deste endereço. Tente novamente mais tarde.\"}\n");
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
      EXPECT_FALSE(r.headers.Get("Retry-After").empty()) << p.nome;
    }
  }
  EXPECT_EQ(hashes_.load(), vendas);
  EXPECT_EQ(Q("SELECT count(*) FROM pedidos_planos_publicos WHERE usuario LIKE 'limite\\_%'"),
            std::to_string(vendas));
}

// The bound keys an IPv6 client by its /64 (one subscriber picks any
// address in it) and an IPv4 client by its address, mapped or not.
TEST_F(LojaCusto, IPv6ClientsShareTheirSlash64sBound) {
  struct Caso {
    const char* nome;
    std::vector<std::string> ips;  // one checkout from each, in turn
    std::vector<int> status;
  };
  const std::vector<Caso> casos = {
      {"one /64", {"2001:db8:7:1::a", "2001:db8:7:1::b", "2001:db8:7:1:ffff:1:2:3"}, {201, 201, 429}},
      {"another /64 of the same /48", {"2001:db8:7:2::a"}, {201}},
      {"the first /64 again", {"2001:db8:7:1::c"}, {429}},
      {"IPv4 and its mapped form", {"192.0.2.70", "::ffff:192.0.2.70", "192.0.2.70"}, {201, 201, 429}},
      {"the next IPv4 address", {"192.0.2.71"}, {201}},
  };
  auto h = Handler(2);
  int n = 0;
  for (const auto& c : casos) {
    for (std::size_t i = 0; i < c.ips.size(); ++i) {
      ++n;
      auto r = Comprar(*h, PlanoBody("seis_" + std::to_string(n), "seis" + std::to_string(n) + "@x.com"), c.ips[i]);
      EXPECT_EQ(r.status, c.status[i]) << c.nome << " " << c.ips[i] << ": " << r.body;
    }
  }
}

}  // namespace
}  // namespace lojatest
