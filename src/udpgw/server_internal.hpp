#pragma once
// Internals of the portable server, shared by server.cpp (listener, accept
// loop, lifetime) and server_client.cpp (clients and flows). Everything below
// except the fields under State::mu is touched only by the server's I/O thread.
#include <boost/asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "udpgw/server.hpp"

namespace udpgw {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using SteadyClock = std::chrono::steady_clock;

inline constexpr const char* kPortableTag = "[udpgw]";

class ServerClient;

// One UDP flow: a connected UDP socket for one conid of one client.
class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  ServerConn(ServerClient* client, uint16_t conid, UDPAddr dest, UDPAddr orig, udp::socket sock);

  // Waits until the socket is readable, then forwards what arrived.
  void WaitReadable();
  // Sends one datagram; a failure is logged.
  void Write(std::span<const uint8_t> payload);
  // Marks the flow closed and closes its socket. Idempotent.
  void Close();

  uint16_t conid() const { return conid_; }
  const UDPAddr& orig() const { return orig_; }
  bool closed() const { return closed_; }

 private:
  void OnReadable(const boost::system::error_code& ec);

  ServerClient* client_;  // valid while !closed_: a client closes its flows before it goes
  uint16_t conid_;
  UDPAddr dest_;  // the target the socket is connected to
  UDPAddr orig_;  // the address the client asked for
  udp::socket sock_;
  bool closed_ = false;
};

// One accepted TCP connection carrying frames.
class ServerClient : public std::enable_shared_from_this<ServerClient> {
 public:
  ServerClient(Server::State* server, tcp::socket sock, std::string remote);

  void Start();
  // Queues one answer frame for the client (dropped when it cannot be framed).
  void SendFrame(uint16_t conid, const UDPAddr& orig, std::span<const uint8_t> data);
  // Whether answers are waiting beyond the queue limit: flows then pause.
  bool Congested() const;
  // A paused flow resumes reading once the queue has drained.
  void Park(std::shared_ptr<ServerConn> conn);
  // Closes the connection and every flow; removes the client from the server.
  void End();

  Server::State* server() const { return server_; }
  const std::string& remote() const { return remote_; }

 private:
  using FlowList = std::list<std::shared_ptr<ServerConn>>;

  void Read();
  void OnRead(const boost::system::error_code& ec, size_t n);
  void ProcessFrames();
  void HandlePacket(std::span<const uint8_t> body);
  void RemoveFlow(FlowList::iterator it);
  std::shared_ptr<ServerConn> CreateFlow(uint16_t conid, const UDPAddr& target, const UDPAddr& orig);
  size_t QueuedBytes() const;
  void StartWrite();
  void OnWrite(const boost::system::error_code& ec);
  void RenewDeadline();
  void ArmTimer();
  void OnTimer(const boost::system::error_code& ec);
  void LogReadFailure(const std::string& cause);

  Server::State* server_;
  tcp::socket sock_;
  std::string remote_;
  asio::steady_timer timer_;
  SteadyClock::time_point deadline_;
  bool closed_ = false;

  // The unread part of the stream is rbuf_[rstart_, rend_).
  std::vector<uint8_t> rbuf_;
  size_t rstart_ = 0;
  size_t rend_ = 0;
  size_t want_ = 0;  // size of the incomplete frame at rstart_, once known

  // Flows: the list is in least-recently-used order (front first); the map
  // finds a conid's entry in it.
  FlowList lru_;
  std::unordered_map<uint16_t, FlowList::iterator> flows_;

  // Answer frames: `writing_` is being written to the socket while new ones
  // are appended to `pending_`; the two swap when a write completes.
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> writing_;
  bool write_busy_ = false;
  std::vector<std::shared_ptr<ServerConn>> parked_;
};

struct Server::State {
  explicit State(ServerConfig c);

  ServerConfig cfg;
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  std::mutex mu;  // guards the four fields below
  std::condition_variable cv;
  bool stop = false;
  bool serving = false;
  bool accept_ended = false;
  std::optional<tcp::acceptor> acceptor;

  // I/O thread only.
  std::unordered_set<std::shared_ptr<ServerClient>> clients;
  int64_t numClients = 0;
  std::vector<uint8_t> recv_buf;  // one datagram at a time, for every flow

  void Accept();
  void OnAccept(tcp::socket sock);
  void EndAccept();
  void RemoveClient(const std::shared_ptr<ServerClient>& client);
  void Shutdown();
};

// "1.2.3.4:5" / "[::1]:5" for an endpoint (IPv4-mapped shown as IPv4).
template <class Endpoint>
std::string EndpointText(const Endpoint& ep) {
  auto addr = UDPAddr::FromSockaddr(ep.data(), static_cast<socklen_t>(ep.size()));
  return addr ? addr->String() : std::string("?");
}

udp::endpoint ToEndpoint(const UDPAddr& addr);

}  // namespace udpgw
