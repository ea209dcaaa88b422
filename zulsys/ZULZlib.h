// zlib interface of the system library: the zlib calls under the ZUL_ prefix,
// with zlib's own arguments, stream record and result codes.
//
// The version text and record size passed to the two Init2_ calls are handed
// to zlib unchanged; pass ZLIB_VERSION and sizeof(z_stream), or use the
// ZUL_deflateInit2 / ZUL_inflateInit2 macros, which do.
#pragma once

#include <zlib.h>

int ZUL_deflateInit2_(z_streamp strm, int level, int method, int windowBits, int memLevel, int strategy,
                      const char* version, int streamSize);
int ZUL_deflate(z_streamp strm, int flush);
uLong ZUL_deflateBound(z_streamp strm, uLong sourceLen);
int ZUL_deflateEnd(z_streamp strm);

int ZUL_inflateInit2_(z_streamp strm, int windowBits, const char* version, int streamSize);
int ZUL_inflate(z_streamp strm, int flush);
int ZUL_inflateReset(z_streamp strm);
int ZUL_inflateEnd(z_streamp strm);

#define ZUL_deflateInit2(strm, level, method, windowBits, memLevel, strategy) \
    ZUL_deflateInit2_((strm), (level), (method), (windowBits), (memLevel), (strategy), ZLIB_VERSION, \
                      static_cast<int>(sizeof(z_stream)))
#define ZUL_inflateInit2(strm, windowBits) \
    ZUL_inflateInit2_((strm), (windowBits), ZLIB_VERSION, static_cast<int>(sizeof(z_stream)))
