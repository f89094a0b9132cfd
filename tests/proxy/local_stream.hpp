#pragma once
// A proxy::Stream over one end of a socketpair, for in-process tests of the
// classifier and the payload rules.
#include <boost/asio.hpp>

#include "proxy/stream.hpp"

namespace proxy::test_streams {

using local = boost::asio::local::stream_protocol;

// A Stream over one end of a socketpair.
class LocalStream final : public Stream {
 public:
  explicit LocalStream(local::socket s) : s_(std::move(s)) {}
  boost::asio::any_io_executor Executor() override { return s_.get_executor(); }
  boost::asio::awaitable<IoResult> ReadSome(boost::asio::mutable_buffer b) override {
    IoResult r;
    r.n = co_await s_.async_read_some(b, boost::asio::redirect_error(boost::asio::use_awaitable, r.ec));
    co_return r;
  }
  boost::asio::awaitable<IoResult> WriteAll(boost::asio::const_buffer b) override {
    IoResult r;
    r.n = co_await boost::asio::async_write(s_, b, boost::asio::redirect_error(boost::asio::use_awaitable, r.ec));
    co_return r;
  }
  void ShutdownWrite() override {
    boost::system::error_code ec;
    s_.shutdown(local::socket::shutdown_send, ec);
  }
  void Cancel() override {
    boost::system::error_code ec;
    s_.cancel(ec);
  }
  void Close() override {
    boost::system::error_code ec;
    s_.close(ec);
  }

 private:
  local::socket s_;
};

}  // namespace proxy::test_streams
