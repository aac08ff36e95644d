#pragma once

#include <string>

#include <QHostAddress>

namespace wurlix::server {

// IPv4 also when it came as an IPv4-mapped IPv6 address (a dual-stack
// socket, such as the one systemd passes for ListenStream=55555).
QHostAddress unmapped(const QHostAddress& address);

// What a peer counts as for everything counted per address (connections,
// the rate of new ones, tables opened, refusal summaries) and for taking a
// seat back: an IPv4 address itself, an IPv6 address by its first
// `ipv6_prefix` bits ("2001:db8:1:2::/64"), since a home or a server gets a
// whole /64 and a laptop's privacy address changes within it.
std::string counted_address(const QHostAddress& address, int ipv6_prefix);

}  // namespace wurlix::server
