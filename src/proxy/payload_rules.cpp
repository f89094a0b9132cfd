/*
 * Runs a matched rule's script on a client connection before the stream goes to the SSH server.
 * ApplyRules matches the first header, sends the rule's reply, walks its extra read-then-reply
 * steps and passes any bytes holding an SSH banner to FinishSSH, which replays them, hunts for a
 * banner or goes straight on. One ClassifierConn carries the stream through these coroutines, so a
 * step has to finish before the next starts. A failed split send, exchange or hunt is logged and
 * becomes an outcome that closes the connection. The text helpers build the bytes sent and,
 * separately, the log previews.
 */
#include "proxy/payload_rules.hpp"

#include <array>
#include <optional>

#include "config/config.hpp"
#include "internal/utils/format.hpp"

namespace proxy {

namespace {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;

constexpr std::size_t kMaxPayload = 16384;

bool Contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Replaces in place, left to right. `from` must not be empty: an empty needle matches at every
// position and the loop would not end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Skipping the inserted text keeps a replacement that contains `from` from being matched
    // again.
    pos += to.size();
  }
}

// Time left until `end`, clamped so that a passed deadline gives zero and not a negative limit.
Duration Left(Clock::time_point end) {
  auto d = end - Clock::now();
  return d > Duration::zero() ? d : Duration::zero();
}

asio::awaitable<void> Pause(ClassifierConn& c, Duration d) {
  asio::steady_timer timer(c.stream().Executor());
  timer.expires_after(d);
  error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// One write bounded by `limit`; a write still pending then is cancelled.
asio::awaitable<error_code> WriteWithin(ClassifierConn& c, std::string_view data, Duration limit) {
  // Shared with the handler, which can still run after this coroutine has returned.
  auto fired = std::make_shared<bool>(false);
  asio::steady_timer timer(c.stream().Executor());
  timer.expires_after(limit);
  Stream* s = &c.stream();
  timer.async_wait([fired, s](const error_code& ec) {
    if (!ec) {
      *fired = true;
      s->Cancel();
    }
  });
  error_code ec = co_await c.Write(data);
  timer.cancel();
  // Cancelling makes the write fail with a cancellation code; the flag tells our own timeout from
  // other failures, which keep their code.
  if (ec && *fired) co_return asio::error::timed_out;
  co_return ec;
}

// Error texts as the connection log shows them.
std::string ErrText(const error_code& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (ec == asio::error::timed_out) return "i/o timeout";
  return ec.message();
}

// Both fields can be set: `bytes` keeps what came before the read failed, so the caller can still
// look for a banner or log the partial payload.
struct Payload {
  std::string bytes;
  error_code ec;
};

// readClientPayload: the client's next payload for an exchange.
asio::awaitable<Payload> ReadClientPayload(ClassifierConn& c, const std::string& pattern, int timeoutSecs,
                                           const RuleTimeouts& t) {
  // Limits outside 1 to 60 fall back to 15 units: 60 stays 60, but 61 gives 15. ApplyRules has
  // already turned values below 1 into 30.
  Duration limit = (timeoutSecs > 60 || timeoutSecs <= 0) ? 15 * Duration(t.timeout_unit)
                                                          : timeoutSecs * Duration(t.timeout_unit);
  Payload p;
  p.bytes = c.TakeBuffered();
  auto done = [&](const std::string& b) {
    // An SSH banner ends the wait whatever the pattern; otherwise the HTTP payload must be
    // complete before the pattern is tried.
    return Contains(b, "SSH-") || (IsHTTPComplete(b) && IsPatternMatch(b, pattern));
  };
  if (!p.bytes.empty() && done(p.bytes)) co_return p;
  // One deadline covers all the reads, so a client that trickles bytes doesn't renew its time.
  auto end = Clock::now() + limit;
  const bool any = pattern.empty() || pattern == "*";
  for (;;) {
    std::string got;
    error_code ec = co_await c.ReadUpTo(2048, Left(end), got);
    // Bytes are judged before the error, so a payload that arrives together with a close or
    // timeout still counts.
    if (!got.empty()) {
      p.bytes += got;
      if (done(p.bytes)) co_return p;
      // A non-HTTP payload for a pattern that takes anything is taken as it
      // arrives (with what came in the same read).
      if (any && !LooksLikeHTTP(p.bytes)) {
        co_await Pause(c, t.payload_settle);
        p.bytes += c.TakeBuffered();
        co_return p;
      }
    }
    if (ec) {
      p.ec = ec;
      co_return p;
    }
    // Past the cap the bytes go back with `ec` unset, and the caller treats them as a received
    // payload.
    if (p.bytes.size() > kMaxPayload) co_return p;
  }
}

// Both fields empty means success with nothing to replay; non-empty `bytes` contain "SSH-" and may
// also hold whatever preceded it.
struct Exchanged {
  std::string bytes;
  std::string error;  // empty on success
};

// processExtraExchanges: the rule's further read-then-reply steps.
asio::awaitable<Exchanged> ProcessExtraExchanges(ClassifierConn& c, const pipeline::Handler& rule,
                                                 const std::string& status, int timeoutSecs,
                                                 pipeline::ConnLog& log, const RuleTimeouts& t) {
  const std::string& ip = c.Host();
  int n = 0;
  for (const auto& ex : rule.ExtraExchanges) {
    ++n;
    Payload p = co_await ReadClientPayload(c, ex.WaitFor, timeoutSecs, t);
    // Tested before `p.ec`, because a banner means the client has moved on to SSH: the remaining
    // steps are skipped and the bytes are kept for replay.
    if (auto pos = p.bytes.find("SSH-"); pos != std::string::npos) {
      log.AddWithDetails("REQUEST", ip,
                         utils::Format("[Troca #%d] SSH banner na pos %zu → pulando trocas", n, pos), p.bytes);
      co_return Exchanged{p.bytes, ""};
    }
    if (p.ec) {
      if (!p.bytes.empty()) {
        log.AddWithDetails("REQUEST", ip,
                           utils::Format("[Troca #%d] parcial (%zu bytes): %s", n, p.bytes.size(),
                                         ExtractFirstLine(p.bytes).c_str()),
                           p.bytes);
      }
      co_return Exchanged{"", utils::Format("troca #%d: %s", n, ErrText(p.ec).c_str())};
    }
    log.AddWithDetails("REQUEST", ip, utils::Format("[Troca #%d] %s", n, ExtractFirstLine(p.bytes).c_str()),
                       p.bytes);
    c.DropTaken();  // this payload is never replayed
    // A step without a reply only consumes the client's payload.
    if (ex.Send.empty()) continue;
    std::string send = SubstituteStatus(ex.Send, status);
    log.AddWithDetails("RESPONSE", ip, utils::Format("[Troca #%d] %s", n, ExtractResponsePreview(send).c_str()),
                       PreviewPayloadMarkers(send));
    error_code ec;
    if (NeedsSplitSending(send)) {
      ec = co_await SendPayloadWithSplit(c, send, t);
    } else {
      const std::string expanded = ProcessPayloadMarkers(send);
      ec = co_await c.Write(expanded);
    }
    if (ec) co_return Exchanged{"", utils::Format("troca #%d: envio falhou: %s", n, ErrText(ec).c_str())};
  }
  co_return Exchanged{};
}

// waitForSSH: reads until the client's SSH banner shows up.
asio::awaitable<Exchanged> WaitForSSH(ClassifierConn& c, const RuleTimeouts& t) {
  auto end = Clock::now() + t.banner_hunt;
  std::string acc;
  for (;;) {
    if (Clock::now() >= end) {
      if (Contains(acc, "SSH-")) co_return Exchanged{acc, ""};
      co_return Exchanged{"", "timeout aguardando SSH banner"};
    }
    std::string got;
    error_code ec = co_await c.ReadUpTo(512, Left(end), got);
    acc += got;
    // The whole accumulation is searched, so a banner cut between reads ("SS", then "H-") is still
    // found.
    if (Contains(acc, "SSH-")) co_return Exchanged{acc, ""};
    if (ec) {
      // Only a close with nothing received gets this text; a close after some bytes is reported
      // below as a read error ending in "EOF".
      if (ec == asio::error::eof && acc.empty()) co_return Exchanged{"", "conexão fechada antes do SSH banner"};
      if (ec == asio::error::timed_out || Clock::now() >= end) {
        co_return Exchanged{"", "timeout aguardando SSH banner"};
      }
      co_return Exchanged{"", "erro lendo SSH banner: " + ErrText(ec)};
    }
    if (acc.size() > kMaxPayload) co_return Exchanged{"", "SSH banner não encontrado (buffer excedido)"};
    co_await Pause(c, t.banner_pause);
  }
}

// finishSSH: how the stream reaches the SSH server after the rule's script.
asio::awaitable<RuleOutcome> FinishSSH(ClassifierConn& c, const pipeline::Handler& rule, std::string exchanged,
                                       pipeline::ConnLog& log, const RuleTimeouts& t) {
  // The order matters: bytes already holding a banner must be replayed, not hunted for again.
  // Next, the three direct types skip the hunt even when WaitBanner is set.
  if (!exchanged.empty()) co_return RuleOutcome{false, std::move(exchanged)};
  if (rule.Type == "ssh" || rule.Type == "tcp" || rule.Type == "tls") co_return RuleOutcome{};
  if (rule.WaitBanner) {
    Exchanged hunt = co_await WaitForSSH(c, t);
    if (!hunt.error.empty()) {
      log.Add("ERROR", c.Host(), "SSH banner não encontrado: " + hunt.error);
      co_return RuleOutcome{true, ""};
    }
    co_return RuleOutcome{false, std::move(hunt.bytes)};
  }
  log.Add("INFO", c.Host(), "banner hunt desativado, direto ao SSH");
  co_return RuleOutcome{};
}

// `deps` is taken by value so the coroutine frame keeps it alive across suspensions; `c` and
// `header` are references and must outlive the call. An empty optional means no rule applied,
// which differs from a default outcome.
asio::awaitable<std::optional<RuleOutcome>> ApplyRules(std::shared_ptr<const RuleDeps> deps, ClassifierConn& c,
                                                       const std::string& header) {
  pipeline::Manager& rules = deps->rules();
  if (rules.IsEmpty()) co_return std::nullopt;
  pipeline::ConnLog& log = deps->log();
  std::optional<pipeline::Handler> rule = rules.Match(header);
  if (!rule) {
    log.Add("ERROR", c.Host(), "sem handler para esta conexão");
    co_return std::nullopt;
  }
  log.AddMatch(c.Host(), rule->Name, rule->Type);
  const std::string& status = deps->cfg->StatusLine;

  if (!rule->Response.empty()) {
    std::string resp = SubstituteStatus(rule->Response, status);
    log.AddWithDetails("RESPONSE", c.Host(), ExtractResponsePreview(resp), PreviewPayloadMarkers(resp));
    if (NeedsSplitSending(resp)) {
      error_code ec = co_await SendPayloadWithSplit(c, resp, deps->t);
      if (ec) {
        log.Add("ERROR", c.Host(), "falha ao enviar resposta: " + ErrText(ec));
        co_return RuleOutcome{true, ""};
      }
    } else {
      // Temporaries stay out of co_await expressions (g++ 12 may destroy
      // them twice).
      const std::string expanded = ProcessPayloadMarkers(resp);
      (void)co_await c.Write(expanded);  // a failure shows at the SSH server
    }
  }

  std::string exchanged;
  if (!rule->ExtraExchanges.empty()) {
    int secs = rule->Timeout < 1 ? 30 : rule->Timeout;
    Exchanged ex = co_await ProcessExtraExchanges(c, *rule, status, secs, log, deps->t);
    if (!ex.error.empty()) {
      log.Add("ERROR", c.Host(), "falha nas trocas extras: " + ex.error);
      co_return RuleOutcome{true, ""};
    }
    exchanged = std::move(ex.bytes);
  }
  co_return co_await FinishSSH(c, *rule, std::move(exchanged), log, deps->t);
}

}  // namespace

std::string SubstituteStatus(std::string_view text, const std::string& status) {
  static constexpr std::string_view kStatus = "{{status}}";
  std::string out;
  out.reserve(text.size() + status.size());
  size_t i = 0;
  while (i < text.size()) {
    // Near the end substr returns a shorter piece, which simply fails to match. "%%s" gives "%"
    // followed by the status.
    if (text.substr(i, kStatus.size()) == kStatus) {
      out += status;
      i += kStatus.size();
    } else if (text.substr(i, 2) == "%s") {
      out += status;
      i += 2;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string ExtractResponsePreview(std::string_view in) {
  std::string s(in);
  ReplaceAll(s, "\\r\\n", "\r\n");
  ReplaceAll(s, "[crlf]", "\r\n");
  ReplaceAll(s, "[CRLF]", "\r\n");
  ReplaceAll(s, "[lf]", "\n");
  ReplaceAll(s, "[cr]", "\r");
  ReplaceAll(s, "[split]", " | ");
  ReplaceAll(s, "[delay_split]", " | ");
  size_t end = s.find_first_of("\r\n");
  // A text that starts with a line break is kept whole, since cutting there would leave an empty
  // preview.
  std::string line = (end == std::string::npos || end == 0) ? s : s.substr(0, end);
  if (line.size() > 100) line = line.substr(0, 100) + "...";
  if (line.rfind("HTTP/", 0) == 0) {
    size_t sp1 = line.find(' ');
    if (sp1 != std::string::npos) {
      size_t sp2 = line.find(' ', sp1 + 1);
      if (sp2 != std::string::npos) {
        // "HTTP/1.1 200 OK" becomes "Enviando 200 - HTTP/1.1 200 OK"; without a reason phrase only
        // "Enviando 200" remains.
        return "Enviando " + line.substr(sp1 + 1, sp2 - sp1 - 1) + " - " + line;
      }
      return "Enviando " + line.substr(sp1 + 1);
    }
  }
  return "Enviando: " + line;
}

std::string PreviewPayloadMarkers(std::string s) {
  // The pair "\\r\\n" must precede its halves, or it would show as "[CR][LF]" instead of one
  // "[CRLF]".
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"[crlf]", "[CRLF]"}, {"[lf]", "[LF]"},   {"[cr]", "[CR]"}, {"[tab]", "[TAB]"},
      {"\\r\\n", "[CRLF]"}, {"\\n", "[LF]"},     {"\\r", "[CR]"}};
  for (const auto& [from, to] : kPairs) ReplaceAll(s, from, to);
  return s;
}

asio::awaitable<error_code> SendPayloadWithSplit(ClassifierConn& c, std::string_view text,
                                                 const RuleTimeouts& t) {
  // One "[delay_split]" anywhere sets the longer pause for every gap, including those made by
  // "[split]".
  Duration pause = Contains(text, "[delay_split]") ? Duration(t.delay_split_pause) : Duration(t.split_pause);
  // The explicit length is needed because the literal starts with a NUL, where the plain
  // constructor would stop.
  static const std::string kSep("\0SPLIT\0", 7);
  std::string s = ProcessPayloadMarkers(std::string(text));
  ReplaceAll(s, "[delay_split]", kSep);
  ReplaceAll(s, "[split]", kSep);
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t at = s.find(kSep, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + kSep.size();
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    // Empty parts are skipped with their pause: "a[split][split]b" writes "a", pauses once and
    // writes "b". A trailing marker still pauses after the last bytes.
    if (parts[i].empty()) continue;
    error_code ec = co_await WriteWithin(c, parts[i], t.split_write);
    if (ec) co_return ec;
    if (i + 1 < parts.size()) co_await Pause(c, pause);
  }
  co_return error_code{};
}

RuleHook NewPayloadRuleHook(RuleDeps deps) {
  // One immutable copy is shared by all calls of the hook, and each running coroutine holds its
  // own reference.
  auto shared = std::make_shared<const RuleDeps>(std::move(deps));
  return [shared](ClassifierConn& c, const std::string& header) { return ApplyRules(shared, c, header); };
}

ConnLogHook NewConnLogHook() {
  return [](const std::string& tag, const std::string& ip, const std::string& msg, const std::string& details) {
    // An entry without details goes through the plain Add.
    if (details.empty()) {
      pipeline::GetConnLog().Add(tag, ip, msg);
    } else {
      pipeline::GetConnLog().AddWithDetails(tag, ip, msg, details);
    }
  };
}

}  // namespace proxy
