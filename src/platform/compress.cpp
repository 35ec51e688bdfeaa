/*
 * Wraps zlib's one-shot compression, converting the length types and mapping its result codes to
 * the MZ_ ones.
 */
#include "platform/compress.h"

#include <zlib.h>

extern "C" {

mz_ulong mz_compressBound(mz_ulong source_len) {
    return (mz_ulong) compressBound((uLong) source_len);
}

int mz_compress(unsigned char * dest, mz_ulong * dest_len, const unsigned char * source, mz_ulong source_len) {
    if (dest == nullptr || dest_len == nullptr || (source == nullptr && source_len != 0)) {
        return MZ_PARAM_ERROR;
    }
    // Stands in for a null source of length 0, so zlib still gets a valid pointer.
    static const unsigned char empty = 0;
    // A local copy leaves *dest_len unchanged on failure.
    uLongf out_len = (uLongf) *dest_len;
    const int rc = compress2(dest, &out_len, source ? source : &empty, (uLong) source_len, Z_DEFAULT_COMPRESSION);
    switch (rc) {
        case Z_OK:
            *dest_len = (mz_ulong) out_len;
            return MZ_OK;
        case Z_MEM_ERROR:
            return MZ_MEM_ERROR;
        case Z_BUF_ERROR:
            return MZ_BUF_ERROR;
        default:
            return MZ_STREAM_ERROR;
    }
}

}  // extern "C"
