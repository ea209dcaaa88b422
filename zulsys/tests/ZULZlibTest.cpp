/*
 * Exercises the ZUL_ wrappers around zlib by compressing a text in one call and inflating it in
 * small rounds, for raw, zlib and gzip framing. The helpers split the ownership: deflateAll opens
 * and closes its own stream, while inflateAll works on a stream that the caller has initialised
 * and must end, which lets one record be reset and used again. Error codes are expected to come
 * back as zlib's own.
 */
#include "zulsys/ZULZlib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Compresses `input` with the given window bits; Z_STREAM_END expected.
std::vector<unsigned char> deflateAll(const std::string& input, int windowBits) {
    z_stream s;
    // Zeroed zalloc, zfree and opaque make zlib use its default allocator, so they must be set
    // before init.
    std::memset(&s, 0, sizeof s);
    EXPECT_EQ(ZUL_deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<unsigned char> out(ZUL_deflateBound(&s, input.size()));
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    s.avail_in = static_cast<uInt>(input.size());
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    // The bound is enough for a single call to finish.
    EXPECT_EQ(ZUL_deflate(&s, Z_FINISH), Z_STREAM_END);
    // The bound is an upper limit, so the buffer is cut to the bytes really produced.
    out.resize(s.total_out);
    EXPECT_EQ(ZUL_deflateEnd(&s), Z_OK);
    return out;
}

std::string inflateAll(z_stream& s, const std::vector<unsigned char>& data, int* rc) {
    std::string out;
    s.next_in = const_cast<Bytef*>(data.data());
    s.avail_in = static_cast<uInt>(data.size());
    unsigned char buf[256];  // small, to go through several rounds
    // A full output buffer may leave data pending inside zlib even when all input is consumed, so
    // Z_OK with avail_out at 0 asks for another round.
    do {
        s.next_out = buf;
        s.avail_out = sizeof buf;
        *rc = ZUL_inflate(&s, Z_NO_FLUSH);
        out.append(reinterpret_cast<char*>(buf), sizeof buf - s.avail_out);
    } while (*rc == Z_OK && (s.avail_in > 0 || s.avail_out == 0));
    return out;
}

}  // namespace

TEST(ZULZlib, RoundTripsRawZlibAndGzipStreamsWithReset) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the message\n";
    // The sign and size select the framing: -15 is raw deflate, 15 a zlib wrapper, and 31 (15 +
    // 16) gzip.
    for (const int windowBits : {-15, 15, 31}) {
        const auto packed = deflateAll(text, windowBits);
        EXPECT_LT(packed.size(), text.size() / 3) << windowBits;
        z_stream s;
        std::memset(&s, 0, sizeof s);
        ASSERT_EQ(ZUL_inflateInit2(&s, windowBits), Z_OK);
        int rc = 0;
        EXPECT_EQ(inflateAll(s, packed, &rc), text);
        EXPECT_EQ(rc, Z_STREAM_END);
        // The same stream record decodes a second message after a reset.
        ASSERT_EQ(ZUL_inflateReset(&s), Z_OK);
        EXPECT_EQ(inflateAll(s, packed, &rc), text);
        EXPECT_EQ(ZUL_inflateEnd(&s), Z_OK);
    }
}

TEST(ZULZlib, PassesZlibErrorCodesThrough) {
    z_stream s;
    std::memset(&s, 0, sizeof s);
    // A record size that is not zlib's is refused, as zlib refuses it.
    EXPECT_EQ(ZUL_inflateInit2_(&s, 15, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)) - 8), Z_VERSION_ERROR);
    // Level 99 is rejected before any state is allocated, so the record can be initialised below
    // without an end call.
    EXPECT_EQ(ZUL_deflateInit2(&s, 99, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY), Z_STREAM_ERROR);

    ASSERT_EQ(ZUL_inflateInit2(&s, 15), Z_OK);
    const std::vector<unsigned char> garbage = {0x78, 0x9c, 0xff, 0xff, 0xff, 0x00, 0x12};
    int rc = 0;
    inflateAll(s, garbage, &rc);
    EXPECT_EQ(rc, Z_DATA_ERROR);
    // A data error does not release the stream state, so the end call is still needed.
    EXPECT_EQ(ZUL_inflateEnd(&s), Z_OK);
}
