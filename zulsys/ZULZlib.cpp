/*
 * Forwards each call straight to the zlib function of the same name without the prefix; it adds no
 * state and no checks, so a stream must still be initialised, used and ended in zlib's own order.
 */
#include "zulsys/ZULZlib.h"

int ZUL_deflateInit2_(z_streamp strm, int level, int method, int windowBits, int memLevel, int strategy,
                      const char* version, int streamSize) {
    // zlib's deflateInit2 macro would put in the version and record size seen here, not the ones
    // the caller was built with.
    return deflateInit2_(strm, level, method, windowBits, memLevel, strategy, version, streamSize);
}

int ZUL_deflate(z_streamp strm, int flush) { return deflate(strm, flush); }

uLong ZUL_deflateBound(z_streamp strm, uLong sourceLen) { return deflateBound(strm, sourceLen); }

int ZUL_deflateEnd(z_streamp strm) { return deflateEnd(strm); }

int ZUL_inflateInit2_(z_streamp strm, int windowBits, const char* version, int streamSize) {
    return inflateInit2_(strm, windowBits, version, streamSize);
}

int ZUL_inflate(z_streamp strm, int flush) { return inflate(strm, flush); }

int ZUL_inflateReset(z_streamp strm) { return inflateReset(strm); }

int ZUL_inflateEnd(z_streamp strm) { return inflateEnd(strm); }
