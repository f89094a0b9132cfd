// The login lanes end to end: the real server under reconnect storms, floods
// of wrong passwords from one address and from many, and a locked accounts
// table. Clients are OpenSSH (and curl for the panel), each bound to its own
// 127.x.y.z source address so that the server sees many addresses.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/tunnel_helpers.hpp"
#include "support/http_client.hpp"

namespace tunneltest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The address's lockout threshold and the password checks one address may
// have running at once (the default of LUMO_LOGIN_PER_ADDRESS).
constexpr int kThreshold = 10;
constexpr int kPerAddress = 2;

// 127.<a>.<b>.<c> for the n-th client of a group: distinct, never 127.0.0.1.
std::string Source(int group, int n) {
  return "127." + std::to_string(group) + "." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}

// OpenSSH straight to the proxy port, bound to `source`, forwarding stdin
// to `target`.
std::unique_ptr<testsupport::Subprocess> Ssh(const Server& s, const std::string& source, const std::string& user,
                                             const std::string& pass, const std::string& target) {
  return StartSshFrom(s, source, user, pass, {"-W", target});
}

// One tunnel login that sends a line through an echo target and waits for
// the end; the seconds it took, or a failure with what the client said.
struct Outcome {
  bool ok = false;
  double seconds = 0;
  std::string said;
};

Outcome Finish(testsupport::Subprocess& ssh, Clock::time_point start, Clock::time_point until) {
  Outcome o;
  auto st = ssh.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
  o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  o.said = ssh.Stderr();
  o.ok = st && *st == 0 && ssh.Stdout() == "ping\n";
  if (!st) o.said += " (no end within the bound)";
  return o;
}

Outcome TunnelLogin(const Server& s, const Target& echo, const std::string& source, const std::string& user,
                    const std::string& pass) {
  auto start = Clock::now();
  auto ssh = Ssh(s, source, user, pass, "127.0.0.1:" + std::to_string(echo.Port()));
  ssh->WriteStdin("ping\n");
  ssh->CloseStdin();
  return Finish(*ssh, start, start + 10min);
}

// One panel login with curl from `source`: status and seconds.
struct PanelAnswer {
  int status = 0;
  std::string body;
  double seconds = 0;
};

PanelAnswer PanelLogin(const Server& s, const std::string& source, const std::string& user,
                       const std::string& pass) {
  auto start = Clock::now();
  auto r = testsupport::Curl({"--interface", source, "-X", "POST", "--data-binary",
                              nlohmann::json{{"usuario", user}, {"senha", pass}}.dump()},
                             "http://127.0.0.1:" + std::to_string(s.panel_port) + "/login");
  return {r.status, r.body, std::chrono::duration<double>(Clock::now() - start).count()};
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool WaitCount(const Server& s, const std::string& what, size_t want, std::chrono::minutes limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
    if (Count(s.proc->Stderr(), what) >= want) return true;
  }
  return false;
}

// Loops `attempt(n)` on `threads` threads (n counts per thread) until stopped.
class Flood {
 public:
  Flood(int threads, std::function<void(int thread, int n)> attempt) {
    for (int t = 0; t < threads; ++t) {
      workers_.emplace_back([this, t, attempt] {
        for (int n = 0; !stop_.load(); ++n) attempt(t, n);
      });
    }
  }
  ~Flood() {
    stop_ = true;
    for (auto& w : workers_) w.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

void Figure(const std::string& line) {
  std::printf("[figures] %s\n", line.c_str());
  std::fflush(stdout);
}

class LoginLane : public TunnelTest {};

// Hundreds of customers reconnecting at once (as after a restart): every one
// gets in, none is told its password was wrong.
TEST_F(LoginLane, ReconnectStormAllGetIn) {
  constexpr int kClients = 300;
  Server s(*db_, key_);
  CreateUser(*db_, "storm", "storm-pw-1", 1000);
  Target echo("echo");
  const auto start = Clock::now();
  std::vector<std::unique_ptr<testsupport::Subprocess>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Ssh(s, Source(10, i), "storm", "storm-pw-1", "127.0.0.1:" + std::to_string(echo.Port())));
    clients.back()->WriteStdin("ping\n");
    clients.back()->CloseStdin();
  }
  std::vector<double> seconds;
  int failed = 0;
  for (auto& c : clients) {
    Outcome o = Finish(*c, start, start + 12min);
    EXPECT_EQ(o.said.find("Permission denied"), std::string::npos) << o.said;
    if (!o.ok && ++failed <= 3) ADD_FAILURE() << "a customer did not get in: " << o.said;
    seconds.push_back(o.seconds);
  }
  EXPECT_EQ(failed, 0);
  std::sort(seconds.begin(), seconds.end());
  char line[200];
  std::snprintf(line, sizeof line, "storm of %d: median %.1f s, last %.1f s, %.1f logins/s", kClients,
                seconds[seconds.size() / 2], seconds.back(), kClients / seconds.back());
  Figure(line);
}

// Parallel wrong passwords from one address, each a different guess: the
// attempts count as they start, so the checks that run stay within the
// threshold plus the per-address cap, and the address ends locked.
TEST_F(LoginLane, ParallelWrongPasswordsFromOneAddressAreBounded) {
  constexpr int kClients = 150;
  Server s(*db_, key_);
  CreateUser(*db_, "vitima", "certa-pw-1");
  std::vector<std::unique_ptr<testsupport::Subprocess>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Ssh(s, "127.0.0.71", "vitima", "errada-pw-" + std::to_string(i), "127.0.0.1:9"));
    clients.back()->CloseStdin();
  }
  const auto until = Clock::now() + 12min;
  size_t denied = 0;
  for (auto& c : clients) {
    auto st = c->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    ASSERT_TRUE(st) << "a client never ended";
    EXPECT_NE(*st, 0);
    if (c->Stderr().find("Permission denied") != std::string::npos) ++denied;
  }
  EXPECT_TRUE(s.proc->WaitForStderr("[SSH] Lockout aplicado para IP 127.0.0.71 por 15m0s", 2min));
  const size_t checks = Count(s.proc->Stderr(), "[SSH] Auth falhou (IP=127.0.0.71 ");
  EXPECT_GE(checks, 1u);
  EXPECT_LE(checks, static_cast<size_t>(kThreshold + kPerAddress)) << s.proc->Stderr();
  // Only a checked password is ever answered as wrong; the others are told
  // the address is locked.
  EXPECT_LE(denied, checks);
  Figure(std::to_string(kClients) + " parallel wrong passwords from one address: " + std::to_string(checks) +
         " password checks");
}

// While many addresses loop wrong passwords (tunnel and panel), a customer
// and the administrator logging in from fresh addresses are served within
// seconds: addresses with failures queue behind them.
TEST_F(LoginLane, LegitimateLoginsDuringManyAddressFlood) {
  constexpr int kAttackers = 40;
  Server s(*db_, key_);
  CreateUser(*db_, "cliente1", "cliente-pw-1", 5);
  CreateUser(*db_, "chefe", "chefe-pw-1", 0, "admin");
  Target echo("echo");

  // Quiet figures first.
  Outcome quiet = TunnelLogin(s, echo, "127.0.9.1", "cliente1", "cliente-pw-1");
  ASSERT_TRUE(quiet.ok) << quiet.said;
  PanelAnswer quiet_panel = PanelLogin(s, "127.0.9.2", "chefe", "chefe-pw-1");
  ASSERT_EQ(quiet_panel.status, 200) << quiet_panel.body;

  Flood tunnel(kAttackers, [&](int t, int n) {
    auto ssh = Ssh(s, Source(20, t), "cliente1", "errada-pw-" + std::to_string(n), "127.0.0.1:9");
    ssh->CloseStdin();
    (void)ssh->Wait(5min);
    std::this_thread::sleep_for(100ms);  // a locked address is refused at once: no busy loop
  });
  Flood panel(kAttackers, [&](int t, int) {
    (void)PanelLogin(s, Source(30, t), "chefe", "errada-pw");
    std::this_thread::sleep_for(100ms);
  });
  // Every attacking address has failed at least once (has a record).
  ASSERT_TRUE(WaitCount(s, "[SSH] Auth falhou (IP=127.20.", kAttackers, 10min)) << "the tunnel flood never ran";
  ASSERT_TRUE(WaitCount(s, "[auth] wrong password usuario=chefe ip=127.30.", kAttackers, 10min))
      << "the panel flood never ran";

  Outcome flooded = TunnelLogin(s, echo, "127.0.9.3", "cliente1", "cliente-pw-1");
  PanelAnswer flooded_panel = PanelLogin(s, "127.0.9.4", "chefe", "chefe-pw-1");
  EXPECT_TRUE(flooded.ok) << flooded.said;
  EXPECT_EQ(flooded_panel.status, 200) << flooded_panel.body;
  // Generous bounds: a few hashes' time on a busy machine, far below a
  // queue of every attacker's check.
  EXPECT_LT(flooded.seconds, std::max(30.0, 10 * quiet.seconds));
  EXPECT_LT(flooded_panel.seconds, std::max(30.0, 10 * quiet_panel.seconds));
  char line[240];
  std::snprintf(line, sizeof line,
                "tunnel login %.2f s quiet, %.2f s under %d flooding addresses; panel admin login %.2f s quiet, "
                "%.2f s under %d",
                quiet.seconds, flooded.seconds, kAttackers, quiet_panel.seconds, flooded_panel.seconds, kAttackers);
  Figure(line);
}

// A client that fails and ends (one password try); its exit status.
void FailOnce(const Server& s, const std::string& source, const std::string& user, const std::string& pass) {
  auto ssh = Ssh(s, source, user, pass, "127.0.0.1:9");
  ssh->CloseStdin();
  auto st = ssh->Wait(5min);
  ASSERT_TRUE(st) << "a client never ended";
  EXPECT_NE(*st, 0);
}

// The lockout counts guesses, not repeats. Each row, from an address of its
// own: `repeats` retries of one stale credential (as a tunnel app with a
// saved password does), then different wrong guesses. The address must
// still be open after 10 - counted - 1 guesses and locked by the next one,
// so the stale retries counted exactly `counted` times. Rows run at once.
TEST_F(LoginLane, StaleCredentialsCountOnceAndGuessesLock) {
  Server s(*db_, key_);
  CreateUser(*db_, "ana", "ana-pw-1", 2);
  // A client without a subscription, and an account turned off: their apps
  // keep sending the right password.
  CreateUser(*db_, "vencido", "vencido-pw-1", 2, "cliente");
  CreateUser(*db_, "desligado", "desligado-pw-1", 2);
  db_->Exec("UPDATE usuarios SET ativo = false WHERE usuario = 'desligado'");
  struct Row {
    const char* what;
    std::string source;
    std::string user, pass;  // the stale credential
    int repeats;
    int counted;
  };
  const std::vector<Row> rows = {
      {"the same wrong pair again and again", "127.0.91.1", "ana", "velha-pw", 4, 1},
      {"an expired client's right password", "127.0.92.1", "vencido", "vencido-pw-1", 3, 1},
      {"an inactive account's right password", "127.0.93.1", "desligado", "desligado-pw-1", 3, 1},
      {"ten different guesses", "127.0.94.1", "", "", 0, 0},
  };
  auto locks = [&](const std::string& source) {
    return Count(s.proc->Stderr(), "[SSH] Lockout aplicado para IP " + source + " por");
  };
  std::vector<std::thread> threads;
  for (const auto& r : rows) {
    threads.emplace_back([&, &r = r] {
      for (int i = 0; i < r.repeats; ++i) FailOnce(s, r.source, r.user, r.pass);
      // The guesses at once: with fewer than the threshold counted and
      // running, none has to wait.
      std::vector<std::thread> guesses;
      for (int i = 0; i < kThreshold - r.counted - 1; ++i) {
        guesses.emplace_back([&, i] { FailOnce(s, r.source, "ana", "palpite-" + std::to_string(i)); });
      }
      for (auto& g : guesses) g.join();
    });
  }
  for (auto& t : threads) t.join();
  // Nothing is counted after its answer reached the client: all settled.
  for (const auto& r : rows) EXPECT_EQ(locks(r.source), 0u) << r.what << " counted more than " << r.counted;
  for (const auto& r : rows) {
    FailOnce(s, r.source, "ana", "palpite-final");
    EXPECT_TRUE(s.proc->WaitForStderr("[SSH] Lockout aplicado para IP " + r.source + " por 15m0s", 2min))
        << r.what << " counted fewer than " << r.counted;
  }
  // Locked: even the right password is refused from there, never elsewhere.
  Target echo("echo");
  EXPECT_FALSE(TunnelLogin(s, echo, "127.0.94.1", "ana", "ana-pw-1").ok);
  Outcome elsewhere = TunnelLogin(s, echo, "127.0.95.1", "ana", "ana-pw-1");
  EXPECT_TRUE(elsewhere.ok) << elsewhere.said;
}

// Stale apps and customers behind one address, at once: 12 parallel retries
// of one wrong pair count once (the address is never locked), and the
// customers' logins from that address get in.
TEST_F(LoginLane, ParallelStaleRetriesNeverLockASharedAddress) {
  constexpr int kRetries = 12;
  constexpr int kCustomers = 6;
  Server s(*db_, key_);
  CreateUser(*db_, "cliente", "cliente-pw-1", 100);
  Target echo("echo");
  const std::string shared = "127.0.96.1";
  std::vector<std::unique_ptr<testsupport::Subprocess>> stale, customers;
  for (int i = 0; i < kRetries; ++i) {
    stale.push_back(Ssh(s, shared, "cliente", "senha-antiga", "127.0.0.1:9"));
    stale.back()->CloseStdin();
  }
  for (int i = 0; i < kCustomers; ++i) {
    customers.push_back(Ssh(s, shared, "cliente", "cliente-pw-1", "127.0.0.1:" + std::to_string(echo.Port())));
    customers.back()->WriteStdin("ping\n");
    customers.back()->CloseStdin();
  }
  const auto start = Clock::now();
  for (auto& c : stale) {
    auto st = c->Wait(10min);
    ASSERT_TRUE(st) << "a client never ended";
  }
  int in = 0;
  for (auto& c : customers) {
    Outcome o = Finish(*c, start, start + 10min);
    if (o.ok) ++in;
    else ADD_FAILURE() << o.said;
  }
  EXPECT_EQ(in, kCustomers);
  EXPECT_EQ(s.proc->Stderr().find("[SSH] Lockout aplicado para IP " + shared + " "), std::string::npos)
      << s.proc->Stderr();
  Outcome later = TunnelLogin(s, echo, shared, "cliente", "cliente-pw-1");
  EXPECT_TRUE(later.ok) << later.said;
}

// A login while the accounts table is locked exclusively waits (it is never
// told its password was wrong, and nothing is counted), and gets in once
// the lock is gone.
TEST_F(LoginLane, LoginDuringExclusiveLockWaitsAndIsNotCounted) {
  Server s(*db_, key_);
  CreateUser(*db_, "paciente", "paciente-pw-1", 2);
  Target echo("echo");
  std::atomic<bool> locked{false}, release{false};
  std::thread holder([&] {
    auto r = db_->Pool()->Run(utils::Deadline::In(10min), [&](pqxx::nontransaction& t) {
      t.exec("BEGIN");
      t.exec("LOCK TABLE usuarios IN ACCESS EXCLUSIVE MODE");
      locked = true;
      while (!release.load()) std::this_thread::sleep_for(50ms);
      t.exec("COMMIT");
      return 0;
    });
    if (!r.ok()) ADD_FAILURE() << r.error().message;
    locked = true;
  });
  while (!locked.load()) std::this_thread::sleep_for(20ms);
  const auto start = Clock::now();
  auto ssh = Ssh(s, "127.0.9.20", "paciente", "paciente-pw-1", "127.0.0.1:" + std::to_string(echo.Port()));
  ssh->WriteStdin("ping\n");
  ssh->CloseStdin();
  // The check could not run: the server says so in its log, not to the client.
  bool waited = s.proc->WaitForStderr("(IP=127.0.9.20 usuario=\"paciente\"): erro do servidor", 5min);
  release = true;
  holder.join();
  ASSERT_TRUE(waited) << s.proc->Stderr();
  Outcome o = Finish(*ssh, start, start + 10min);
  EXPECT_TRUE(o.ok) << o.said;
  EXPECT_EQ(o.said.find("Permission denied"), std::string::npos) << o.said;
  EXPECT_EQ(s.proc->Stderr().find("[SSH] Auth falhou (IP=127.0.9.20"), std::string::npos);
}

}  // namespace
}  // namespace tunneltest
