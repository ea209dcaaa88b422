// Small helpers of the store tests: values from texts and back.
#pragma once

#include <cstring>
#include <string>

#include "foundation/QZResult.h"
#include "foundation/binary/QZBinary.h"
#include "store/engine/QZStore.h"

namespace QZTest {

// A value holding the bytes of s; the empty text gives the empty value.
inline QZ::Binary text(const std::string& s) {
    if (s.empty()) return QZ::Binary();
    char* p = QZ::allocateArrayChar(s.size());
    std::memcpy(p, s.data(), s.size());
    return QZ::Binary(p, s.size(), QZ::deallocateArrayChar);
}

// The value of key now (or at *ts) as text; "<absent>" or "<fail>" when the
// store has none or refuses.
inline std::string valueAt(QZ::Store& store, const QZ::Key& key, const QZ::Timestamp* ts = nullptr) {
    QZ::Binary value;
    const HRESULT rc = ts ? store.Get(key, value, *ts) : store.Get(key, value);
    if (rc == S_FALSE) return "<absent>";
    if (rc != S_OK) return "<fail>";
    const QZ::BinarySlice flat(value);
    return std::string(static_cast<const char*>(flat.GetData()), flat.GetSize());
}

}  // namespace QZTest
