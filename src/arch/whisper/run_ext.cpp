// The whisper run extension ("WHRN"): defaults, the hooks that accept and check it before a
// run, and the per-window trace records of the last run with their exported getters.
#include <cstring>
#include <string>
#include <vector>

#include "arch/whisper/decode.h"
#include "arch/whisper/whisper.h"
#include "core/base/boundary.h"
#include "core/base/log.h"

static_assert(sizeof(vocrit_whisper_run_ext) == 80, "vocrit_whisper_run_ext is 80 bytes");
// The size is part of the contract with callers: the trace getter writes everything after the
// first 8 bytes, that is 40 bytes, into a struct the caller allocated.
static_assert(sizeof(vocrit_whisper_chunk_trace) == 48, "vocrit_whisper_chunk_trace is 48 bytes");

namespace vocrit::whisper {

namespace {

constexpr uint32_t k_whrn = VOCRIT_EXT_KIND('W', 'H', 'R', 'N');
}  // namespace

// The architecture name is compared before the cast because static_cast does not check the real
// type at run time. Null stands for any other kind of session, and the getters below treat it as
// having no traces.
const WhisperSession * whisper_session_of(const vocrit_session * s) {
    if (s == nullptr || s->model == nullptr || s->model->arch == nullptr || s->model->arch->name == nullptr ||
        std::strcmp(s->model->arch->name, "whisper") != 0) {
        return nullptr;
    }
    return static_cast<const WhisperSession *>(s);
}

// The answer depends on slot and kind alone; the model is not consulted.
bool whisper_accepts_ext_kind(const vocrit_model * model, vocrit_ext_slot slot, uint32_t kind) {
    return slot == VOCRIT_EXT_SLOT_RUN && kind == k_whrn;
}

// Rejects unusable parameter combinations before any audio is processed: first the extension
// header, then the transcript prefix, then competing prompts. The first failure decides the
// returned status.
vocrit_status whisper_run_validate(const vocrit_session * session, const vocrit_run_params * params) {
    if (params == nullptr) {
        return vocrit_ext_check(nullptr, k_whrn, sizeof(vocrit_whisper_run_ext));
    }
    const auto * ext = static_cast<const vocrit_ext_header *>(params->ext);
    vocrit_status st = vocrit_ext_check(ext, k_whrn, sizeof(vocrit_whisper_run_ext));
    if (st != VOCRIT_OK) {
        return st;
    }
    if (params->prefix != nullptr && params->prefix[0] != '\0') {
        if (params->timestamps == VOCRIT_TIMESTAMPS_SEGMENT) {
            log_msg(VOCRIT_LOG_ERROR,
                    "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO");
            return VOCRIT_ERR_INVALID_ARG;
        }
        if (session == nullptr || session->model == nullptr) {
            return VOCRIT_ERR_INVALID_ARG;
        }
        const auto & m = *static_cast<const WhisperModel *>(session->model);
        std::vector<int> ids;
        // The limit applies to tokens, not characters, so the prefix has to be encoded here just
        // to be measured.
        st = whisper_prefix_ids(m, params->prefix, ids);
        if (st != VOCRIT_OK) {
            return st;
        }
        // The bound is exclusive: with 448 positions the limit is 224, so 223 tokens pass and 224
        // are refused. The message therefore reports limit - 1.
        const int limit = m.hparams.dec_max_target_positions / 2;
        if (static_cast<long long>(ids.size()) >= limit) {
            log_msg(VOCRIT_LOG_ERROR, "whisper run: transcript prefix is %zu tokens; the limit is %d", ids.size(),
                    limit - 1);
            return VOCRIT_ERR_INVALID_ARG;
        }
    }
    // Generic vocabulary or prompt text and the extension's own prompt would fill the same place
    // before the decoder start. Empty strings and zero counts do not count as a prompt, so an
    // extension that only sets thresholds can be combined with them.
    const bool generic = params->n_vocabulary >= 1 || (params->prompt != nullptr && params->prompt[0] != '\0');
    if (generic && ext != nullptr) {
        const auto * w = static_cast<const vocrit_whisper_run_ext *>(params->ext);
        const bool tokens = w->prompt_tokens != nullptr && w->n_prompt_tokens != 0;
        const bool text = w->initial_prompt != nullptr && w->initial_prompt[0] != '\0';
        if (tokens || text) {
            log_msg(VOCRIT_LOG_ERROR,
                    "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
                    "initial_prompt/prompt_tokens");
            return VOCRIT_ERR_INVALID_ARG;
        }
    }
    return VOCRIT_OK;
}

}  // namespace vocrit::whisper

extern "C" {

// Zeroes the struct first, so pointers, counts and flags not named below start as null, zero or
// off. The size and kind have to be written after that, since the header check needs them. Returns
// its argument, null included.
VOCRIT_API vocrit_whisper_run_ext * vocrit_whisper_run_ext_init(vocrit_whisper_run_ext * p) {
    if (p == nullptr) {
        return nullptr;
    }
    std::memset(static_cast<void *>(p), 0, sizeof *p);
    p->struct_size = sizeof *p;
    p->kind = VOCRIT_EXT_KIND('W', 'H', 'R', 'N');
    p->max_prompt_tokens = 223;
    p->temperature = 0.0f;
    p->temperature_increment = 0.2f;
    p->compression_ratio_threshold = 2.4f;
    p->logprob_threshold = -1.0f;
    p->no_speech_threshold = 0.6f;
    // With zero, the batched run uses its built-in seed, so repeated runs draw from the same
    // random sequences.
    p->seed = 0;
    p->max_initial_timestamp = 1.0f;
    return p;
}

// Call this before the trace getter, which refuses a struct whose struct_size is too small.
VOCRIT_API vocrit_whisper_chunk_trace * vocrit_whisper_chunk_trace_init(vocrit_whisper_chunk_trace * p) {
    if (p == nullptr) {
        return nullptr;
    }
    std::memset(static_cast<void *>(p), 0, sizeof *p);
    p->struct_size = sizeof *p;
    return p;
}

// A null session or one of another architecture reports zero windows rather than an error.
VOCRIT_API int vocrit_get_whisper_chunk_count(const vocrit_session * session) {
    return vocrit::guarded_value("vocrit_get_whisper_chunk_count", 0, [&] {
        const auto * s = vocrit::whisper::whisper_session_of(session);
        return s != nullptr ? static_cast<int>(s->chunk_traces.size()) : 0;
    });
}

VOCRIT_API vocrit_status vocrit_get_whisper_chunk_trace(const vocrit_session * session, int index,
                                                        vocrit_whisper_chunk_trace * out) {
    return vocrit::guarded("vocrit_get_whisper_chunk_trace", [&]() -> vocrit_status {
        if (out == nullptr) {
            return VOCRIT_ERR_INVALID_ARG;
        }
        if (out->struct_size < sizeof(vocrit_whisper_chunk_trace)) {
            return VOCRIT_ERR_STRUCT_SIZE;
        }
        // Only the first 48 bytes of a larger caller struct are written.
        const size_t tail = sizeof(vocrit_whisper_chunk_trace) - sizeof(uint64_t);
        // The first 8 bytes, which hold the caller's struct_size, are left alone. Clearing the
        // rest first means that a lookup without a record returns zeros, not stale data.
        std::memset(reinterpret_cast<unsigned char *>(out) + sizeof(uint64_t), 0, tail);
        const auto * s = vocrit::whisper::whisper_session_of(session);
        // A missing record is not an error: the status is still OK, so callers should take the
        // valid range from the chunk count.
        if (s == nullptr || index < 0 || static_cast<size_t>(index) >= s->chunk_traces.size()) {
            return VOCRIT_OK;
        }
        // Copies the same 40 bytes from the stored record, again skipping its header so that a
        // larger size declared by the caller survives.
        std::memcpy(reinterpret_cast<unsigned char *>(out) + sizeof(uint64_t),
                    reinterpret_cast<const unsigned char *>(&s->chunk_traces[static_cast<size_t>(index)]) +
                        sizeof(uint64_t),
                    tail);
        return VOCRIT_OK;
    });
}

}  // extern "C"
