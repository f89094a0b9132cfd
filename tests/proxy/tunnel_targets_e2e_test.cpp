// A customer's tunnel never reaches the server's own services: direct-tcpip
// channels to loopback, link-local and unspecified addresses are refused
// like a failed dial, unless LUMO_TUNNEL_LOCAL_TARGETS opens them; the UDP
// gateway's ports still go to the gateway.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "proxy/tunnel_helpers.hpp"

namespace tunneltest {
namespace {

using namespace std::chrono_literals;

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class TunnelTargets : public TunnelTest {};

TEST_F(TunnelTargets, OnlyOpenedLocalTargetsAndTheGatewayAreReached) {
  Target gateway("echo");
  Target opened("echo");
  Target closed("echo");
  ServerOptions opts;
  opts.env["LUMO_TUNNEL_LOCAL_TARGETS"] = "127.0.0.1:" + std::to_string(opened.Port());
  Server s(*db_, key_, gateway.Port(), 0, opts);
  CreateUser(*db_, "tess", "pw-tess", 10);

  const std::string panel = std::to_string(s.panel_port);
  const std::string closed_port = std::to_string(closed.Port());
  struct Case {
    std::string target;  // what the client asks for
    bool reached;        // the echo answers
    std::string logged;  // the refusal's target in the log ("" when reached)
  } cases[] = {
      {"127.0.0.1:" + panel, false, "127.0.0.1:" + panel},
      {"127.0.0.1:" + closed_port, false, "127.0.0.1:" + closed_port},
      {"localhost:" + closed_port, false, "localhost:" + closed_port},
      {"127.9.9.9:" + closed_port, false, "127.9.9.9:" + closed_port},
      {"[::1]:" + panel, false, "::1:" + panel},
      {"169.254.169.254:80", false, "169.254.169.254:80"},
      {"0.0.0.0:" + closed_port, false, "0.0.0.0:" + closed_port},
      {"127.0.0.1:" + std::to_string(gateway.Port()), true, ""},
      {"127.0.0.1:" + std::to_string(opened.Port()), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto ssh = StartSsh(s, "tess", "pw-tess", c.target);
    ssh->WriteStdin("hello\n");
    if (c.reached) {
      EXPECT_TRUE(ssh->WaitForStdout("hello\n", 2min)) << ssh->Stderr() << s.proc->Stderr();
      ssh->CloseStdin();
      ASSERT_TRUE(ssh->Wait(2min));
      continue;
    }
    ssh->CloseStdin();
    auto st = ssh->Wait(2min);
    ASSERT_TRUE(st);
    EXPECT_NE(*st, 0);
    EXPECT_EQ(ssh->Stdout(), "");
    EXPECT_NE(ssh->Stderr().find("forwarding failed"), std::string::npos) << ssh->Stderr();
    EXPECT_TRUE(s.proc->WaitForStderr("[SSH] Destino local recusado usuario=tess destino=\"" + c.logged + "\"", 2min))
        << s.proc->Stderr();
  }
  EXPECT_EQ(closed.LastReceived(), 0u);
}

TEST_F(TunnelTargets, RefusalIsLoggedOncePerSessionAndTarget) {
  Server s(*db_, key_, 0, 0, {.env = {{"LUMO_TUNNEL_LOCAL_TARGETS", ""}}});
  CreateUser(*db_, "uma", "pw-uma", 3);
  Target echo("echo");
  const int local = testsupport::FreePort();
  const std::string target = "127.0.0.1:" + std::to_string(echo.Port());
  // One session, a local forward to the closed target, used three times.
  auto ssh = StartSshArgs(s, "uma", "pw-uma",
                          {"-N", "-o", "ExitOnForwardFailure=yes", "-L",
                           "127.0.0.1:" + std::to_string(local) + ":" + target});
  ASSERT_TRUE(testsupport::WaitForPort(local, 2min)) << ssh->Stderr();
  // nc ends when ssh closes its side, which it does once the server has
  // refused that connection's channel.
  for (int i = 0; i < 3; ++i) {
    testsupport::Subprocess nc({"nc", "-N", "127.0.0.1", std::to_string(local)}, {}, "", true);
    nc.WriteStdin("x\n");
    nc.CloseStdin();
    ASSERT_TRUE(nc.Wait(2min));
    EXPECT_EQ(nc.Stdout(), "");
  }
  const std::string line = "[SSH] Destino local recusado usuario=uma destino=\"" + target + "\"";
  ASSERT_TRUE(s.proc->WaitForStderr(line, 2min)) << s.proc->Stderr();
  EXPECT_EQ(CountOf(s.proc->Stderr(), line), 1) << s.proc->Stderr();
  EXPECT_TRUE(ssh->Running()) << ssh->Stderr();
  EXPECT_EQ(echo.LastReceived(), 0u);
}

}  // namespace
}  // namespace tunneltest
