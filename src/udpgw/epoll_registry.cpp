/*
 * Starts a run for the epoll modes and, if listening fails, ends it so that CloseAndWait cannot
 * wait forever.
 */
#include "udpgw/epoll_registry.hpp"

#include "udpgw/linux_socket.hpp"

namespace udpgw {

bool BeginServing(serveLifecycle& life) {
  if (!life.Begin()) return false;
  RaiseFdLimit();
  return true;
}

utils::Result<Fd> ListenOrEnd(serveLifecycle& life, const std::string& addr) {
  auto l = createTCPListener(addr, false);
  if (!l) {
    life.End();
    return l.error();
  }
  return std::move(l->fd);
}

}  // namespace udpgw
