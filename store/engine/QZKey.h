// Names one entry of a store: an unsigned 64-bit value.  Keys made from an
// int are sign-extended; keys made by key creation carry the creating
// master's range byte in bits 56-63.
#pragma once

#include <cstdint>

namespace QZ {

class Key {
public:
    Key() = default;
    Key(unsigned long long value) : value_(value) {}
    Key(unsigned long value) : value_(value) {}
    explicit Key(int value) : value_(static_cast<unsigned long long>(static_cast<long long>(value))) {}

    unsigned long long Get() const { return value_; }
    friend bool operator<(const Key& a, const Key& b) { return a.value_ < b.value_; }
    friend bool operator==(const Key& a, const Key& b) { return a.value_ == b.value_; }
    friend bool operator!=(const Key& a, const Key& b) { return a.value_ != b.value_; }

private:
    unsigned long long value_ = 0;
};

}  // namespace QZ
