// Loads arbitrary bytes as a store save file, into a store without a node
// and into one that knows masters and registers those a file names; then
// writes the history back.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "store/engine/QZStore.h"
#include "store/engine/QZStoreImpl.h"

namespace {

HRESULT registerMasters(QZ::StoreImpl& store, QZ::BinaryReader& reader) {
    std::uint32_t n = 0;
    if (FAILED(reader.ReadUint32(n))) return E_FAIL;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t index = 0;
        QZ::HypervisorIdentifier id;
        if (FAILED(reader.ReadUint32(index)) || FAILED(id.Read(reader))) return E_FAIL;
        store.AddMasterIdentifier(id);
    }
    return S_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    char* copy = QZ::allocateArrayChar(size);
    std::memcpy(copy, data, size);
    const QZ::Binary input(copy, size, QZ::deallocateArrayChar);

    QZ::Store plain, master;
    QZ::StoreImpl& masterImpl = *QZ::getImpl(master);
    masterImpl.AddMasterIdentifier(QZ::HypervisorIdentifier("self", 1, QZ::NodeUid()));
    plain.Put(QZ::Key(1ull), QZ::Binary("seed", 4, nullptr));
    QZ::getImpl(plain)->LoadBytes(input);
    masterImpl.LoadBytes(input, [&](QZ::BinaryReader& r) { return registerMasters(masterImpl, r); });
    for (QZ::Store* store : {&plain, &master}) {
        QZ::BinaryWriter writer;
        bool noCreatedKeys = true;
        QZ::getImpl(*store)->WriteHistory(writer, noCreatedKeys);
        QZ::Binary value;
        store->Get(QZ::Key(1ull), value);
    }
    return 0;
}
