#include "server/net/peer_address.hpp"

#include <QAbstractSocket>

namespace wurlix::server {

QHostAddress unmapped(const QHostAddress& address) {
  bool v4 = false;
  const quint32 ip = address.toIPv4Address(&v4);
  return v4 ? QHostAddress(ip) : address;
}

std::string counted_address(const QHostAddress& address, int ipv6_prefix) {
  const QHostAddress plain = unmapped(address);
  if (plain.protocol() != QAbstractSocket::IPv6Protocol || ipv6_prefix >= 128) return plain.toString().toStdString();
  Q_IPV6ADDR bytes = plain.toIPv6Address();
  for (int bit = ipv6_prefix; bit < 128; ++bit) bytes.c[bit / 8] &= static_cast<quint8>(~(0x80u >> (bit % 8)));
  // Without the scope: fe80::1%eth0 and fe80::1%eth1 are one link-local home too.
  return QHostAddress(bytes).toString().toStdString() + "/" + std::to_string(ipv6_prefix);
}

}  // namespace wurlix::server
