/*
 * Limits checkouts per address with a sliding window of timestamps. Admitir drops expired stamps,
 * then either records the new one or returns how long to wait. One mutex guards the map, and
 * AbrirEspaco keeps its size bounded when a new address arrives.
 */
#include "web/routers/loja/limite.hpp"

#include <algorithm>
#include <cstdlib>

namespace loja {

namespace {

// A whole number from the environment, or `padrao` when unset or unreadable.
long long Numero(const char* nome, long long padrao) {
  const char* v = std::getenv(nome);
  if (v == nullptr || *v == '\0') return padrao;
  char* fim = nullptr;
  long long n = std::strtoll(v, &fim, 10);
  // Trailing characters ("10x") or a negative number give the default, while "0" is accepted.
  return (fim != nullptr && *fim == '\0' && n >= 0) ? n : padrao;
}

}  // namespace

std::optional<std::chrono::seconds> LimitePorEndereco::Admitir(const std::string& endereco) {
  // A maximum of zero turns the limit off.
  if (cfg_.maximo <= 0) return std::nullopt;
  const auto agora = cfg_.agora();
  std::lock_guard lock(mu_);
  auto it = janelas_.find(endereco);
  if (it == janelas_.end()) {
    if (janelas_.size() >= cfg_.enderecos) AbrirEspaco(agora);
    it = janelas_.try_emplace(endereco).first;
  }
  auto& stamps = it->second;
  while (!stamps.empty() && agora - stamps.front() >= cfg_.janela) stamps.pop_front();
  if (stamps.size() >= static_cast<std::size_t>(cfg_.maximo)) {
    // The wait lasts until the oldest stamp expires: with a 600 s window and a stamp 30.5 s old,
    // 569.5 rounds up to 570. A refused attempt is not recorded, so it does not lengthen the wait.
    auto resta = std::chrono::ceil<std::chrono::seconds>(stamps.front() + cfg_.janela - agora);
    return std::max(resta, std::chrono::seconds(1));
  }
  stamps.push_back(agora);
  return std::nullopt;
}

// Under mu_: drops the windows with nothing left in them, and when none was,
// the address whose last checkout is the oldest.
void LimitePorEndereco::AbrirEspaco(Clock::time_point agora) {
  auto mais_antigo = janelas_.end();
  for (auto it = janelas_.begin(); it != janelas_.end();) {
    if (it->second.empty() || agora - it->second.back() >= cfg_.janela) {
      it = janelas_.erase(it);
      continue;
    }
    if (mais_antigo == janelas_.end() || it->second.back() < mais_antigo->second.back()) mais_antigo = it;
    ++it;
  }
  if (janelas_.size() >= cfg_.enderecos && mais_antigo != janelas_.end()) janelas_.erase(mais_antigo);
}

LimiteCheckout LimiteCheckoutDoAmbiente() {
  LimiteCheckout c;
  // Capped while still a long long, so the cast to int cannot overflow.
  c.maximo = static_cast<int>(std::min<long long>(Numero("LUMO_STORE_CHECKOUTS_PER_ADDRESS", c.maximo), 1000000));
  c.janela = std::chrono::seconds(Numero("LUMO_STORE_CHECKOUT_WINDOW_SECONDS", 600));
  return c;
}

}  // namespace loja
