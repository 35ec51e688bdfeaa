// Sessions: the base every session kind shares, and the recognition session with its
// result records, batch results and stream state.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "core/backend/cpu_threads.h"
#include "vocrit.h"

struct ggml_backend;
struct ggml_backend_sched;
struct ggml_context;

namespace vocrit {

struct BackendPlan;

// One speaker turn of a result.
struct SpeakerSegmentEntry {
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t speaker = 0;  // 1-based
    float confidence = std::numeric_limits<float>::quiet_NaN();
};

// Base of every session kind. Holds the compute scratch (backend instances, scheduler and
// graph context) only for the duration of one run. A model serves several sessions on
// different threads at once, so everything a run writes lives here or in the call, never on
// the model; a session itself is used by one thread at a time and takes no lock.
class SessionCore {
public:
    SessionCore();
    SessionCore(const SessionCore &) = delete;
    SessionCore & operator=(const SessionCore &) = delete;
    virtual ~SessionCore();

    // Called after the compute scratch has been released: architectures drop graphs and
    // other state that points into it.
    virtual void on_scratch_released() {}

    // Frees `sched`, `ctx` and `backends` (all end up empty), then calls on_scratch_released.
    void release_scratch();

    // Makes this session's own instances of the model's backends (`plan`, in its order) when
    // it has none, and attaches `cpu_threads` to the CPU one; the session's scheduler is built
    // over these, never over the model's backends. 0, or the status of instantiate_backends.
    vocrit_status ensure_backends(const BackendPlan & plan, const char * tag);

    // Attaches `cpu_threads` to the CPU backend among `backends` (or among `list`, or `cpu`, for a
    // session that keeps its own instances apart), for sessions that make their backends
    // themselves, and asks it for the session's thread count.
    void attach_cpu_threads();
    void attach_cpu_threads(const std::vector<ggml_backend *> & list);
    void attach_cpu_threads(ggml_backend * cpu);

    // Polls the abort callback; true (and `aborted` set, `stop` raised) when the caller asks to
    // stop; otherwise `stop` is lowered again.
    bool abort_requested();

    // A call that computes begins: `aborted` is cleared, and the time to the abort callback's
    // next ask from inside long work runs from now (`stop`).
    void begin_call();
    // `st`, or 13 when the abort callback stopped the call: a graph it cut short fails as a
    // compute does, and a call it stopped has no whole result, whatever the architecture made
    // of it.
    vocrit_status call_status(vocrit_status st) const { return aborted ? VOCRIT_ERR_ABORTED : st; }

    vocrit_model * model = nullptr;
    int32_t n_threads = 0;
    int64_t mel_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
    vocrit_abort_callback abort_cb = nullptr;
    void * abort_user = nullptr;
    bool aborted = false;
    // The abort callback as long work asks it (graphs, the front-end, host decoders): at most
    // every CallStop::k_poll_us, and raised once it said stop, so that every thread of the
    // call's work leaves off (abort_requested raises it too).
    CallStop stop;
    std::vector<ggml_backend *> backends;  // this session's own instances, for `sched`
    ggml_backend_sched * sched = nullptr;
    // The thread count of each graph on the CPU backend among `backends` (attached by
    // ensure_backends, or by whatever makes the session's CPU backend); it outlives them, and
    // what it learnt about the host holds for the session's next runs.
    CpuThreads cpu_threads;
    ggml_context * ctx = nullptr;
    bool owns_model = false;
    int32_t n_ctx = 0;
    int32_t kv_precision = 0;
};

// Stream states.
enum StreamState : int32_t {
    k_stream_idle = 0,
    k_stream_streaming = 1,
    k_stream_finalized = 2,
    k_stream_failed = 3,
};

// The state's name, for the lines that say why a call was refused.
inline const char * stream_state_name(int32_t state) {
    switch (state) {
        case k_stream_idle: return "idle";
        case k_stream_streaming: return "streaming";
        case k_stream_finalized: return "finalized";
        case k_stream_failed: return "failed";
        default: return "unknown";
    }
}

}  // namespace vocrit

// The recognition session; every speech-recognition architecture derives its session
// from it. Results stay valid until the next run, batch run, stream begin or reset.
struct vocrit_session : vocrit::SessionCore {
    struct TokenEntry {
        int32_t id = 0;
        std::string text;
        float p = std::numeric_limits<float>::quiet_NaN();
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t segment = 0;
        int32_t word = 0;
    };
    struct WordEntry {
        std::string text;
        int64_t start_ms = 0;
        int64_t end_ms = 0;
        int32_t segment = 0;
        int32_t first_token = 0;
        int32_t n_tokens = 0;
    };
    struct SegmentEntry {
        std::string text;
        int64_t t0_ms = 0;
        int64_t t1_ms = 0;
        int32_t first_word = 0;
        int32_t n_words = 0;
        int32_t first_token = 0;
        int32_t n_tokens = 0;
        int32_t speaker = 0;  // 1-based, 0 when unattributed
    };
    // One utterance's complete result (batch runs keep one per utterance).
    struct ResultSet {
        std::vector<TokenEntry> tokens;
        std::vector<WordEntry> words;
        std::vector<SegmentEntry> segments;
        std::vector<vocrit::SpeakerSegmentEntry> speaker_segments;
        std::string full_text;
        std::string raw_text;
        std::string detected_language;
        int32_t timestamp_kind = 0;
        bool has_result = false;
        int32_t status = 0;
        int64_t mel_us = 0;
        int64_t encode_us = 0;
        int64_t decode_us = 0;
    };

    ~vocrit_session() override;

    // Empties the current result and the stream's text state; leaves `truncated`, the
    // stream state, the batch results and the timings alone.
    void clear_result();
    // The current result, the three timings and `status` as one result set.
    ResultSet capture_result(int32_t status) const;
    // Makes a result set the current result (the plain getters then read it).
    void restore_result(const ResultSet & set);

    std::vector<TokenEntry> tokens;
    std::vector<WordEntry> words;
    std::vector<SegmentEntry> segments;
    std::vector<vocrit::SpeakerSegmentEntry> speaker_segments;
    std::string full_text;
    std::string raw_text;
    std::vector<ResultSet> batch_results;
    std::string detected_language;
    int32_t timestamp_kind = 0;  // 0 none, 2 segment, 3 word, 4 token
    bool has_result = false;
    bool truncated = false;              // decoding hit a length cap
    bool stopped_by_repetition = false;  // set with `truncated` by the repetition guard

    // Stream state.
    int32_t stream_state = vocrit::k_stream_idle;
    int32_t revision = 0;
    int32_t n_committed_segments = 0;
    int32_t n_committed_words = 0;
    int32_t n_committed_tokens = 0;
    int32_t last_status = 0;
    int64_t received_us = 0;
    int64_t committed_us = 0;
    int32_t text_policy = 0;
    int32_t agreement_depth = 0;
    std::string stream_language;
    std::string stream_target;
    std::vector<std::string> stream_terms;
    std::vector<const char *> stream_term_ptrs;
    std::string stream_prompt;
    std::string committed_text;
    std::string tentative_text;
    uint64_t stable_len = 0;
    std::deque<std::string> hypotheses;
};
