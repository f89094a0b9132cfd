#pragma once
// AccessCheck closes the live tunnels of accounts that would no longer be
// let in: removed, deactivated, or clients whose subscription ended while
// they were connected. The login refuses such accounts; this check reaches
// the tunnels that were already open. Each round asks the database once
// about every account with a live session (never once per session) and
// closes their sessions by the road the panel uses for a deactivated client
// (contas::FecharTuneis), logging each account it closed.
//
// Thread rules: Round() blocks on the database (call it from its own
// thread, never an I/O thread); Run() loops until its stop token is asked.
#include <chrono>
#include <memory>
#include <stop_token>

#include "internal/sessions/manager.hpp"
#include "proxy/accounts.hpp"

namespace proxy {

class AccessCheck {
 public:
  // `every` is the period between rounds; `reg` the registry whose
  // sessions are judged and closed.
  AccessCheck(std::shared_ptr<Accounts> db, std::chrono::milliseconds every,
              sessions::Manager& reg = sessions::GetManager());

  // One round: how many sessions were asked to close. A failed query closes
  // nothing (it is logged; the next round asks again).
  int Round();

  // Rounds every period until `stop` is asked.
  void Run(std::stop_token stop);

 private:
  std::shared_ptr<Accounts> db_;
  std::chrono::milliseconds every_;
  sessions::Manager& reg_;
};

// The period of the tunnel side's check: LUMO_ACCESS_CHECK_SECONDS (1 to
// 3600), 30 s by default, so an ended subscription loses its tunnel within
// a minute.
std::chrono::milliseconds AccessCheckPeriod();

}  // namespace proxy
