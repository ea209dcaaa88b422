/*
 * Decodes values by moving one position through contiguous bytes: a contiguous input is used
 * directly, a sliced one is joined first. Sub-buffers share the block of those bytes, while
 * strings and arrays are copied out. Node ids, keys and timestamps go to the registered codecs,
 * which read through this same reader.
 */
#include "foundation/binary/QZBinaryReader.h"

#include "foundation/binary/QZBinaryHooks.h"

namespace QZ {

BinaryReader::BinaryReader(const Binary& b) : source_(&b), size_(b.GetSize()) {
    if (b.IsSliced()) {
        flattened_ = Binary(unslicedClone(b), b.GetSize(), deallocateArrayChar);
        source_ = &flattened_;
    }
    begin_ = static_cast<const char*>(source_->GetData());
    position_ = begin_;
}

// Converts byte by byte instead of copying memory, because a bool may only hold 0 or 1: bytes 0,
// 2, 1 give false, true, true.
HRESULT BinaryReader::ReadArrayBool(size_t count, const bool*& out) {
    out = nullptr;
    if (count == 0) return S_OK;
    if (count > Left()) return E_FAIL;
    bool* a = new bool[count];
    for (size_t i = 0; i < count; ++i) a[i] = position_[i] != 0;
    position_ += count;
    out = a;
    return S_OK;
}

// A length of 0 fails here, unlike a count of 0 in the array reads.
HRESULT BinaryReader::ReadBinary(size_t n, Binary& out) {
    if (n == 0 || n > Left()) {
        out = Binary();
        return E_FAIL;
    }
    out = BinaryImpl::asSlice_Extract(*source_, position_, n);
    position_ += n;
    return S_OK;
}

HRESULT BinaryReader::ReadBinary(size_t n, BinarySlice& out) {
    Binary b;
    HRESULT rc = ReadBinary(n, b);
    out = BinarySlice(std::move(b));
    return rc;
}

HRESULT BinaryReader::ReadString(std::string& out) {
    const char* p;
    uint32_t n;
    HRESULT rc = GetStringBody(p, n);
    if (SUCCEEDED(rc)) out.assign(p, n);
    return rc;
}

HRESULT BinaryReader::ReadStrings(size_t count, std::vector<std::string>& out) { return GetStrings(count, out); }

HRESULT BinaryReader::ReadNodeId(NodeId& id, const Node& node) {
    const NodeIdCodec codec = nodeIdCodec();
    // A missing codec and a codec that answers false both end as E_FAIL.
    return codec.read && codec.read(*this, id, node) ? S_OK : E_FAIL;
}

HRESULT BinaryReader::ReadKeys(std::vector<Key>& keys, const Store& store) {
    const StoreCodec codec = storeCodec();
    return codec.readKeys ? codec.readKeys(*this, keys, store) : E_FAIL;
}

HRESULT BinaryReader::ReadTimestamp(Timestamp& t, const Store& store) {
    const StoreCodec codec = storeCodec();
    return codec.readTimestamp ? codec.readTimestamp(*this, t, store) : E_FAIL;
}

}  // namespace QZ
