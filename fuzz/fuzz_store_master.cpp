// Arbitrary store messages to a master store node's handlers, as slaves,
// other masters and outside clients could send them.  The input is a
// sequence of messages, each a u16 length and its bytes; the first byte
// picks the master's state (a declared peer master, outside writers
// allowed) and whether the messages are also read as a slave reads answers
// and handled as the master's events by a slave node.  Messages come from a
// registered slave's link (sharing memory) or, as the high bit of their
// length's second byte says, from a peer that is neither slave nor master
// of the store (no shared memory); such a peer also sends, first, the codes
// it must not act with: a slave disconnection (2) naming any index, the
// masters' greeting (3), a declaration (4) whose history clock the input
// picks (the ends of time among them) and key creations (29).
// No crash, no read past a message, no unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "runtime/channels/QZChannel.h"
#include "runtime/channels/QZClient.h"
#include "runtime/transport/QZIPC.h"
#include "runtime/transport/QZLocalIPC.h"
#include "runtime/context/QZContextImpl.h"
#include "runtime/node/QZChannelInfos.h"
#include "runtime/node/QZNodeImpl.h"
#include "store/engine/QZStoreImpl.h"
#include "foundation/binary/QZBinaryReader.h"
#include "store/nodes/QZStoreNodeMaster.h"
#include "store/nodes/QZStoreSlaveNode.h"
#include "store/protocol/QZStoreMessages.h"
#include "store/protocol/QZStoreProtocol.h"

namespace {

QZ::Binary copyOf(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return QZ::Binary();
    char* p = QZ::allocateArrayChar(size);
    std::memcpy(p, data, size);
    return QZ::Binary(p, size, QZ::deallocateArrayChar);
}

QZ::Binary peerMessage(std::uint8_t code, bool declaration) {
    QZ::BinaryWriter w;
    const QZ::HypervisorIdentifier peer("peer.example", 2, QZ::NodeUid());
    w.WriteUint8(code);
    w.WriteUint32(1);
    w.WriteUint32(0);
    peer.Write(w);
    if (declaration) {
        w.WriteUint64(QZ::TimestampValue::kInvalidTime);
        w.WriteUint32(0);
        peer.Write(w);
    }
    return w.CreateBinary(true);
}

// A peer's link that writes nowhere and maps no memory of this process.
struct Nowhere : QZ::IPC {
    bool Send(QZ::Output&) override { return true; }
};

std::uint64_t u64At(const std::uint8_t* data, std::size_t size, std::size_t at) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8 && at + i < size; ++i) v |= std::uint64_t(data[at + i]) << (8 * i);
    return v;
}

// The messages of a peer that is not a master, from the input's first bytes.
std::vector<QZ::Binary> foreignMessages(const std::uint8_t* data, std::size_t size) {
    std::vector<QZ::Binary> out;
    const QZ::HypervisorIdentifier peer("peer.example", 2, QZ::NodeUid());
    out.push_back(QZ::StoreMessage::release(QZ::StoreOp::SlaveDisconnect, static_cast<std::uint32_t>(u64At(data, size, 1))));
    out.push_back(peerMessage(QZ::StoreOp::MasterConnect, false));
    // History clocks: from the input, and the last times a clock can hold.
    const std::uint64_t ends[] = {u64At(data, size, 9), QZ::TimestampValue::kInvalidTime - 1,
                                  QZ::TimestampValue::kInvalidTime};
    for (std::uint64_t end : ends) {
        QZ::BinaryWriter w;
        w.WriteUint8(QZ::StoreOp::DeclareMasters);
        w.WriteUint32(1);
        w.WriteUint32(static_cast<std::uint32_t>(u64At(data, size, 17)));
        peer.Write(w);
        w.WriteUint64(u64At(data, size, 21));  // eldest needed
        w.WriteUint32(0);
        peer.Write(w);
        w.WriteUint64(QZ::TimestampValue::kInvalidTime);  // persistent version: none
        w.WriteUint32(0);
        w.WriteUint64(end & 0xFF ? 1 : end);
        w.WriteUint64(end);
        out.push_back(w.CreateBinary(true));
    }
    const std::string name(reinterpret_cast<const char*>(data), size < 6 ? size : 6);
    // Counts past every bound when the input asks, else small ones that are made.
    const std::uint64_t count = u64At(data, size, 29);
    out.push_back(QZ::StoreMessage::createKeys(data[0] & 64 ? count : count & 0xFFF, name.c_str()));
    out.push_back(QZ::StoreMessage::createKeys(u64At(data, size, 37), nullptr));
    return out;
}

// The bytes as every answer a slave reads after the code byte, and as an
// event of its master (the code byte included).
void readAsSlave(const QZ::Binary& message, QZ::StoreImpl& store, QZ::StoreSlaveNode& slave) {
    std::int32_t rc = 0;
    QZ::StorePointer* cell = nullptr;
    QZ::StoreSlaveNode::ReadGetAnswer(message, store, rc, cell);
    if (cell) cell->Release();
    {
        QZ::BinaryReader reader(message);
        QZ::TimestampValue t;
        std::vector<QZ::Key> changed;
        if (SUCCEEDED(QZ::StoreSlaveNode::ReadRcAndTimestamp(reader, rc, t)))
            QZ::StoreSlaveNode::ReadChangedKeys(reader, changed);
    }
    {
        QZ::BinaryReader reader(message);
        std::vector<QZ::TimestampValue> values;
        QZ::StoreSlaveNode::ReadTimestampValues(reader, values);
    }
    QZ::Channel channel;
    slave.OnBinary(message, channel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static QZ::NoHypervisorContextImpl context;
    const std::uint8_t selector = data[0];

    // A store without context: values on the heap, no shared memory.
    auto* store = new QZ::StoreImpl(nullptr, "fuzz", true, 1);
    auto* impl = new QZ::NodeImpl("qz.store.fuzz");
    auto* master = new QZ::StoreNodeMaster(context, *impl, *store, "fuzz");
    store->AttachNode(master, nullptr);
    if (selector & 1) master->SetWebAuthorization([](const QZ::ChannelInfos&) { return true; });

    // A slave node that is never started: its event handler and answer
    // readers are driven directly.
    auto* slaveStore = new QZ::StoreImpl(nullptr, "fuzz", false, 2);
    auto* slave = new QZ::StoreSlaveNode(*new QZ::NodeImpl("qz.distant.store.fuzz"), *slaveStore, "fuzz", 2);
    slaveStore->AttachNode(slave, slave, nullptr);

    // The slave's link, which shares memory, and a foreign peer's, which
    // does not; neither belongs to the store's pool of masters.
    QZ::Channel channel(new QZ::ChannelImpl(QZ::Client(QZ::ClientId::From(0, 1), new QZ::LocalIPC()), 0, nullptr, nullptr));
    QZ::Channel foreign(new QZ::ChannelImpl(QZ::Client(QZ::ClientId::From(0, 2), new Nowhere()), 0, nullptr, nullptr));
    master->OnBinary(QZ::StoreMessage::slaveConnect(), channel);
    master->OnBinary(QZ::StoreMessage::putFromWeb(1, QZ::Binary("seed", 4, nullptr)), channel);
    if (selector & 2) {
        master->OnBinary(peerMessage(QZ::StoreOp::MasterConnect, false), channel);
        if (selector & 4) master->OnBinary(peerMessage(QZ::StoreOp::DeclareMasters, true), channel);
    }
    if (selector & 32)
        for (const QZ::Binary& message : foreignMessages(data, size)) master->OnBinary(message, foreign);

    std::size_t at = 1;
    for (int messages = 0; at + 2 <= size && messages < 64; ++messages) {
        const bool fromForeign = data[at + 1] & 0x80;
        std::size_t length = data[at] | (std::size_t(data[at + 1] & 0x7F) << 8);
        at += 2;
        if (length > size - at) length = size - at;
        const QZ::Binary message = copyOf(data + at, length);
        if (selector & 8) {
            // The same bytes as answers a slave reads.
            QZ::StoreMessage::ResultAnswer result;
            QZ::StoreMessage::readResult(message, selector & 16, result);
            QZ::TimestampValue t;
            QZ::StoreMessage::readTimestamp(message, t);
            std::int32_t rc = 0;
            QZ::StorePointer* cell = nullptr;
            QZ::StoreMessage::readGet(message, *store, rc, cell);
            if (cell) cell->Release();
            std::uint64_t last = 0;
            QZ::StoreMessage::readCreateKeys(message, last);
            readAsSlave(message, *slaveStore, *slave);
        }
        master->OnBinary(message, fromForeign ? foreign : channel);
        at += length;
    }
    store->Stop();
    store->Release();
    // Released without Stop: a connected slave would wait for its master.
    slaveStore->Release();
    return 0;
}
