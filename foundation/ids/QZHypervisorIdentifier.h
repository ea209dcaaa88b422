// Names one hypervisor of a grid: host, port and node uid.  Identity and
// order rest on port and host only.  JSON form for control messages, binary
// form for store messages and save files.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/QZResult.h"
#include "foundation/ids/QZNodeUid.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class BinaryReader;
class BinaryWriter;

// A plain value: copies share the uid.
class HypervisorIdentifier {
public:
    HypervisorIdentifier() : uid_(nullptr) {}
    HypervisorIdentifier(std::string hostname, unsigned port, NodeUid uid);
    // JSON form: "hostname", "port", "uuid" (absent or empty: null uid).
    explicit HypervisorIdentifier(const JSON::JIStream& json);

    const std::string& GetHostname() const { return hostname_; }
    unsigned GetPort() const { return port_; }
    const NodeUid& GetUid() const { return uid_; }

    // Port first, then host bytes (the shorter host first on a tie).
    int Compare(const HypervisorIdentifier& other) const;
    friend bool operator<(const HypervisorIdentifier& a, const HypervisorIdentifier& b) { return a.Compare(b) < 0; }
    friend bool operator==(const HypervisorIdentifier& a, const HypervisorIdentifier& b) {
        return a.port_ == b.port_ && a.hostname_ == b.hostname_;
    }
    friend bool operator!=(const HypervisorIdentifier& a, const HypervisorIdentifier& b) { return !(a == b); }

    // Binary form: uint32 port, uint32 host length, host bytes; the uid is
    // neither written nor read.
    HRESULT Write(BinaryWriter& out) const;
    // The port is taken as soon as it is read; the host only when the whole
    // form is there.  E_FAIL on a short input.
    HRESULT Read(BinaryReader& in);

    void Serialize(JSON::JOStream& out) const;
    // "host:port".
    std::string Stringify() const;
    // A host name or numeric address and a port of 1 to 65535: what may
    // reach a connect call or a command line when it came from a peer.
    bool IsValid() const;

private:
    std::string hostname_;
    std::uint32_t port_ = 0;
    NodeUid uid_;
};

}  // namespace QZ
