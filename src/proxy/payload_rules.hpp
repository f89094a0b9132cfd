#pragma once
// The classifier's payload-rule path: when an operator's rule (.pipeline.json)
// matches the first header, its scripted reply, split sends, extra exchanges
// and banner hunt run here, and the outcome tells the classifier whether to
// close or what to replay to the SSH server. Also the connection-log hook.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/pipeline/connlog.hpp"
#include "internal/pipeline/rules.hpp"
#include "proxy/classifier.hpp"
#include "proxy/env.hpp"

namespace proxy {

// Time limits of the rule path; tests shorten them.
struct RuleTimeouts {
  std::chrono::milliseconds split_pause{200};
  std::chrono::milliseconds delay_split_pause{300};
  std::chrono::milliseconds split_write{5000};
  std::chrono::milliseconds banner_hunt{15000};
  std::chrono::milliseconds banner_pause{10};
  std::chrono::milliseconds payload_settle{50};
  // The unit of a rule's "timeout" (seconds in production).
  std::chrono::milliseconds timeout_unit{1000};
};

struct RuleDeps {
  std::shared_ptr<const config::Config> cfg;                            // StatusLine
  std::function<pipeline::Manager&()> rules = []() -> pipeline::Manager& { return pipeline::GetManager(); };
  std::function<pipeline::ConnLog&()> log = []() -> pipeline::ConnLog& { return pipeline::GetConnLog(); };
  RuleTimeouts t;
};

// The classifier's rule hook over the process-wide rules and connection log.
RuleHook NewPayloadRuleHook(RuleDeps deps);

// The classifier's connection-log hook into the process-wide connection log.
ConnLogHook NewConnLogHook();

// Replaces "{{status}}" and "%s" by the status line in one pass: the
// inserted text is never scanned again, and nothing else is interpreted.
std::string SubstituteStatus(std::string_view text, const std::string& status);

// The connection log's previews of a reply (no effect on the wire).
std::string ExtractResponsePreview(std::string_view s);
std::string PreviewPayloadMarkers(std::string s);

// Writes text in parts cut at "[split]" / "[delay_split]" (markers
// expanded), pausing between parts; each write is bounded.
asio::awaitable<error_code> SendPayloadWithSplit(ClassifierConn& c, std::string_view text,
                                                 const RuleTimeouts& t);

}  // namespace proxy
