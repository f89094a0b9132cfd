#include "internal/utils/restart.hpp"

#include <chrono>
#include <thread>

#include "internal/utils/log.hpp"
#include "internal/utils/spawn.hpp"

namespace utils {

namespace {

void RunRestart() {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto pid = Spawn({"systemd-run", "--scope", "--", "systemctl", "restart", "lumo-vpn"});
  if (pid.ok()) {
    WaitChild(*pid);
    return;
  }
  Log("[RESTART] Falha no systemd-run, tentando fallback...");
  SpawnOptions detached;
  detached.new_session = true;
  // A fixed command line: nothing in it comes from data.
  auto fallback = Spawn({"bash", "-c", "sleep 2 && systemctl restart lumo-vpn"}, detached);
  if (!fallback.ok()) {
    Logf("[RESTART] Fallback também falhou: %s", fallback.error().message.c_str());
    return;
  }
  WaitChild(*fallback);
}

void RunDelayedRestart(std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  auto pid = Spawn({"systemctl", "restart", "lumo-vpn"});
  if (!pid.ok()) {
    Logf("[RESTART] systemctl não pôde ser iniciado: %s", pid.error().message.c_str());
    return;
  }
  WaitChild(*pid);
}

}  // namespace

void RestartServiceAfter(std::chrono::milliseconds delay) {
  std::thread(RunDelayedRestart, delay).detach();
}

void RestartServerCmd() {
  Log("[RESTART] Agendando reinicialização automática via systemd-run...");
  // The task touches nothing but the logger (a process-wide singleton), so it
  // may outlive its caller; it reaps the child it starts.
  std::thread(RunRestart).detach();
}

}  // namespace utils
