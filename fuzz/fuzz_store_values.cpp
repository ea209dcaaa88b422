// Reads arbitrary bytes as the store's transport forms: version in full form,
// key-range entries, values by value, and the records of a key's history,
// into a store that knows two masters.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZBinaryReader.h"
#include "store/engine/QZStore.h"
#include "store/engine/QZStoreImpl.h"

// The first byte picks one of four readers and the rest becomes its input, as a separate heap
// copy. The store is seeded under key 1 before the read, and that key is fetched afterwards to
// exercise the store in whatever state the read left it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    QZ::Store store;
    QZ::StoreImpl& impl = *QZ::getImpl(store);
    impl.AddMasterIdentifier(QZ::HypervisorIdentifier("self", 1, QZ::NodeUid()));
    impl.AddMasterIdentifier(QZ::HypervisorIdentifier("peer", 2, QZ::NodeUid()));
    store.Put(QZ::Key(1ull), QZ::Binary("seed", 4, nullptr));

    char* copy = QZ::allocateArrayChar(size - 1);
    if (size > 1) std::memcpy(copy, data + 1, size - 1);
    const QZ::Binary input(copy, size - 1, QZ::deallocateArrayChar);
    if (size == 1) QZ::deallocateArrayChar(copy);
    QZ::BinaryReader reader(input);
    // A first byte of 6 gives 6 % 4 = 2, the value loop; 3 and 7 both reach the default.
    switch (data[0] % 4) {
        case 0: {
            QZ::Timestamp ts;
            impl.ReadTimestamp(reader, ts);
            break;
        }
        case 1:
            impl.ReadKeyRangeIndex(reader);
            break;
        case 2: {
            QZ::StorePointer* cell = nullptr;
            // Each cell read is released before the next one; the first result other than S_OK
            // ends the loop.
            while (QZ::StorePointer::fullRead(reader, cell, &impl) == S_OK) {
                cell->Release();
                cell = nullptr;
            }
            if (cell) cell->Release();
            break;
        }
        default: {
            QZ::StoreImpl::ScopedLock lock(impl, 1);
            impl.ReadKeyWithHistory(reader);
            break;
        }
    }
    QZ::Binary value;
    store.Get(QZ::Key(1ull), value);
    return 0;
}
