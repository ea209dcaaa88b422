// Arbitrary store messages to a master store node's handlers, as slaves,
// other masters and outside clients could send them.  The input is a
// sequence of messages, each a u16 length and its bytes; the first byte
// picks the master's state (a declared peer master, outside writers
// allowed) and whether the messages are also read as a slave reads answers
// and handled as the master's events by a slave node.
// No crash, no read past a message, no unbounded allocation.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "runtime/channels/QZChannel.h"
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

    QZ::Channel channel;
    master->OnBinary(QZ::StoreMessage::slaveConnect(), channel);
    master->OnBinary(QZ::StoreMessage::putFromWeb(1, QZ::Binary("seed", 4, nullptr)), channel);
    if (selector & 2) {
        master->OnBinary(peerMessage(QZ::StoreOp::MasterConnect, false), channel);
        if (selector & 4) master->OnBinary(peerMessage(QZ::StoreOp::DeclareMasters, true), channel);
    }

    std::size_t at = 1;
    for (int messages = 0; at + 2 <= size && messages < 64; ++messages) {
        std::size_t length = data[at] | (std::size_t(data[at + 1]) << 8);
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
        master->OnBinary(message, channel);
        at += length;
    }
    store->Stop();
    store->Release();
    // Released without Stop: a connected slave would wait for its master.
    slaveStore->Release();
    return 0;
}
