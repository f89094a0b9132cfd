#pragma once
// A bound on the store's anonymous checkouts per client address: at most
// `maximo` in any `janela`. Each admitted checkout costs a password hash and
// a charge at the payment provider, so one address cannot make the store
// spend like a crowd of buyers. State is in memory, per process, and
// bounded: at most `enderecos` addresses are remembered (at the cap the one
// idle longest is forgotten) and each holds at most `maximo` stamps.
// Thread-safe.
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace loja {

struct LimiteCheckout {
  using Clock = std::chrono::steady_clock;

  int maximo = 5;  // checkouts per address and window; 0 or less: no bound
  Clock::duration janela = std::chrono::minutes(10);
  std::size_t enderecos = 16384;
  std::function<Clock::time_point()> agora = [] { return Clock::now(); };
};

class LimitePorEndereco {
 public:
  using Clock = LimiteCheckout::Clock;

  explicit LimitePorEndereco(LimiteCheckout cfg) : cfg_(std::move(cfg)) {}

  // Admitir counts one checkout of the address when the window has room and
  // returns none; past the bound it counts nothing and returns how long
  // until the oldest checkout leaves the window.
  std::optional<std::chrono::seconds> Admitir(const std::string& endereco);

 private:
  void AbrirEspaco(Clock::time_point agora);

  LimiteCheckout cfg_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<Clock::time_point>> janelas_;  // oldest stamp first
};

// The bound's settings from the environment: LUMO_STORE_CHECKOUTS_PER_ADDRESS
// (default 5) in LUMO_STORE_CHECKOUT_WINDOW_SECONDS (default 600). An
// unreadable value keeps its default.
LimiteCheckout LimiteCheckoutDoAmbiente();

}  // namespace loja
