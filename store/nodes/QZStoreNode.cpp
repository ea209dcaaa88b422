/*
 * Encodes and decodes keys, cells and key indexes for messages and files. Lists and indexes share
 * one layout, a 64-bit count followed by that many entries, and readCounted walks it for every
 * reader of that layout. The readers differ in what they do with a key that is already in the
 * index: keep the old cell, replace it, or merge the two. A read that fails midway leaves the
 * entries made so far in the index, and their references are still the caller's to release.
 */
#include "store/nodes/QZStoreNode.h"

#include "foundation/binary/QZBinaryReader.h"
#include "foundation/binary/QZBinaryWriter.h"
#include "store/engine/QZStoreImpl.h"

namespace QZ {

HRESULT StoreNode::writeKeyPtr(BinaryWriter& writer, std::uint64_t key, const StorePointer* cell) {
    if (!writer.WriteUint64(key)) return E_FAIL;
    return StorePointer::write(writer, cell);
}

HRESULT StoreNode::fullWriteKeyPtr(BinaryWriter& writer, std::uint64_t key, const StorePointer* cell) {
    if (!writer.WriteUint64(key)) return E_FAIL;
    return StorePointer::fullWrite(writer, cell);
}

namespace {

template <class WritePair>
HRESULT writeIndex(BinaryWriter& writer, const KeyIndex& index, WritePair writePair) {
    if (!writer.WriteUint64(index.size())) return E_OUTOFMEMORY;
    for (const auto& [key, cell] : index) {
        const HRESULT rc = writePair(writer, key, cell);
        // Stricter than the readers: a positive code such as S_FALSE also ends the writing, and
        // the count already written then no longer fits the entries.
        if (rc != S_OK) return rc;
    }
    return S_OK;
}

// Reads n, then calls readEntry n times; stops at the first failure.  n comes
// from the peer: nothing is reserved from it.
template <class ReadEntry>
HRESULT readCounted(BinaryReader& reader, ReadEntry readEntry) {
    std::uint64_t n = 0;
    HRESULT rc = reader.ReadUint64(n);
    if (FAILED(rc)) return rc;
    // With n = 5 but data for two entries, the third call fails and its code is returned.
    for (std::uint64_t i = 0; i < n; ++i) {
        rc = readEntry();
        if (FAILED(rc)) return rc;
    }
    return S_OK;
}

}  // namespace

HRESULT StoreNode::writeKeyIndex(BinaryWriter& writer, const KeyIndex& index) {
    return writeIndex(writer, index, &StoreNode::writeKeyPtr);
}

HRESULT StoreNode::fullWriteKeyIndex(BinaryWriter& writer, const KeyIndex& index) {
    return writeIndex(writer, index, &StoreNode::fullWriteKeyPtr);
}

HRESULT StoreNode::writeKeyList(BinaryWriter& writer, const KeyIndex& index) {
    // Three keys make four 64-bit numbers: 3, then the keys. The cells are left out, null or not.
    if (!writer.WriteUint64(index.size())) return E_OUTOFMEMORY;
    for (const auto& entry : index)
        if (!writer.WriteUint64(entry.first)) return E_OUTOFMEMORY;
    return S_OK;
}

HRESULT StoreNode::readKeyPtr(BinaryReader& reader, std::uint64_t& key, StorePointer*& cell, StoreImpl& store) {
    cell = nullptr;
    if (FAILED(reader.ReadUint64(key))) return E_FAIL;
    return StorePointer::read(reader, cell, store);
}

HRESULT StoreNode::fullReadKeyPtr(BinaryReader& reader, std::uint64_t& key, StorePointer*& cell, StoreImpl* store) {
    cell = nullptr;
    if (FAILED(reader.ReadUint64(key))) return E_FAIL;
    return StorePointer::fullRead(reader, cell, store);
}

HRESULT StoreNode::readKeyList(BinaryReader& reader, KeyIndex& index) {
    return readCounted(reader, [&] {
        std::uint64_t key = 0;
        const HRESULT rc = reader.ReadUint64(key);
        // emplace leaves a present key alone, so its cell is not lost: {5: A} with the list 5, 7
        // becomes {5: A, 7: null}.
        if (SUCCEEDED(rc)) index.emplace(key, nullptr);
        return rc;
    });
}

HRESULT StoreNode::readKeyIndex(BinaryReader& reader, KeyIndex& index, StoreImpl& store) {
    return readCounted(reader, [&] {
        std::uint64_t key = 0;
        StorePointer* cell = nullptr;
        const HRESULT rc = readKeyPtr(reader, key, cell, store);
        if (FAILED(rc)) return rc;
        if (!insertKeyIndex(index, key, cell).second && cell) cell->Release();
        return rc;
    });
}

HRESULT StoreNode::fullReadKeyIndex(BinaryReader& reader, KeyIndex& index, StoreImpl* store) {
    return readCounted(reader, [&] {
        std::uint64_t key = 0;
        StorePointer* cell = nullptr;
        const HRESULT rc = fullReadKeyPtr(reader, key, cell, store);
        if (FAILED(rc)) {
            // The decoder may have set cell before it failed; its reference would be lost, as the
            // index does not get it.
            if (cell) cell->Release();
            return rc;
        }
        insertOrUpdateKeyIndex(index, key, cell);
        return rc;
    });
}

HRESULT StoreNode::readKeyIndexWithInsert(BinaryReader& reader, KeyIndex& index, StoreImpl& store) {
    return readCounted(reader, [&] {
        std::uint64_t key = 0;
        StorePointer* cell = nullptr;
        const HRESULT rc = readKeyPtr(reader, key, cell, store);
        if (FAILED(rc)) return rc;
        auto it = index.find(key);
        // For example, {1: A, 2: B, 3: null} merged with 1: none, 2: the same block as B, 3: C
        // becomes {1: null, 2: B, 3: C}, and only C goes to the store.
        if (it == index.end()) {
            index.emplace(key, cell);
        } else if (!cell) {
            if (it->second) it->second->Release();
            it->second = nullptr;
        } else if (it->second && it->second->HasTheSameFileMapping(*cell)) {
            cell->Release();
        } else {
            store.InsertPtrInStore(key, cell);
            if (it->second) it->second->Release();
            it->second = cell;
        }
        return rc;
    });
}

HRESULT StoreNode::fullReadKeyIndexWithInsert(BinaryReader& reader, KeyIndex& index, const TimestampValue* begin,
                                              const HypervisorIdentifier& sender, StoreImpl& store) {
    return readCounted(reader, [&] {
        std::uint64_t key = 0;
        StorePointer* cell = nullptr;
        const HRESULT rc = fullReadKeyPtr(reader, key, cell, &store);
        if (FAILED(rc)) {
            if (cell) cell->Release();
            return rc;
        }
        insertOrUpdateKeyIndex(index, key, cell);
        if (begin) cell->SetTimeBegin(*begin);
        // The index keeps the key as the sender numbers it, while the store needs a key of its own
        // ranges, hence the translation for this one call.
        store.InsertPtrInStore(store.TranslateKey(sender, key), cell);
        return rc;
    });
}

void StoreNode::cleanKeyIndex(KeyIndex& index) {
    // Null cells hold no reference, so nothing has to be released for the entries erased.
    std::erase_if(index, [](const auto& entry) { return entry.second == nullptr; });
}

}  // namespace QZ
