/* vocrit: on-device speech recognition. The public C interface.
 *
 * Every caller-owned parameter or result struct starts with its own size in bytes
 * (`struct_size`); fill it with the struct's *_init function before use. Functions that
 * can fail return a vocrit_status.
 *
 * A null pointer in place of a parameter struct (load, session, run, stream, diarization and
 * language-identification parameters) stands for that struct as its *_init function fills
 * it: the defaults. A null result struct is an error (1).
 *
 * The shortest use: vocrit_open (load a model and make a session that owns it), vocrit_run
 * on mono float samples at the model's sample rate, the result getters, vocrit_close.
 * examples/transcribe.c in the source tree is a complete program. */
#ifndef VOCRIT_H
#define VOCRIT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define VOCRIT_API __declspec(dllexport)
#else
#define VOCRIT_API __attribute__((visibility("default")))
#endif

/* ---- status codes ------------------------------------------------------------ */
typedef int vocrit_status;
enum {
    VOCRIT_OK = 0,
    VOCRIT_ERR_INVALID_ARG = 1,
    VOCRIT_ERR_NOT_IMPLEMENTED = 2,
    VOCRIT_ERR_FILE_NOT_FOUND = 3,
    VOCRIT_ERR_GGUF_LOAD = 4,
    VOCRIT_ERR_UNSUPPORTED_ARCH = 5,
    VOCRIT_ERR_UNSUPPORTED_VARIANT = 6,
    VOCRIT_ERR_OUT_OF_MEMORY = 7,
    VOCRIT_ERR_BACKEND = 8,
    VOCRIT_ERR_SAMPLE_RATE = 9,
    VOCRIT_ERR_UNSUPPORTED_LANGUAGE = 10,
    VOCRIT_ERR_UNSUPPORTED_TASK = 11,
    VOCRIT_ERR_UNSUPPORTED_TIMESTAMPS = 12,
    VOCRIT_ERR_ABORTED = 13,
    VOCRIT_ERR_STRUCT_SIZE = 14,
    VOCRIT_ERR_PNC_RESERVED = 15,
    VOCRIT_ERR_ITN_RESERVED = 16,
    VOCRIT_ERR_AUDIO_TOO_LONG = 17,
    VOCRIT_ERR_OUTPUT_TRUNCATED = 18,
    VOCRIT_ERR_OUTPUT_REPETITION = 19,
    VOCRIT_ERR_ROLE = 20,
    VOCRIT_ERR_AUDIO_TOO_SHORT = 21
};

VOCRIT_API const char * vocrit_status_string(int status);

/* ---- version and struct sizes ------------------------------------------------ */
VOCRIT_API const char * vocrit_version(void);
VOCRIT_API const char * vocrit_version_commit(void);
/* The engine's declared size (and alignment, always 8) of public struct number `index`;
   0 for an index outside 0..28. A caller built against another version of this header
   compares them with its own sizeof to learn which members the engine reads. Indices:
    0 vocrit_model_load_params       1 vocrit_session_params       2 vocrit_run_params
    3 vocrit_stream_params           4 vocrit_capabilities         5 vocrit_timings
    6 vocrit_segment                 7 vocrit_word                 8 vocrit_token
    9 vocrit_stream_update          10 vocrit_stream_text         11 vocrit_session_limits
   12 vocrit_ext_header             13 vocrit_device_info         14 vocrit_speaker_segment
   15 vocrit_backend_init_params    16 vocrit_diarize_info        17 vocrit_diarize_session_params
   18 vocrit_diarize_params         19 vocrit_langid_info         20 vocrit_langid_session_params
   21 vocrit_langid_params          22 vocrit_langid_result       23 vocrit_langid_candidate
   24..28 reserved (sizes kept; no function takes them). */
VOCRIT_API size_t vocrit_abi_struct_size(int index);
VOCRIT_API size_t vocrit_abi_struct_align(int index);

/* ---- logging ----------------------------------------------------------------- */
typedef int vocrit_log_level;
enum {
    VOCRIT_LOG_INFO = 1,
    VOCRIT_LOG_WARN = 2,
    VOCRIT_LOG_ERROR = 3,
    VOCRIT_LOG_DEBUG = 4,
    VOCRIT_LOG_CONT = 5
};
typedef void (*vocrit_log_callback)(vocrit_log_level level, const char * text, void * user);

/* Installs `callback` (with `user`) as the process-wide log sink; a null callback
   silences all logging. From this call on ggml's log goes to the same sink. */
VOCRIT_API void vocrit_log_set(vocrit_log_callback callback, void * user);

/* ---- opaque handles ------------------------------------------------------------ */
typedef struct vocrit_model vocrit_model;
typedef struct vocrit_session vocrit_session;
typedef struct vocrit_device vocrit_device;

/* ---- model roles and features --------------------------------------------------- */
typedef int vocrit_role;
enum {
    VOCRIT_ROLE_RECOGNITION = 1,
    VOCRIT_ROLE_DIARIZATION = 2,
    VOCRIT_ROLE_LANGID = 4,
    VOCRIT_ROLE_VAD = 8
};
/* Feature bits of the model's 64-bit feature word, by bit number. */
enum {
    VOCRIT_FEATURE_PNC = 4,
    VOCRIT_FEATURE_ITN = 5,
    VOCRIT_FEATURE_DIARIZATION = 6,
    VOCRIT_FEATURE_VOCABULARY = 7,
    VOCRIT_FEATURE_CONTEXT_PROMPT = 8,
    VOCRIT_FEATURE_INSTRUCT = 9,
    VOCRIT_FEATURE_TRANSCRIPT_PREFIX = 10
};

/* ---- versioned caller structs ----------------------------------------------------
   Layouts are fixed: members in the order given, natural alignment, 8-byte aligned. */

typedef int vocrit_backend_request;
enum {
    VOCRIT_BACKEND_AUTO = 0,
    VOCRIT_BACKEND_CPU = 1,
    VOCRIT_BACKEND_METAL = 2,
    VOCRIT_BACKEND_VULKAN = 3,
    VOCRIT_BACKEND_CPU_ACCEL = 4,
    VOCRIT_BACKEND_CUDA = 5,
    VOCRIT_BACKEND_ROCM = 6
};

typedef struct vocrit_model_load_params {
    uint64_t struct_size;
    int32_t backend;              /* vocrit_backend_request */
    const vocrit_device * device; /* null: the engine chooses */
} vocrit_model_load_params;

typedef struct vocrit_session_params {
    uint64_t struct_size;
    int32_t n_threads;    /* CPU threads of the session's work; 0: the engine's default: all
                             hardware threads but one, at most 8 (all of them on machines
                             with fewer than 4); negative is refused (1) */
    int32_t kv_precision; /* 0 default (16-bit), 1 f32, 2 f16 */
    int32_t n_ctx;        /* 0: the model's own; read when struct_size >= 20 */
} vocrit_session_params;

enum { VOCRIT_TASK_TRANSCRIBE = 0, VOCRIT_TASK_TRANSLATE = 1, VOCRIT_TASK_INSTRUCT = 2 };
enum {
    VOCRIT_TIMESTAMPS_NONE = 0,
    VOCRIT_TIMESTAMPS_AUTO = 1,
    VOCRIT_TIMESTAMPS_SEGMENT = 2,
    VOCRIT_TIMESTAMPS_WORD = 3,
    VOCRIT_TIMESTAMPS_TOKEN = 4
};
enum { VOCRIT_SWITCH_DEFAULT = 0, VOCRIT_SWITCH_OFF = 1, VOCRIT_SWITCH_ON = 2 };

typedef struct vocrit_run_params {
    uint64_t struct_size;
    int32_t task;
    int32_t timestamps;
    int32_t pnc;
    int32_t itn;
    int32_t diarize;
    const char * language;
    const char * target_language;
    bool keep_special_tokens;
    const void * ext;             /* run extension block (slot 0) */
    int32_t speculative_tokens;   /* read when struct_size >= 68 */
    const char * const * vocabulary;
    int32_t n_vocabulary;
    const char * prompt;
    const char * prefix;
} vocrit_run_params;

typedef struct vocrit_stream_params {
    uint64_t struct_size;
    const void * ext;       /* stream extension block (slot 1) */
    int32_t text_policy;    /* read when struct_size >= 20 */
    int32_t agreement_depth; /* read when struct_size >= 24 */
} vocrit_stream_params;

typedef struct vocrit_capabilities {
    uint64_t struct_size;
    int32_t sample_rate;
    int32_t n_languages;
    const char * const * languages;
    int32_t max_timestamps;
    bool lang_detect;
    bool translate;
    bool streaming;
    bool realtime_streaming; /* copied only into a caller struct of at least 32 bytes */
    int64_t max_audio_ms;
    int32_t n_target_languages;
    const char * const * target_languages;
} vocrit_capabilities;

typedef struct vocrit_timings {
    uint64_t struct_size;
    float load_ms;
    float mel_ms;
    float encode_ms;
    float decode_ms;
} vocrit_timings;

typedef struct vocrit_session_limits {
    uint64_t struct_size;
    int32_t n_ctx;
    int32_t reserved;
    int64_t max_audio_ms;
    int64_t kv_bytes;
} vocrit_session_limits;

typedef struct vocrit_segment {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t first_word;
    int32_t n_words;
    int32_t first_token;
    int32_t n_tokens;
    const char * text;
    int32_t speaker; /* 1-based; 0 when not attributed */
} vocrit_segment;

typedef struct vocrit_word {
    uint64_t struct_size;
    int64_t start_ms;
    int64_t end_ms;
    int32_t segment;
    int32_t first_token;
    int32_t n_tokens;
    int32_t reserved;
    const char * text;
} vocrit_word;

typedef struct vocrit_token {
    uint64_t struct_size;
    int32_t id;
    float p; /* 0..1, NaN when unknown */
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment;
    int32_t word;
    const char * text;
} vocrit_token;

typedef struct vocrit_speaker_segment {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t speaker;
    float confidence; /* NaN when unknown */
} vocrit_speaker_segment;

typedef struct vocrit_stream_update {
    uint64_t struct_size;
    bool changed;
    bool final;
    int32_t revision;
    int64_t received_ms;
    int64_t committed_ms;
    int64_t pending_ms;
    bool committed_changed; /* written when struct_size > 40 */
    bool tentative_changed; /* written when struct_size > 41 */
} vocrit_stream_update;

typedef struct vocrit_stream_text {
    uint64_t struct_size;
    const char * text;
    uint64_t text_len;
    const char * committed;
    uint64_t committed_len;
    const char * tentative;
    uint64_t tentative_len;
    uint64_t stable_len;
} vocrit_stream_text;

/* ---- extension blocks ------------------------------------------------------------ */
typedef struct vocrit_ext_header {
    uint64_t size;     /* the whole block, at least 16 */
    uint32_t kind;     /* four ASCII letters in order (little-endian value) */
    uint32_t reserved;
} vocrit_ext_header;

typedef int vocrit_ext_slot;
enum { VOCRIT_EXT_SLOT_RUN = 0, VOCRIT_EXT_SLOT_STREAM = 1, VOCRIT_EXT_SLOT_DIARIZE = 2 };

#define VOCRIT_EXT_KIND(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))

/* 0 for a null block; 14 when size < 16; 1 for another kind; 14 below min_size. */
VOCRIT_API vocrit_status vocrit_ext_check(const vocrit_ext_header * block, uint32_t expected_kind, uint64_t min_size);

VOCRIT_API void vocrit_model_load_params_init(vocrit_model_load_params * p);
VOCRIT_API void vocrit_session_params_init(vocrit_session_params * p);
VOCRIT_API void vocrit_run_params_init(vocrit_run_params * p);
VOCRIT_API void vocrit_stream_params_init(vocrit_stream_params * p);
VOCRIT_API void vocrit_capabilities_init(vocrit_capabilities * p);
VOCRIT_API void vocrit_timings_init(vocrit_timings * p);
VOCRIT_API void vocrit_session_limits_init(vocrit_session_limits * p);
VOCRIT_API void vocrit_stream_update_init(vocrit_stream_update * p);
VOCRIT_API void vocrit_stream_text_init(vocrit_stream_text * p);
VOCRIT_API void vocrit_segment_init(vocrit_segment * p);
VOCRIT_API void vocrit_word_init(vocrit_word * p);
VOCRIT_API void vocrit_token_init(vocrit_token * p);
VOCRIT_API void vocrit_speaker_segment_init(vocrit_speaker_segment * p);

/* ==== sections below are filled in by the engine's subsystems ==================== */

/* ---- sessions, results, runs and streams ---------------------------------------- */
/* Threads: a model may serve several sessions on different threads at once, each computing
   in its own memory while the model is only read. One session is used by one thread at a
   time: calls on the same session must not overlap (sessions take no lock). A model must
   outlive its sessions and is freed only when none of them is running. */
/* Polled by running work on the session's thread; return true to stop the run (13). */
typedef bool (*vocrit_abort_callback)(void * user);

/* Two ways to a session, each with its release:
   - vocrit_open loads the model and makes a session that owns it; vocrit_close frees the
     session and that model. Do not free the model yourself.
   - vocrit_model_load_file, then vocrit_session_init (any number of sessions on one model);
     vocrit_session_free frees one session and leaves the model, which vocrit_model_free
     frees once no session uses it.
   vocrit_close and vocrit_session_free are in fact the same call (the model goes with the
   session only when the session owns it); both accept null. A null session params stands
   for the defaults. */
/* Creates a recognition session on `model` (the model must outlive it). */
VOCRIT_API vocrit_status vocrit_session_init(vocrit_model * model, const vocrit_session_params * params,
                                             vocrit_session ** out);
/* Loads a model and creates a session that owns it (closing the session frees the model). */
VOCRIT_API vocrit_status vocrit_open(const char * path, const vocrit_model_load_params * load_params,
                                     const vocrit_session_params * session_params, vocrit_session ** out);
VOCRIT_API void vocrit_session_free(vocrit_session * session);
VOCRIT_API void vocrit_close(vocrit_session * session);
VOCRIT_API vocrit_model * vocrit_get_model(const vocrit_session * session);

VOCRIT_API void vocrit_set_abort_callback(vocrit_session * session, vocrit_abort_callback callback, void * user);
VOCRIT_API bool vocrit_was_aborted(const vocrit_session * session);
VOCRIT_API bool vocrit_was_truncated(const vocrit_session * session);
VOCRIT_API vocrit_status vocrit_get_timings(const vocrit_session * session, vocrit_timings * out);
VOCRIT_API void vocrit_print_timings(const vocrit_session * session);
VOCRIT_API void vocrit_reset_timings(vocrit_session * session);
VOCRIT_API vocrit_status vocrit_session_get_limits(const vocrit_session * session, vocrit_session_limits * out);

/* Offline recognition of mono float samples at the model's sample rate. A null params runs
   with the defaults of vocrit_run_params_init. */
VOCRIT_API vocrit_status vocrit_run(vocrit_session * session, const float * samples, int n,
                                    const vocrit_run_params * params);
/* Several utterances; returns 0 even when single utterances failed: read each one's
   status with vocrit_batch_status. */
VOCRIT_API vocrit_status vocrit_run_batch(vocrit_session * session, const float * const * samples,
                                          const int * counts, int n, const vocrit_run_params * params);
/* Token ids of `text`: the count, minus the needed count when `capacity` is too small,
   INT_MIN on failure. */
VOCRIT_API int vocrit_tokenize(const vocrit_model * model, const char * text, int * ids, size_t capacity);

/* The last result. Texts stay valid until the next run, batch run, stream begin or stream
   reset on the session, or until it is closed. Element getters return 0 with a zeroed
   struct for an index out of range. */
VOCRIT_API const char * vocrit_full_text(const vocrit_session * session);
VOCRIT_API const char * vocrit_raw_text(const vocrit_session * session);
VOCRIT_API const char * vocrit_detected_language(const vocrit_session * session);
VOCRIT_API int vocrit_returned_timestamp_kind(const vocrit_session * session);
VOCRIT_API int vocrit_n_segments(const vocrit_session * session);
VOCRIT_API int vocrit_n_words(const vocrit_session * session);
VOCRIT_API int vocrit_n_tokens(const vocrit_session * session);
VOCRIT_API int vocrit_n_speaker_segments(const vocrit_session * session);
VOCRIT_API vocrit_status vocrit_get_segment(const vocrit_session * session, int index, vocrit_segment * out);
VOCRIT_API vocrit_status vocrit_get_word(const vocrit_session * session, int index, vocrit_word * out);
VOCRIT_API vocrit_status vocrit_get_token(const vocrit_session * session, int index, vocrit_token * out);
VOCRIT_API vocrit_status vocrit_get_speaker_segment(const vocrit_session * session, int index,
                                                    vocrit_speaker_segment * out);

/* Results of the last batch run by utterance; without batch results, index 0 is the
   single result of the last run. */
VOCRIT_API int vocrit_batch_n_results(const vocrit_session * session);
VOCRIT_API vocrit_status vocrit_batch_status(const vocrit_session * session, int i);
VOCRIT_API const char * vocrit_batch_full_text(const vocrit_session * session, int i);
VOCRIT_API const char * vocrit_batch_raw_text(const vocrit_session * session, int i);
VOCRIT_API const char * vocrit_batch_detected_language(const vocrit_session * session, int i);
VOCRIT_API int vocrit_batch_returned_timestamp_kind(const vocrit_session * session, int i);
VOCRIT_API int vocrit_batch_n_segments(const vocrit_session * session, int i);
VOCRIT_API int vocrit_batch_n_words(const vocrit_session * session, int i);
VOCRIT_API int vocrit_batch_n_tokens(const vocrit_session * session, int i);
VOCRIT_API int vocrit_batch_n_speaker_segments(const vocrit_session * session, int i);
VOCRIT_API vocrit_status vocrit_batch_get_segment(const vocrit_session * session, int i, int j, vocrit_segment * out);
VOCRIT_API vocrit_status vocrit_batch_get_word(const vocrit_session * session, int i, int j, vocrit_word * out);
VOCRIT_API vocrit_status vocrit_batch_get_token(const vocrit_session * session, int i, int j, vocrit_token * out);
VOCRIT_API vocrit_status vocrit_batch_get_speaker_segment(const vocrit_session * session, int i, int j,
                                                          vocrit_speaker_segment * out);
VOCRIT_API vocrit_status vocrit_batch_get_timings(const vocrit_session * session, int i, vocrit_timings * out);

/* Streaming, on models whose capabilities say `streaming`. States: 0 idle, 1 streaming,
   2 finalized, 3 failed. */
VOCRIT_API vocrit_status vocrit_stream_begin(vocrit_session * session, const vocrit_run_params * run_params,
                                             const vocrit_stream_params * stream_params);
VOCRIT_API vocrit_status vocrit_stream_feed(vocrit_session * session, const float * samples, int n,
                                            vocrit_stream_update * update);
VOCRIT_API vocrit_status vocrit_stream_finalize(vocrit_session * session, vocrit_stream_update * update);
VOCRIT_API void vocrit_stream_reset(vocrit_session * session);
VOCRIT_API int vocrit_stream_get_state(const vocrit_session * session);
VOCRIT_API int vocrit_stream_revision(const vocrit_session * session);
VOCRIT_API int vocrit_stream_n_committed_segments(const vocrit_session * session);
VOCRIT_API int vocrit_stream_n_committed_words(const vocrit_session * session);
VOCRIT_API int vocrit_stream_n_committed_tokens(const vocrit_session * session);
VOCRIT_API int vocrit_stream_last_status(const vocrit_session * session);
VOCRIT_API vocrit_status vocrit_stream_get_text(const vocrit_session * session, vocrit_stream_text * out);

/* ---- backends and devices --------------------------------------------------------- */
/* Allowed-backend mask bits (vocrit_backend_init_params.allowed_backends,
   vocrit_allowed_backends). The CPU group is always allowed. */
#define VOCRIT_BACKEND_MASK_CPU 0x00000001u    /* modules "cpu", "blas", "zendnn" */
#define VOCRIT_BACKEND_MASK_METAL 0x00000002u
#define VOCRIT_BACKEND_MASK_VULKAN 0x00000004u
#define VOCRIT_BACKEND_MASK_CUDA 0x00000008u
#define VOCRIT_BACKEND_MASK_ROCM 0x00000010u   /* module "hip" */
#define VOCRIT_BACKEND_MASK_OTHER 0x80000000u  /* every other module, and modules loaded by path */
#define VOCRIT_BACKEND_MASK_ALL 0xFFFFFFFFu

typedef struct vocrit_backend_init_params {
    uint64_t struct_size;       /* at least 20 */
    const char * module_dir;    /* backend modules to load; null for none */
    uint32_t allowed_backends;  /* VOCRIT_BACKEND_MASK_* bits; default all */
} vocrit_backend_init_params;

/* Strings belong to ggml or the engine and stay valid while the device is registered. */
typedef struct vocrit_device_info {
    uint64_t struct_size;       /* at least 32 */
    const char * name;
    const char * description;
    const char * backend;       /* "cpu", "metal", "vulkan", "cuda", "rocm", "sycl", "accel", "gpu" */
    const char * device_id;     /* may be null; copied into a caller struct of at least 40 bytes */
    uint64_t memory_total;
    uint64_t memory_free;
    int32_t type;               /* 0 CPU, 1 GPU, 2 integrated GPU, 3 accelerator */
} vocrit_device_info;

VOCRIT_API void vocrit_backend_init_params_init(vocrit_backend_init_params * p);
VOCRIT_API void vocrit_device_info_init(vocrit_device_info * p);

/* Restricting backends must happen before anything uses the device registry (device
   queries, model loads): the first use registers the compiled-in backends and fixes the
   mask. Null params: the defaults. 8 when the mask is already fixed at another value or no
   device is registered. */
VOCRIT_API vocrit_status vocrit_init_backends_ex(const vocrit_backend_init_params * params);
/* Loads the backend modules of a directory (once per directory per process). */
VOCRIT_API vocrit_status vocrit_init_backends(const char * module_dir);
VOCRIT_API vocrit_status vocrit_init_backends_default(void);
/* The effective mask: (stored mask AND VOCRIT_BACKENDS) OR the CPU group. */
VOCRIT_API uint32_t vocrit_allowed_backends(void);

/* 1 when a registered device serves the request (auto: any device), else 0. */
VOCRIT_API int vocrit_backend_available(vocrit_backend_request request);
VOCRIT_API int vocrit_device_count(void);
/* Null for an index out of range. */
VOCRIT_API const vocrit_device * vocrit_device_get(int index);
VOCRIT_API vocrit_status vocrit_device_get_info(const vocrit_device * device, vocrit_device_info * info);
/* The registered device of the model's primary backend; null when there is none. */
VOCRIT_API const vocrit_device * vocrit_model_device(const vocrit_model * model);

/* ---- models ---------------------------------------------------------------------- */
/* Loads a GGUF model file (or a legacy ggml-format Whisper or Silero file). A null params
   stands for the defaults. On failure *out is null. */
VOCRIT_API vocrit_status vocrit_model_load_file(const char * path, const vocrit_model_load_params * params,
                                                vocrit_model ** out);
/* Null is allowed. */
VOCRIT_API void vocrit_model_free(vocrit_model * model);
/* vocrit_role bits the model serves (0 for null). */
VOCRIT_API uint32_t vocrit_model_roles(const vocrit_model * model);
/* Whether bit `feature` (a VOCRIT_FEATURE_* value, 0..63) of the model's feature word is set. */
VOCRIT_API bool vocrit_model_supports(const vocrit_model * model, int feature);
/* The architecture name, the variant, the primary backend's name; "" when unknown. */
VOCRIT_API const char * vocrit_model_arch_string(const vocrit_model * model);
VOCRIT_API const char * vocrit_model_variant_string(const vocrit_model * model);
VOCRIT_API const char * vocrit_model_backend(const vocrit_model * model);
/* The value of a string-typed key of the model file; "" when absent or of another type. */
VOCRIT_API const char * vocrit_model_meta_val_str(const vocrit_model * model, const char * key);
/* Whether the model's architecture takes an extension block of `kind` in `slot`. */
VOCRIT_API bool vocrit_model_accepts_ext_kind(const vocrit_model * model, vocrit_ext_slot slot, uint32_t kind);
/* Copies the model's capabilities (struct_size at least 31); 20 for a model that does not
   serve speech recognition. */
VOCRIT_API vocrit_status vocrit_model_get_capabilities(const vocrit_model * model, vocrit_capabilities * caps);

/* ---- parakeet ------------------------------------------------------------------- */
/* Stream extension blocks (slot 1) of parakeet models: "PKST" for cache-aware streaming
   (chunked_limited attention), "PKBS" for buffered streaming (chunked_limited_with_rc). */
typedef struct vocrit_parakeet_stream_ext {
    uint64_t struct_size; /* 24 */
    uint32_t kind;        /* VOCRIT_EXT_KIND('P','K','S','T') */
    uint32_t reserved;
    int32_t att_context_right; /* -1: the model's default */
    uint32_t reserved2;
} vocrit_parakeet_stream_ext;

typedef struct vocrit_parakeet_buffered_stream_ext {
    uint64_t struct_size; /* 32 */
    uint32_t kind;        /* VOCRIT_EXT_KIND('P','K','B','S') */
    uint32_t reserved;
    int32_t left_ms;  /* -1 each: the model's default */
    int32_t chunk_ms;
    int32_t right_ms;
    uint32_t reserved2;
} vocrit_parakeet_buffered_stream_ext;

/* Fill the defaults; a null pointer is ignored. */
VOCRIT_API void vocrit_parakeet_stream_ext_init(vocrit_parakeet_stream_ext * p);
VOCRIT_API void vocrit_parakeet_buffered_stream_ext_init(vocrit_parakeet_buffered_stream_ext * p);

/* ---- moonshine_streaming ------------------------------------------------------------ */
/* Stream extension block (slot 1) of moonshine_streaming models: "MSST", 24 bytes. */
typedef struct vocrit_moonshine_streaming_stream_ext {
    uint64_t struct_size; /* 24 */
    uint32_t kind;        /* VOCRIT_EXT_KIND('M','S','S','T') */
    uint32_t reserved;
    int32_t partial_interval_ms; /* audio between partial decodes; -1: 240 ms; 0 and above: that many ms */
    int32_t reserved2;
} vocrit_moonshine_streaming_stream_ext;

/* Fill the defaults; a null pointer is ignored. */
VOCRIT_API void vocrit_moonshine_streaming_stream_ext_init(vocrit_moonshine_streaming_stream_ext * p);

/* ---- voxtral_realtime --------------------------------------------------------------- */
/* Stream extension block (slot 1) of voxtral_realtime models: "VRST", 24 bytes. */
typedef struct vocrit_voxtral_realtime_stream_ext {
    uint64_t struct_size;     /* 24 */
    uint32_t kind;            /* VOCRIT_EXT_KIND('V','R','S','T') */
    uint32_t reserved;
    int32_t num_delay_tokens; /* -1: the model's default; else 30 or 1..15 */
    int32_t interval_ms;      /* -1: 1000 ms; else >= 0 (0: process every feed) */
} vocrit_voxtral_realtime_stream_ext;

/* Fill the defaults; a null pointer is ignored. */
VOCRIT_API void vocrit_voxtral_realtime_stream_ext_init(vocrit_voxtral_realtime_stream_ext * p);
/* ---- sortformer ------------------------------------------------------------------ */
/* Streaming settings of a sortformer diarizer run. */
typedef int32_t vocrit_sortformer_preset;
#define VOCRIT_SORTFORMER_PRESET_DEFAULT 0           /* the model's own streaming settings */
#define VOCRIT_SORTFORMER_PRESET_VERY_HIGH_LATENCY 1
#define VOCRIT_SORTFORMER_PRESET_HIGH_LATENCY 2
#define VOCRIT_SORTFORMER_PRESET_LOW_LATENCY 3

/* Diarize extension block (slot 2) of sortformer models: "SFDR", 24 bytes. */
typedef struct vocrit_sortformer_diarize_ext {
    uint64_t struct_size; /* 24 */
    uint32_t kind;        /* VOCRIT_EXT_KIND('S','F','D','R') */
    uint32_t reserved;
    vocrit_sortformer_preset preset; /* 0 to 3; anything else is refused */
    int32_t reserved2;
} vocrit_sortformer_diarize_ext;

/* Fill the defaults; a null pointer is ignored. */
VOCRIT_API void vocrit_sortformer_diarize_ext_init(vocrit_sortformer_diarize_ext * p);

/* ---- whisper ---------------------------------------------------------------------- */
/* Run extension block (slot 0) of whisper models: "WHRN", 80 bytes. */
typedef struct vocrit_whisper_run_ext {
    uint64_t struct_size;          /* 80 */
    uint32_t kind;                 /* VOCRIT_EXT_KIND('W','H','R','N') */
    uint32_t reserved;
    const char * initial_prompt;   /* text after <|startofprev|>; no special tokens */
    const int32_t * prompt_tokens; /* the same as token ids; wins over initial_prompt */
    uint64_t n_prompt_tokens;
    int32_t prompt_condition;      /* 0 first window and history, 1 every window, else first only */
    bool condition_on_prev_tokens;
    int32_t max_prompt_tokens;     /* 223; below 1: half the decoder context minus one */
    float temperature;             /* 0: greedy */
    float temperature_increment;   /* 0.2; <= 0: a single temperature */
    float compression_ratio_threshold; /* 2.4 */
    float logprob_threshold;       /* -1.0 */
    float no_speech_threshold;     /* 0.6 */
    uint32_t seed;                 /* 0: a random seed per run */
    float max_initial_timestamp;   /* 1.0 s; negative, infinite or NaN: no limit */
} vocrit_whisper_run_ext;

/* One decoded window of the last whisper run. */
typedef struct vocrit_whisper_chunk_trace {
    uint64_t struct_size; /* 48 */
    int64_t start_ms;
    int64_t end_ms;
    float temperature;
    float compression_ratio;
    float avg_logprob;
    float no_speech_prob;
    bool skipped;
    int32_t attempt;
} vocrit_whisper_chunk_trace;

/* Fill the defaults and return the pointer; null gives null. */
VOCRIT_API vocrit_whisper_run_ext * vocrit_whisper_run_ext_init(vocrit_whisper_run_ext * p);
VOCRIT_API vocrit_whisper_chunk_trace * vocrit_whisper_chunk_trace_init(vocrit_whisper_chunk_trace * p);
/* Windows of the session's last whisper run; 0 for sessions of other architectures. */
VOCRIT_API int vocrit_get_whisper_chunk_count(const vocrit_session * session);
/* 1 for a null out, 14 for struct_size < 48; otherwise 0 with the record (zeros when the
   index or session has none). */
VOCRIT_API vocrit_status vocrit_get_whisper_chunk_trace(const vocrit_session * session, int index,
                                                        vocrit_whisper_chunk_trace * out);

/* ---- diarization ------------------------------------------------------------------ */
/* Speaker diarization on models with the VOCRIT_ROLE_DIARIZATION role. */
typedef struct vocrit_diarize_session vocrit_diarize_session;

typedef struct vocrit_diarize_info {
    uint64_t struct_size; /* 16 */
    int32_t sample_rate;
    int32_t max_speakers;
} vocrit_diarize_info;

typedef struct vocrit_diarize_session_params {
    uint64_t struct_size; /* 16; at least 12 */
    int32_t n_threads;    /* 0: the architecture's default */
} vocrit_diarize_session_params;

typedef struct vocrit_diarize_params {
    uint64_t struct_size; /* 16 */
    const void * ext;     /* diarization extension block (slot 2) */
} vocrit_diarize_params;

/* Set struct_size, zero the rest; a null pointer is ignored. Return their argument. */
VOCRIT_API vocrit_diarize_info * vocrit_diarize_info_init(vocrit_diarize_info * p);
VOCRIT_API vocrit_diarize_session_params * vocrit_diarize_session_params_init(vocrit_diarize_session_params * p);
VOCRIT_API vocrit_diarize_params * vocrit_diarize_params_init(vocrit_diarize_params * p);

VOCRIT_API vocrit_status vocrit_diarize_get_info(const vocrit_model * model, vocrit_diarize_info * info);
/* A null params stands for the defaults. The model must outlive the session. */
VOCRIT_API vocrit_status vocrit_diarize_session_init(vocrit_model * model, const vocrit_diarize_session_params * params,
                                                     vocrit_diarize_session ** out);
VOCRIT_API void vocrit_diarize_session_free(vocrit_diarize_session * session);
VOCRIT_API void vocrit_diarize_set_abort_callback(vocrit_diarize_session * session, vocrit_abort_callback callback,
                                                  void * user);
/* Mono float samples at 16000 Hz. Each successful run replaces the speaker segments, which
   are ordered by speaker, then by start. */
VOCRIT_API vocrit_status vocrit_diarize_run(vocrit_diarize_session * session, const float * samples, int n_samples,
                                            const vocrit_diarize_params * params);
VOCRIT_API int vocrit_diarize_n_segments(const vocrit_diarize_session * session);
VOCRIT_API vocrit_status vocrit_diarize_get_segment(const vocrit_diarize_session * session, int index,
                                                    vocrit_speaker_segment * out);
VOCRIT_API vocrit_status vocrit_diarize_get_timings(const vocrit_diarize_session * session, vocrit_timings * out);

/* ---- language identification ------------------------------------------------------ */
/* Spoken-language identification on models with the VOCRIT_ROLE_LANGID role. */
typedef struct vocrit_langid_session vocrit_langid_session;

typedef struct vocrit_langid_info {
    uint64_t struct_size; /* 24 */
    int32_t sample_rate;
    int32_t n_labels;
    int32_t min_audio_ms; /* shorter audio is refused (21) */
    int32_t max_audio_ms; /* longer audio is cut to this length */
} vocrit_langid_info;

typedef struct vocrit_langid_session_params {
    uint64_t struct_size; /* 16; at least 12 */
    int32_t n_threads;    /* 0: the architecture's default */
} vocrit_langid_session_params;

typedef struct vocrit_langid_params {
    uint64_t struct_size;            /* 24; at least 20 */
    const char * const * languages;  /* label codes or aliases to choose from; null: all */
    int32_t n_languages;
} vocrit_langid_params;

typedef struct vocrit_langid_result {
    uint64_t struct_size; /* 16 */
    int32_t n_candidates;
    float allowed_mass;   /* probability the unrestricted model gave the allowed labels */
} vocrit_langid_result;

typedef struct vocrit_langid_candidate {
    uint64_t struct_size; /* 40 */
    int32_t label;
    const char * code;    /* valid while the model lives */
    const char * name;
    float probability;    /* among the allowed labels */
    float logit;
} vocrit_langid_candidate;

/* Set struct_size, zero the rest; a null pointer is ignored. Return their argument. */
VOCRIT_API vocrit_langid_info * vocrit_langid_info_init(vocrit_langid_info * p);
VOCRIT_API vocrit_langid_session_params * vocrit_langid_session_params_init(vocrit_langid_session_params * p);
VOCRIT_API vocrit_langid_params * vocrit_langid_params_init(vocrit_langid_params * p);
VOCRIT_API vocrit_langid_result * vocrit_langid_result_init(vocrit_langid_result * p);
VOCRIT_API vocrit_langid_candidate * vocrit_langid_candidate_init(vocrit_langid_candidate * p);

VOCRIT_API vocrit_status vocrit_langid_get_info(const vocrit_model * model, vocrit_langid_info * info);
/* Null for a model without the role or an index out of range. */
VOCRIT_API const char * vocrit_langid_label_code(const vocrit_model * model, int index);
VOCRIT_API const char * vocrit_langid_label_name(const vocrit_model * model, int index);
/* The label of a code or alias (exact, case-sensitive); -1 when unknown. */
VOCRIT_API int vocrit_langid_label_index(const vocrit_model * model, const char * code);
VOCRIT_API vocrit_status vocrit_langid_session_init(vocrit_model * model, const vocrit_langid_session_params * params,
                                                    vocrit_langid_session ** out);
VOCRIT_API void vocrit_langid_session_free(vocrit_langid_session * session);
VOCRIT_API void vocrit_langid_set_abort_callback(vocrit_langid_session * session, vocrit_abort_callback callback,
                                                 void * user);
/* Mono float samples at 16000 Hz, at least half a second; only the first 30 seconds are
   used. A null params allows every label. Candidates are ranked by probability. */
VOCRIT_API vocrit_status vocrit_langid_run(vocrit_langid_session * session, const float * samples, int n_samples,
                                           const vocrit_langid_params * params);
VOCRIT_API vocrit_status vocrit_langid_get_result(const vocrit_langid_session * session, vocrit_langid_result * out);
VOCRIT_API vocrit_status vocrit_langid_get_candidate(const vocrit_langid_session * session, int index,
                                                     vocrit_langid_candidate * out);
VOCRIT_API vocrit_status vocrit_langid_get_timings(const vocrit_langid_session * session, vocrit_timings * out);

#ifdef __cplusplus
}
#endif

#endif /* VOCRIT_H */
