/*
 * Converts a hypervisor's host, port and uid to and from JSON and binary, and orders and checks
 * them. The JSON form carries the uid; the binary form holds port, then host, so Read must follow
 * the order of Write and leaves uid_ as it was.
 */
#include "foundation/ids/QZHypervisorIdentifier.h"

#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "foundation/json/QZJIStream.h"
#include "foundation/json/QZJOStream.h"
#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZPlatform.h"

namespace QZ {

HypervisorIdentifier::HypervisorIdentifier(std::string hostname, unsigned port, NodeUid uid)
    : hostname_(std::move(hostname)), port_(port), uid_(std::move(uid)) {
    initSimulation();
}

HypervisorIdentifier::HypervisorIdentifier(const JSON::JIStream& json)
    : hostname_(json.ReadStringView("hostname").ToString()), port_(json.ReadUint32("port")), uid_(nullptr) {
    StringView uuid = json.ReadStringView("uuid");
    // A uuid that is not 25 bytes long becomes Cuid::undefined, which is neither null nor equal to
    // a null uid.
    if (uuid.Size()) uid_ = NodeUid(Cuid(uuid));
}

// Ports compare as numbers, so b:80 sorts before a:443.
int HypervisorIdentifier::Compare(const HypervisorIdentifier& other) const {
    if (port_ != other.port_) return port_ < other.port_ ? -1 : 1;
    // std::string compares as unsigned bytes, the shorter first on a tie.
    return hostname_.compare(other.hostname_);
}

HRESULT HypervisorIdentifier::Write(BinaryWriter& out) const {
    if (!out.WriteUint32(port_)) return E_FAIL;
    if (FAILED(out.WriteString(StringView(hostname_)))) return E_OUTOFMEMORY;
    return S_OK;
}

HRESULT HypervisorIdentifier::Read(BinaryReader& in) {
    if (FAILED(in.ReadUint32(port_))) return E_FAIL;
    std::uint32_t n = 0;
    if (FAILED(in.ReadUint32(n))) return E_FAIL;
    if (n == 0) {
        hostname_.clear();
        return S_OK;
    }
    const void* p = in.ReadBuffer(n);
    if (!p) return E_FAIL;
    hostname_.assign(static_cast<const char*>(p), n);
    return S_OK;
}

void HypervisorIdentifier::Serialize(JSON::JOStream& out) const {
    out.Add("hostname", StringView(hostname_));
    out.Add("port", port_);
    // A null uid goes out as the undefined node uid text; read back, it is no longer null but
    // still compares equal to null.
    out.Add("uuid", uid_.GetStringView());
}

std::string HypervisorIdentifier::Stringify() const { return hostname_ + ":" + std::to_string(port_); }

bool HypervisorIdentifier::IsValid() const { return port_ >= 1 && port_ <= 65535 && isValidHostName(hostname_); }

}  // namespace QZ
