// Random sources: a seeded 32-bit Mersenne Twister usable as a standard
// uniform random bit generator, a seed made from an address, the pid and the
// clock, and a reentrant pseudo-random step on a caller-held state.
#pragma once

#include <cstdint>
#include <random>

namespace QZ {

// Never 0 nor 0xFFFFFFFF.
unsigned generateSeed(const void* p) noexcept;
// A value in [0, 2^31 - 1]; advances state (the classic rand_r procedure).
int safeRand(unsigned& state) noexcept;

// Not locked: one thread draws from it at a time.
class Random : public std::mt19937 {
public:
    // Seeded from /dev/urandom, or from generateSeed(this) when it cannot be read.
    Random();
    explicit Random(unsigned seed) : std::mt19937(seed) {}
};

}  // namespace QZ
