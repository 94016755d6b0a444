// Which addresses the relay may connect to: public unicast only. One function, so that it can
// later share one classifier with the other guards of user-chosen destinations.
// Package-internal.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace murlow::ircrelay {

// False for every special-purpose range (private, loopback, link-local, shared, documentation,
// benchmarking, reserved); an IPv4-mapped IPv6 address is judged as its IPv4 address.
bool publicIP(const boost::asio::ip::address& address);

}  // namespace murlow::ircrelay
