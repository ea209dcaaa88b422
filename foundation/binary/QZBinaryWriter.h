// Growable writer of the binary encoding: native little-endian fixed-width
// values and strings (uint32 byte count, then UTF-8 bytes).  Growth never moves
// what was written: a full buffer becomes a slice of the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "foundation/binary/QZStringView.h"

class ZULUnicodeString;

namespace QZ {

class Message;
class Key;
class NodeId;
class Store;
class Timestamp;

enum BinaryCopyMode {
    Copy = 0,          // copy the bytes in
    Slice = 1,         // append the buffer by reference
    SliceIfLarge = 2,  // by reference from 1 MiB on, else copy
};

// Not synchronised: one thread at a time.
class BinaryWriter {
public:
    static constexpr size_t kSliceThreshold = 0x100000;

    explicit BinaryWriter(size_t initialCapacity = 128);
    ~BinaryWriter();
    BinaryWriter(const BinaryWriter&) = delete;
    BinaryWriter& operator=(const BinaryWriter&) = delete;

    // Room for n more bytes in the current buffer; false when memory is exhausted
    // (the writer is then unchanged).
    bool Grow(size_t n) {
        if (n <= capacity_ - length_) return true;
        return GrowSlow(n);
    }

    bool WriteBool(bool v) { return Put<uint8_t>(v ? 1 : 0); }
    bool WriteInt8(int8_t v) { return Put(v); }
    bool WriteUint8(uint8_t v) { return Put(v); }
    bool WriteChar(char v) { return Put(v); }
    bool WriteInt16(int16_t v) { return Put(v); }
    bool WriteUint16(uint16_t v) { return Put(v); }
    bool WriteInt32(int32_t v) { return Put(v); }
    bool WriteUint32(uint32_t v) { return Put(v); }
    bool WriteInt64(int64_t v) { return Put(v); }
    bool WriteUint64(uint64_t v) { return Put(v); }
    bool WriteFloat(float v) { return Put(v); }
    bool WriteDouble(double v) { return Put(v); }
    bool WriteBytes(const void* p, size_t n) {
        if (n == 0) return true;
        if (!Grow(n)) return false;
        std::memcpy(buffer_ + length_, p, n);
        length_ += n;
        return true;
    }

    // uint32 byte count then the bytes; E_OUTOFMEMORY with nothing written.
    HRESULT WriteString(const StringView& s) {
        size_t n = s.Size();
        if (n > UINT32_MAX || !Grow(n + 4)) return E_OUTOFMEMORY;
        uint32_t count = static_cast<uint32_t>(n);
        std::memcpy(buffer_ + length_, &count, 4);
        if (n) std::memcpy(buffer_ + length_ + 4, s.Data(), n);
        length_ += n + 4;
        return S_OK;
    }
    HRESULT WriteString(const std::string& s) { return WriteString(StringView(s)); }
    HRESULT WriteString(const char* s) { return WriteString(StringView(s)); }
    HRESULT WriteString(const ZULUnicodeString& s) { return WriteStringImpl(s); }
    HRESULT WriteStringImpl(const ZULUnicodeString& s);
    HRESULT WriteStrings(const std::vector<ZULUnicodeString>& strings);
    HRESULT WriteStrings(const std::vector<std::string>& strings);

    // Appends the bytes of b by copy or by reference; S_FALSE for a copy of an
    // empty buffer.
    HRESULT WriteBuffer(const Binary& b, BinaryCopyMode mode);
    // Prepares the output for n parts (n >= 2), e.g. a prefix and a payload.
    void ReserveSlices(size_t n);

    // Hands the output over and empties the writer.
    Binary CreateBinary(bool flatten = false);
    // The output as one array the caller frees with deallocateArrayChar.
    char* CreateBinary(size_t& n);
    // The output as a text message.
    Message CreateMessage();
    ZULUnicodeString CreateString();
    std::string CreateStdString();

    // The encoded string as one contiguous buffer.
    static Binary FromString(const ZULUnicodeString& s);

    HRESULT WriteNodeId(const NodeId& id);
    HRESULT WriteKeys(const std::vector<Key>& keys, const Store& store);
    HRESULT WriteTimestamp(const Timestamp& t);

    // Bytes written so far.
    size_t GetSize() const noexcept;

private:
    struct SliceState {
        std::vector<Binary> parts;  // finished pieces of the output, in order
        Binary block;               // owns the current buffer (size = capacity)
        size_t mark = 0;            // bytes of the current buffer already in parts
    };

    template <class T>
    bool Put(T v) {
        if (!Grow(sizeof(T))) return false;
        std::memcpy(buffer_ + length_, &v, sizeof(T));
        length_ += sizeof(T);
        return true;
    }
    bool GrowSlow(size_t n);
    // Buffers carry room for their block in front, so that handing one over
    // costs no second allocation.
    static char* AllocateBuffer(size_t capacity) noexcept;
    static void FreeBuffer(char* buffer) noexcept;
    static Binary BlockOver(char* buffer, size_t size, bool binary = true) noexcept;
    void EnterSliced();
    void HandOutTail();
    void Reset() noexcept;

    char* buffer_ = nullptr;  // from AllocateBuffer
    size_t capacity_ = 0;
    size_t length_ = 0;
    std::unique_ptr<SliceState> slices_;
};

}  // namespace QZ
