#pragma once
// The SSH host key, loaded once per process into one shared ssh_bind. After
// a failure every SSH connection until the next start is refused.
#include <libssh/server.h>

#include <mutex>
#include <string>

namespace proxy {

struct HostKey {
  ssh_bind bind = nullptr;  // never freed: lives as long as the process
  std::string error;        // non-empty when loading failed
  std::mutex accept_mu;     // ssh_bind_accept_fd is serialised
};

// Loads on first call: SSH_HOST_KEY_PATH, else EtcPath("ssh_host_key").
HostKey& GenerateHostKey();

}  // namespace proxy
