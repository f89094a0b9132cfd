/*
 * Turns counts, reseller rows and live sessions into the figures and JSON rows that an admin
 * screen shows. The functions keep no state between calls. The two session builders each walk the
 * list once, read a session's counters, add them to the totals and append its rows, sharing the
 * small helpers for the plan name and whole seconds.
 */
#include "web/routers/admin/dashboard_calc.hpp"

#include <algorithm>
#include <ctime>

#include "internal/utils/address.hpp"
#include "internal/utils/display.hpp"
#include "internal/utils/format.hpp"
#include "internal/utils/rfc3339.hpp"

namespace admin {

using Clock = std::chrono::system_clock;

Percentuais CalcPercentuais(int sessions, int ssh, int v2ray, int udp) {
  Percentuais p;
  // The session count only gates the result and is never the divisor. The check on the sum below
  // prevents a division by zero.
  if (sessions <= 0) return p;
  int total = ssh + v2ray + udp;
  if (total <= 0) return p;
  p.ssh = ssh * 100 / total;
  p.v2ray = v2ray * 100 / total;
  p.udp = udp * 100 / total;
  // With counts that are not negative, three dropped fractions leave 0 to 2 points over. Counts 1,
  // 1, 1 give 33 each and diff 1, so the result is 34, 33, 33.
  int diff = 100 - (p.ssh + p.v2ray + p.udp);
  if (diff != 0) {
    if (ssh >= v2ray && ssh >= udp) p.ssh += diff;
    else if (v2ray >= ssh && v2ray >= udp) p.v2ray += diff;
    else p.udp += diff;
  }
  return p;
}

std::vector<TopRevendedor> BuildTopRevendedores(std::vector<RevendaRank> rows) {
  // The stable sort keeps equal counts in the caller's order, which decides who makes the cut on a
  // tie.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const RevendaRank& a, const RevendaRank& b) { return a.clientes > b.clientes; });
  // After the sort the front row holds the maximum. Counts 8 and 6 give 100 and 75.
  int ref = rows.empty() || rows.front().clientes < 1 ? 1 : rows.front().clientes;
  std::vector<TopRevendedor> out;
  for (size_t i = 0; i < rows.size() && i < 4; ++i) {
    out.push_back({rows[i].nome, rows[i].clientes,
                   static_cast<int>(static_cast<long long>(rows[i].clientes) * 100 / ref)});
  }
  return out;
}

std::string FormatRFC3339(Clock::time_point tp, bool fraction) {
  return utils::FormatRFC3339(tp, fraction ? utils::kRFC3339LocalNano : utils::kRFC3339Local);
}

namespace {

// A session without a plan, or whose plan has an empty type, gets the caller's fallback.
std::string PlanName(const sessions::Sessao& s, const char* fallback) {
  if (s.Plano && !s.Plano->Tipo.empty()) return s.Plano->Tipo;
  return fallback;
}

long long WholeSeconds(Clock::duration d) {
  // The cast truncates toward zero, so 1.9 seconds count as 1.
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

SessoesAdmin BuildSessoesAdmin(const std::vector<sessions::SessaoPtr>& list) {
  SessoesAdmin out;
  for (const auto& s : list) {
    auto st = s->GetStats();
    auto [host, port] = utils::SplitHostPort(s->RemoteAddr);
    nlohmann::ordered_json row;
    row["id"] = s->ID;
    row["usuario"] = s->Usuario;
    row["usuario_id"] = s->UsuarioID;
    row["ip"] = host;
    row["porta"] = port;
    row["protocolo"] = "SSH";
    row["plano"] = PlanName(*s, "SSH");
    row["iniciada_em"] = FormatRFC3339(s->IniciadaEm, true);
    row["duracao_seg"] = WholeSeconds(Clock::now() - s->IniciadaEm);
    row["dl_bytes"] = st.BytesTx;
    row["ul_bytes"] = st.BytesRx;
    row["dl"] = utils::FormatBytesU(st.BytesTx);
    row["ul"] = utils::FormatBytesU(st.BytesRx);
    row["conexoes_udp"] = s->GetUDPConns();
    row["status"] = "ativo";
    out.dl += st.BytesTx;
    out.ul += st.BytesRx;
    // This push copies the row because the UDP variant below reuses it. That variant repeats the
    // traffic fields, so summing the rows would count such a session twice; use the totals
    // instead.
    out.rows.push_back(row);
    if (s->GetUDPConns() > 0) {
      row["id"] = s->ID + "_udp";
      row["protocolo"] = "UDP";
      row["conexoes_udp"] = s->GetUDPConns();
      out.rows.push_back(std::move(row));
    }
  }
  return out;
}

SessoesDashboard BuildSessoesPayload(const std::vector<sessions::SessaoPtr>& list) {
  SessoesDashboard out;
  for (const auto& s : list) {
    auto st = s->GetStats();
    auto [host, port] = utils::SplitHostPort(s->RemoteAddr);
    // One clock reading serves both the text and the seconds, so they describe the same moment.
    auto elapsed = Clock::now() - s->IniciadaEm;
    // Read once, so the UDP count and the extra row agree.
    bool udp = s->GetUDPConns() > 0;
    nlohmann::ordered_json row;
    row["id"] = s->ID;
    row["usuario"] = s->Usuario;
    row["usuario_id"] = s->UsuarioID;
    row["ip"] = host;
    row["protocolo"] = "SSH";
    row["plano"] = PlanName(*s, "Sem plano");
    row["tempo"] = utils::FormatDuration(elapsed);
    row["iniciada_em"] = FormatRFC3339(s->IniciadaEm, false);
    row["duracao_seg"] = WholeSeconds(elapsed);
    row["dl"] = utils::FormatBytesU(st.BytesTx);
    row["ul"] = utils::FormatBytesU(st.BytesRx);
    row["dl_bytes"] = st.BytesTx;
    row["ul_bytes"] = st.BytesRx;
    row["status"] = "ativo";
    out.dl += st.BytesTx;
    out.ul += st.BytesRx;
    out.rows.push_back(row);
    if (udp) {
      // Counts sessions, not channels: one session with five open channels adds 1.
      ++out.udp;
      row["id"] = s->ID + "_udp";
      row["protocolo"] = "UDP";
      out.rows.push_back(std::move(row));
    }
  }
  return out;
}

}  // namespace admin
