#include "foundation/platform/QZPeerUser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace QZ {

namespace {

#ifdef __linux__
// Whether text (an end of a line of the kernel's table: the address as
// hexadecimal words of the address in memory order, ':', the port in
// hexadecimal) names address.
bool tcpTableEndIs(const char* text, const sockaddr_storage& address) {
  const bool v6 = address.ss_family == AF_INET6;
  const int words = v6 ? 4 : 1;
  std::uint32_t expected[4] = {};
  unsigned port;
  if (v6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(expected, &a.sin6_addr, sizeof(expected));
    port = ntohs(a.sin6_port);
  } else {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(expected, &a.sin_addr, sizeof(std::uint32_t));
    port = ntohs(a.sin_port);
  }
  if (std::strlen(text) < static_cast<std::size_t>(8 * words + 2)) return false;
  for (int w = 0; w < words; ++w) {
    char word[9] = {};
    std::memcpy(word, text + 8 * w, 8);
    if (static_cast<std::uint32_t>(std::strtoul(word, nullptr, 16)) != expected[w]) return false;
  }
  const char* colon = text + 8 * words;
  return *colon == ':' && std::strtoul(colon + 1, nullptr, 16) == port;
}

bool findInTcpTable(const char* table, const sockaddr_storage& local, const sockaddr_storage& remote,
                    TcpSocketEntry& entry) {
  std::FILE* file = std::fopen(table, "r");
  if (!file) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof(line), file)) {
    char localText[64], remoteText[64];
    unsigned state = 0;
    int uid = -1;
    unsigned long long inode = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line, " %*s %63s %63s %x %*s %*s %*s %d %*s %llu", localText, remoteText, &state, &uid,
                    &inode) != 5)
      continue;
    if (!tcpTableEndIs(localText, local) || !tcpTableEndIs(remoteText, remote)) continue;
    entry.inode = inode;
    entry.uid = uid;
    entry.state = static_cast<int>(state);
    found = true;
  }
  std::fclose(file);
  return found;
}

bool isV4MappedEnd(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 &&
         IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6&>(address).sin6_addr);
}

// The IPv4 end of an IPv4-mapped IPv6 end, and the other way round.
sockaddr_storage v4OfMappedEnd(const sockaddr_storage& address) {
  sockaddr_storage out{};
  const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
  auto& b = reinterpret_cast<sockaddr_in&>(out);
  b.sin_family = AF_INET;
  b.sin_port = a.sin6_port;
  std::memcpy(&b.sin_addr, &a.sin6_addr.s6_addr[12], 4);
  return out;
}

sockaddr_storage mappedOfV4End(const sockaddr_storage& address) {
  sockaddr_storage out{};
  const auto& a = reinterpret_cast<const sockaddr_in&>(address);
  auto& b = reinterpret_cast<sockaddr_in6&>(out);
  b.sin6_family = AF_INET6;
  b.sin6_port = a.sin_port;
  b.sin6_addr.s6_addr[10] = 0xFF;
  b.sin6_addr.s6_addr[11] = 0xFF;
  std::memcpy(&b.sin6_addr.s6_addr[12], &a.sin_addr, 4);
  return out;
}
#endif

}  // namespace

bool findTcpSocket(const sockaddr_storage& local, const sockaddr_storage& remote, TcpSocketEntry& entry) {
#ifdef __linux__
  entry = TcpSocketEntry();
  if (local.ss_family != remote.ss_family) return false;
  if (local.ss_family == AF_INET)
    // An IPv6 socket that reached an IPv4 end lists both ends IPv4-mapped.
    return findInTcpTable("/proc/net/tcp", local, remote, entry) ||
           findInTcpTable("/proc/net/tcp6", mappedOfV4End(local), mappedOfV4End(remote), entry);
  if (local.ss_family != AF_INET6) return false;
  if (findInTcpTable("/proc/net/tcp6", local, remote, entry)) return true;
  return isV4MappedEnd(local) && isV4MappedEnd(remote) &&
         findInTcpTable("/proc/net/tcp", v4OfMappedEnd(local), v4OfMappedEnd(remote), entry);
#else
  (void)local;
  (void)remote;
  entry = TcpSocketEntry();
  return false;
#endif
}

LocalPeer::LocalPeer(int socket) {
  if (socket < 0) return;
  socklen_t ownSize = sizeof(own_);
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&own_), &ownSize) != 0) return;
#ifdef __linux__
  if (own_.ss_family == AF_UNIX) {
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 &&
        credentials.uid != static_cast<uid_t>(-1))
      uid_ = static_cast<int>(credentials.uid);
    return;
  }
#endif
  socklen_t peerSize = sizeof(peer_);
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer_), &peerSize) != 0) return;
  tcp_ = (own_.ss_family == AF_INET || own_.ss_family == AF_INET6) && own_.ss_family == peer_.ss_family;
}

int LocalPeer::Uid() const {
  if (!tcp_) return uid_;
  // The peer's socket lists the two ends the other way round.  An orphaned
  // socket (its process closed it) or one in time-wait has no inode: its
  // owner is not a process any more.
  TcpSocketEntry entry;
  if (!findTcpSocket(peer_, own_, entry) || entry.inode == 0) return -1;
  return entry.uid;
}

int getLocalPeerUid(int socket) { return LocalPeer(socket).Uid(); }

}  // namespace QZ
