#include "foundation/ids/QZCuid.h"

#include <atomic>
#include <random>
#include <string>

#include "foundation/platform/QZClock.h"
#include "foundation/platform/QZPlatform.h"
#include "foundation/platform/QZRandom.h"

namespace QZ {

constinit const Cuid Cuid::empty{};
constinit const Cuid Cuid::undefined{std::array<char, 26>{'c', 'U', 'n', 'd', 'e', 'f', 'C', 'u', 'i', 'd', 'U', 'n', 'd',
                                                           'e', 'f', 'C', 'u', 'i', 'd', 'U', 'n', 'd', 'e', 'f', 'C', 0}};

Cuid::Cuid(const StringView& text) noexcept : bytes_(undefined.bytes_) {
    if (text.Size() == 25) {
        std::memcpy(bytes_.data(), text.Data(), 25);
        bytes_[25] = '\0';
    }
}

namespace {

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr uint64_t k36p4 = 36ull * 36 * 36 * 36;
constexpr uint64_t k36p8 = k36p4 * k36p4;

// Writes v (below 36^4) as 4 base-36 digits, most significant first.
inline void base36x4(char* out, uint32_t v) noexcept {
    out[3] = kDigits[v % 36];
    v /= 36;
    out[2] = kDigits[v % 36];
    v /= 36;
    out[1] = kDigits[v % 36];
    out[0] = kDigits[v / 36];
}

// Writes v (below 36^8) as 8 base-36 digits, in two 32-bit halves.
inline void base36x8(char* out, uint64_t v) noexcept {
    base36x4(out, static_cast<uint32_t>(v / k36p4));
    base36x4(out + 4, static_cast<uint32_t>(v % k36p4));
}

std::atomic<uint32_t> gCounter{0};  // any thread

struct Fingerprint {
    char digits[4];
    Fingerprint() {
        std::string host = getHostname(false);
        uint32_t h = static_cast<uint32_t>(std::hash<std::string>()(host));
        uint32_t sum = h + static_cast<uint32_t>(getPid());
        base36x4(digits, static_cast<uint32_t>(sum % k36p4));
    }
};

// Made once per process; concurrent first callers wait for it.
const char* fingerprint() noexcept {
    static const Fingerprint fp;
    return fp.digits;
}

// Random state of one thread, made on its first identifier.  Seeded as
// QZ::Random is: from /dev/urandom, or, when the device cannot be opened (no
// descriptor left, no /dev in a confined process), from the clock, the pid
// and an address.
struct ThreadRandom {
    std::mt19937_64 twister{Random()()};
    uint64_t s0 = twister();
    uint64_t s1 = twister();

    // One xoroshiro128+ step.
    uint64_t Next() noexcept {
        uint64_t r = s0 + s1;
        uint64_t x = s1 ^ s0;
        s0 = std::rotl(s0, 55) ^ x ^ (x << 14);
        s1 = std::rotl(x, 36);
        return r;
    }
};

ThreadRandom& threadRandom() {
    thread_local ThreadRandom random;
    return random;
}

}  // namespace

void generateCUID(char* p) noexcept {
    const char* fp = fingerprint();
    p[0] = 'c';
    uint32_t sec = 0, usec = 0;
    getCurrentTime(sec, usec);
    uint64_t ms = uint64_t(sec) * 1000 + usec / 1000;
    base36x8(p + 1, ms % k36p8);
    uint32_t n = gCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    base36x4(p + 9, static_cast<uint32_t>(n % k36p4));
    std::memcpy(p + 13, fp, 4);
    base36x8(p + 17, threadRandom().Next() % k36p8);
    p[25] = '\0';
}

std::array<char, 26> generateCUID() noexcept {
    std::array<char, 26> out{};
    generateCUID(out.data());
    return out;
}

}  // namespace QZ
