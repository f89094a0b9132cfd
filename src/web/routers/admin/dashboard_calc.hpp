#pragma once
// Pure pieces of the dashboard and of the live-session list: the protocol
// shares, the top-reseller ranking, timestamps in RFC 3339 form and the
// session rows built from a registry snapshot.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/sessions/manager.hpp"

namespace admin {

struct Percentuais {
  int ssh = 0, v2ray = 0, udp = 0;
};

// CalcPercentuais: each count * 100 / their sum (fraction dropped); what is
// missing to 100 goes to the largest count (SSH first, then V2Ray, then UDP
// on ties). All 0 when there are no sessions.
Percentuais CalcPercentuais(int sessions, int ssh, int v2ray, int udp);

struct RevendaRank {
  std::string nome;
  int clientes = 0;
};
struct TopRevendedor {
  std::string nome;
  int users = 0;
  int pct = 0;
};

// BuildTopRevendedores: the four resellers with most clients, each with its
// count as a whole percentage of the first one's (reference 1 when that is
// under 1).
std::vector<TopRevendedor> BuildTopRevendedores(std::vector<RevendaRank> rows);

// FormatRFC3339 writes a moment in the process's local zone with its offset
// ("Z" for UTC); with `fraction` the nanoseconds follow when not zero,
// without trailing zeros.
std::string FormatRFC3339(std::chrono::system_clock::time_point tp, bool fraction);

// The live-session list of the administrator: rows (a second "_udp" row for
// sessions with open UDP-gateway channels) and traffic totals, each session
// counted once.
struct SessoesAdmin {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  std::uint64_t dl = 0, ul = 0;
};
SessoesAdmin BuildSessoesAdmin(const std::vector<sessions::SessaoPtr>& list);

// The dashboard's session rows, with the totals and the UDP count of the
// same reading.
struct SessoesDashboard {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  std::uint64_t dl = 0, ul = 0;
  int udp = 0;
};
SessoesDashboard BuildSessoesPayload(const std::vector<sessions::SessaoPtr>& list);

}  // namespace admin
