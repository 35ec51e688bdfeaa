// Deflate compression in zlib format under the names the engine uses (over zlib).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned long mz_ulong;

enum {
    MZ_OK = 0,
    MZ_STREAM_ERROR = -2,
    MZ_MEM_ERROR = -4,
    MZ_BUF_ERROR = -5,
    MZ_PARAM_ERROR = -10000
};

// Upper bound of the compressed size of source_len bytes.
mz_ulong mz_compressBound(mz_ulong source_len);

// Compresses source_len bytes at the default level into dest, whose capacity is *dest_len;
// on MZ_OK *dest_len holds the compressed size. A null pointer gives MZ_PARAM_ERROR, a
// destination that is too small MZ_BUF_ERROR.
int mz_compress(unsigned char * dest, mz_ulong * dest_len, const unsigned char * source, mz_ulong source_len);

#ifdef __cplusplus
}
#endif
