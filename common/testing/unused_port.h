#pragma once

// A loopback TCP port that nobody listens on, for tests that hand a program a port of its own:
// the system picks a free one for a socket that is then closed again.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>

namespace quarvel::common::testing {

inline std::uint16_t unused_port() {
  namespace net = boost::asio;
  net::io_context ioc;
  net::ip::tcp::acceptor acceptor(ioc);
  const net::ip::tcp::endpoint any_port(net::ip::address_v4::loopback(), 0);
  acceptor.open(any_port.protocol());
  acceptor.bind(any_port);
  return acceptor.local_endpoint().port();
}

}  // namespace quarvel::common::testing
