// Builders of the requests that a slave, or an outside client, sends to a
// master store node, and readers of the master's answers to them.  Each
// builder gives an empty binary when the message could not be built.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "store/engine/QZKey.h"
#include "store/engine/QZStorePointer.h"
#include "store/engine/QZTimestampValue.h"

namespace QZ {

class BinaryReader;
class StoreImpl;

namespace StoreMessage {

// ---- slave to master
Binary slaveConnect();
// Codes 2, 12 and 13.
Binary release(std::uint8_t code, std::uint32_t slave);
// Code 12 naming the one value it lets go of: the get answer's reference
// (size, seed, offset), or only the null marker when that answer held none.
// The bare header of release() lets go of every value the master keeps.
Binary releaseValue(std::uint32_t slave, std::uint64_t size, std::uint32_t seed, std::uint32_t offset);
Binary waitMasters(bool barrier, const TimestampValue& t);
Binary get(bool byReference, std::uint32_t slave, const TimestampValue& t, std::uint64_t key);
// The value by reference or by value; a null cell is the none form.
Binary put(bool wantTimestamp, bool byReference, std::uint32_t slave, std::uint64_t key, const StorePointer* cell);
Binary commit(bool deleteOthers, bool wantTimestamp, bool byReference, std::uint32_t slave, const KeyIndex& index);
Binary rollback(const TimestampValue& target);
// Kind 0 sends the key list unless allKeys; kinds 1, 2, 255 the index (by
// reference) or its key list.
Binary treatSnapshot(std::uint8_t kind, bool allKeys, bool byReference, std::uint32_t slave, const TimestampValue& t,
                     const KeyIndex& index);
Binary setEldest(std::uint32_t slave, const TimestampValue& t);
Binary setPersistent(const TimestampValue& t);
Binary reset();
// name: null when the keys have no name.
Binary createKeys(std::uint64_t count, const char* name);
// With keys, flag 1 set and the key list (StoreImpl::WriteKeys) after the
// header.
Binary getTimestamps(const TimestampValue& first, const TimestampValue& second, const StoreImpl* store = nullptr,
                     const std::vector<Key>* keys = nullptr);
Binary getOldestTimestamp();
Binary updateGlobalData();
// Codes 43 and 44.
Binary savePath(std::uint8_t code, const std::string& path);

// ---- outside client to master
Binary getFromWeb(std::uint64_t key);
Binary putFromWeb(std::uint64_t key, const Binary& value);
Binary commitFromWeb(const std::vector<std::pair<std::uint64_t, Binary>>& pairs);
Binary createKeysFromWeb(std::uint64_t count, const std::string& prefix);
Binary codeOnly(std::uint8_t code);

// ---- answers: the code byte, then the fields; E_FAIL when short or of
// another code.
struct ResultAnswer {
    std::int32_t rc = 0;
    TimestampValue timestamp;  // when the answer carries one
};
// 6, i32 rc (and a short timestamp when withTimestamp).
HRESULT readResult(const Binary& answer, bool withTimestamp, ResultAnswer& out);
// 6 and a short timestamp.
HRESULT readTimestamp(const Binary& answer, TimestampValue& out);
// 6, i32 rc, u8 by value, the value; cell null for the none form.
HRESULT readGet(const Binary& answer, StoreImpl& store, std::int32_t& rc, StorePointer*& cell);
// 30, u64 last key.
HRESULT readCreateKeys(const Binary& answer, std::uint64_t& last);

}  // namespace StoreMessage
}  // namespace QZ
