// What the store engine asks of the node that links a store to the others:
// its shared-memory pool and its part in stopping, resetting, saving and
// loading.  The master and slave nodes implement it.  Also the codecs of the
// blocks that store messages, history transfers and save files are made of:
// (key, value) pairs, key lists and key indexes, values by reference (a
// shared-memory block of this machine) or by value.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/QZResult.h"
#include "foundation/ids/QZHypervisorIdentifier.h"
#include "store/engine/QZStorePointer.h"
#include "store/engine/QZTimestampValue.h"

namespace QZ {

class BinaryReader;
class BinaryWriter;
class SharedMemoryPool;
class StoreImpl;

class StoreNode {
public:
    virtual ~StoreNode() = default;
    // The pool in which cells are allocated and references resolved; null
    // when values are kept on the heap.
    virtual SharedMemoryPool* GetSharedMemoryPool() const = 0;
    virtual void Finalize() = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Save(const std::string& path) = 0;
    virtual HRESULT Load(const std::string& path) = 0;

    // ---- Encoders: 0 or the first failure, where writing stopped.  A null
    // cell is written in the none form.
    static HRESULT writeKeyPtr(BinaryWriter& writer, std::uint64_t key, const StorePointer* cell);
    static HRESULT fullWriteKeyPtr(BinaryWriter& writer, std::uint64_t key, const StorePointer* cell);
    static HRESULT writeKeyIndex(BinaryWriter& writer, const KeyIndex& index);
    static HRESULT fullWriteKeyIndex(BinaryWriter& writer, const KeyIndex& index);
    static HRESULT writeKeyList(BinaryWriter& writer, const KeyIndex& index);

    // ---- Decoders: each stops at the first failed read and returns it.
    // Counts are never trusted for allocation: entries are made one at a
    // time as they are read.
    static HRESULT readKeyPtr(BinaryReader& reader, std::uint64_t& key, StorePointer*& cell, StoreImpl& store);
    static HRESULT fullReadKeyPtr(BinaryReader& reader, std::uint64_t& key, StorePointer*& cell, StoreImpl* store);
    // Keys absent from index are added with a null cell; present ones kept.
    static HRESULT readKeyList(BinaryReader& reader, KeyIndex& index);
    // Entries by reference, added when absent (a received cell for a key
    // already present is released).
    static HRESULT readKeyIndex(BinaryReader& reader, KeyIndex& index, StoreImpl& store);
    // Entries by value, added or replacing.
    static HRESULT fullReadKeyIndex(BinaryReader& reader, KeyIndex& index, StoreImpl* store);
    // A master's answer merged into a snapshot's index: a none form empties
    // the entry, the very same block keeps it, another cell replaces it and
    // is given to the store.
    static HRESULT readKeyIndexWithInsert(BinaryReader& reader, KeyIndex& index, StoreImpl& store);
    // A commit forwarded by another master: every entry by value into index
    // under the sender's key, its begin set to *begin when given, and into
    // the store under the key translated into this store's ranges.
    static HRESULT fullReadKeyIndexWithInsert(BinaryReader& reader, KeyIndex& index, const TimestampValue* begin,
                                              const HypervisorIdentifier& sender, StoreImpl& store);
    // Removes the entries without a cell.
    static void cleanKeyIndex(KeyIndex& index);
};

}  // namespace QZ
