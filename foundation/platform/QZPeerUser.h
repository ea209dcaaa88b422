// The user of the process at the other end of a connection between two
// processes of this host: read from the kernel (the credentials of a Unix
// socket's peer, the owner of a TCP socket in the kernel's socket tables).
// Linux; elsewhere the user is never known.  No state between calls.
#pragma once

#include <sys/socket.h>

namespace QZ {

// The kernel's record of one TCP socket of this host (its network namespace).
struct TcpSocketEntry {
  unsigned long long inode = 0;  // 0: no process holds the socket any more
  int uid = -1;                  // the user that made the socket
  int state = 0;                 // the kernel's TCP state (1 established)
};

// The socket whose own end is local and whose other end is remote, looked up
// in /proc/net/tcp and /proc/net/tcp6 (IPv4-mapped IPv6 ends are also looked
// for as IPv4 ends).  False when the tables hold no such socket.
bool findTcpSocket(const sockaddr_storage& local, const sockaddr_storage& remote, TcpSocketEntry& entry);

// The other end of one connected socket of this process.  Made from the
// descriptor (which it does not keep), it can be asked later, on any thread,
// after the descriptor is gone.
class LocalPeer {
 public:
  LocalPeer() = default;
  explicit LocalPeer(int socket);

  // The user id of the process holding the other end: for a Unix socket the
  // peer's credentials at connection time; for TCP the owner of the peer's
  // socket while a process still holds it open.  -1 when unknown (another
  // host, a closed or orphaned peer socket, no such socket).  A TCP answer
  // reads the kernel's tables: callers keep it rather than ask again.
  int Uid() const;

 private:
  sockaddr_storage own_{}, peer_{};
  bool tcp_ = false;
  int uid_ = -1;  // a Unix socket's peer
};

// LocalPeer(socket).Uid().
int getLocalPeerUid(int socket);

}  // namespace QZ
