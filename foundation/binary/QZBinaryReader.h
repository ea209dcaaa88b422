// Cursor over a buffer in the binary encoding.  Every read either succeeds
// whole or fails (E_FAIL) without consuming anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZStringView.h"

class ZULUnicodeString;

namespace QZ {

class Key;
class Node;
class NodeId;
class Store;
class Timestamp;

// Not synchronised: one thread at a time.  A contiguous input is read in place
// and must outlive the reader; a sliced one is joined into an owned copy.
class BinaryReader {
public:
    explicit BinaryReader(const Binary& b);
    ~BinaryReader() = default;
    BinaryReader(const BinaryReader&) = delete;
    BinaryReader& operator=(const BinaryReader&) = delete;

    HRESULT ReadBool(bool& out) {
        uint8_t v;
        HRESULT rc = Get(v);
        out = v != 0;
        return rc;
    }
    HRESULT ReadInt8(int8_t& out) { return Get(out); }
    HRESULT ReadUint8(uint8_t& out) { return Get(out); }
    HRESULT ReadChar(char& out) { return Get(out); }
    HRESULT ReadInt16(int16_t& out) { return Get(out); }
    HRESULT ReadUint16(uint16_t& out) { return Get(out); }
    HRESULT ReadInt32(int32_t& out) { return Get(out); }
    HRESULT ReadUint32(uint32_t& out) { return Get(out); }
    HRESULT ReadInt64(int64_t& out) { return Get(out); }
    HRESULT ReadUint64(uint64_t& out) { return Get(out); }
    HRESULT ReadFloat(float& out) { return Get(out); }
    HRESULT ReadDouble(double& out) { return Get(out); }

    // count elements copied into a new array the caller frees with delete[];
    // count 0 gives null and S_OK.
    HRESULT ReadArrayBool(size_t count, const bool*& out);
    HRESULT ReadArrayInt8(size_t count, const int8_t*& out) { return GetArray(count, out); }
    HRESULT ReadArrayUint8(size_t count, const uint8_t*& out) { return GetArray(count, out); }
    HRESULT ReadArrayChar(size_t count, const char*& out) { return GetArray(count, out); }
    HRESULT ReadArrayInt16(size_t count, const int16_t*& out) { return GetArray(count, out); }
    HRESULT ReadArrayUint16(size_t count, const uint16_t*& out) { return GetArray(count, out); }
    HRESULT ReadArrayInt32(size_t count, const int32_t*& out) { return GetArray(count, out); }
    HRESULT ReadArrayUint32(size_t count, const uint32_t*& out) { return GetArray(count, out); }
    HRESULT ReadArrayInt64(size_t count, const int64_t*& out) { return GetArray(count, out); }
    HRESULT ReadArrayUint64(size_t count, const uint64_t*& out) { return GetArray(count, out); }
    HRESULT ReadArrayFloat(size_t count, const float*& out) { return GetArray(count, out); }
    HRESULT ReadArrayDouble(size_t count, const double*& out) { return GetArray(count, out); }

    // Pointer to the next n bytes inside the reader's buffer; null when n is 0
    // or fewer bytes remain.
    const void* ReadBuffer(size_t n) {
        if (n == 0 || n > Left()) return nullptr;
        const char* p = position_;
        position_ += n;
        return p;
    }
    HRESULT ReadBuffer(size_t n, const void*& out) {
        out = ReadBuffer(n);
        return out ? S_OK : E_FAIL;
    }
    // The next n bytes as a buffer sharing the reader's block (no copy).
    HRESULT ReadBinary(size_t n, Binary& out);
    HRESULT ReadBinary(size_t n, BinarySlice& out);

    // uint32 byte count then the bytes.  A count that runs past the input fails
    // and leaves the position where it was.
    HRESULT ReadString(std::string& out);
    HRESULT ReadString(ZULUnicodeString& out);
    HRESULT ReadStringView(StringView& out) {
        const char* p;
        uint32_t n;
        HRESULT rc = GetStringBody(p, n);
        if (SUCCEEDED(rc)) out = StringView(p, n);
        return rc;
    }
    // Appends count strings; on failure the whole vector is cleared and the
    // position is left where it was.
    HRESULT ReadStrings(size_t count, std::vector<ZULUnicodeString>& out);
    HRESULT ReadStrings(size_t count, std::vector<std::string>& out);

    HRESULT ReadNodeId(NodeId& id, const Node& node);
    HRESULT ReadKeys(std::vector<Key>& keys, const Store& store);
    HRESULT ReadTimestamp(Timestamp& t, const Store& store);

    // Offset below the size: moves there; otherwise E_FAIL without moving.
    HRESULT Seek(size_t offset) {
        if (offset >= size_) return E_FAIL;
        position_ = begin_ + offset;
        return S_OK;
    }
    size_t Tell() const noexcept { return static_cast<size_t>(position_ - begin_); }
    size_t GetSize() const noexcept { return size_; }
    bool Remains() const noexcept { return Tell() < size_; }

private:
    size_t Left() const noexcept { return size_ - Tell(); }

    template <class T>
    HRESULT Get(T& out) {
        if (Left() < sizeof(T)) {
            out = T();
            return E_FAIL;
        }
        std::memcpy(&out, position_, sizeof(T));
        position_ += sizeof(T);
        return S_OK;
    }
    template <class T>
    HRESULT GetArray(size_t count, const T*& out) {
        out = nullptr;
        if (count == 0) return S_OK;
        if (count > Left() / sizeof(T)) return E_FAIL;
        T* a = new T[count];
        std::memcpy(a, position_, count * sizeof(T));
        position_ += count * sizeof(T);
        out = a;
        return S_OK;
    }
    // Reads count strings, all or nothing: on failure the list is emptied and
    // the position is where it was.
    template <class S>
    HRESULT GetStrings(size_t count, std::vector<S>& out) {
        const char* start = position_;
        for (size_t i = 0; i < count; ++i) {
            S s;
            if (FAILED(ReadString(s))) {
                out.clear();
                position_ = start;
                return E_FAIL;
            }
            out.push_back(std::move(s));
        }
        return S_OK;
    }
    // On success p and n give the string's bytes and the position is past them.
    HRESULT GetStringBody(const char*& p, uint32_t& n) {
        if (Left() < 4) return E_FAIL;
        std::memcpy(&n, position_, 4);
        if (n > Left() - 4) return E_FAIL;
        p = position_ + 4;
        position_ += 4 + size_t(n);
        return S_OK;
    }

    Binary flattened_;        // owned copy when the input was sliced
    const Binary* source_;    // the caller's buffer, or flattened_
    const char* begin_;
    const char* position_;
    size_t size_;
};

}  // namespace QZ
