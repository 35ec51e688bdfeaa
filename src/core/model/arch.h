// The architecture record: one constant table of hooks per architecture, found by name in
// the registry. A slot an architecture does not provide is null.
//
// Sessions share their model. A model is loaded once and serves any number of sessions, and
// the hooks of several sessions of one model run at the same time on different threads (one
// session is used by one thread at a time; neither takes a lock). Every architecture keeps
// to this:
// - Once `load` has returned, the model is only read: weights in the model's buffers,
//   hyper-parameters, the tokenizer, the front-end, tables built at load. Nothing is written
//   to it later, not even lazily: no caches, graphs, projections or scratch on the model,
//   and every tensor the model creates is named at load (a graph build names an unnamed leaf
//   it reaches, so it would write to the model).
// - Everything a run, batch, stream or host decoder writes belongs to the session or to the
//   call: backend instances, schedulers, graph contexts, kept graphs and projections,
//   scratch buffers, states. Compute on the session's own backend instances
//   (`SessionCore::ensure_backends`), never on the model's: a ggml backend instance keeps
//   per-instance scratch, such as the CPU backend's work buffer.
// - No mutable global or function-local static state; one-time tables are built under
//   thread-safe initialisation and then only read. Where one object must be shared
//   nonetheless, it is guarded, and its comment says which object and why.
#pragma once

#include <cstdint>

#include "core/model/ops_tables.h"
#include "vocrit.h"

namespace vocrit {

struct Loader;

struct Arch {
    // Matched exactly against the file's "general.architecture".
    const char * name;
    // Builds the model and stores it in *out on success; params are never null here.
    vocrit_status (*load)(Loader & loader, const vocrit_model_load_params * params, vocrit_model ** out);
    vocrit_status (*init_context)(vocrit_model * model, const vocrit_session_params * params, vocrit_session ** out);
    vocrit_status (*run)(vocrit_session * session, const float * samples, int n, const vocrit_run_params * params);
    vocrit_status (*run_batch)(vocrit_session * session, const float * const * samples, const int * counts, int n,
                               const vocrit_run_params * params);
    vocrit_status (*stream_validate)(const vocrit_session * session, const vocrit_run_params * run,
                                     const vocrit_stream_params * stream);
    vocrit_status (*stream_begin)(vocrit_session * session, const vocrit_run_params * run,
                                  const vocrit_stream_params * stream);
    vocrit_status (*stream_feed)(vocrit_session * session, const float * samples, int n, vocrit_stream_update * update);
    vocrit_status (*stream_finalize)(vocrit_session * session, vocrit_stream_update * update);
    void (*stream_reset)(vocrit_session * session);
    // Whether the architecture takes an extension block of this kind in this slot.
    bool (*accepts_ext_kind)(const vocrit_model * model, vocrit_ext_slot slot, uint32_t kind);
    vocrit_status (*run_validate)(const vocrit_session * session, const vocrit_run_params * params);
    const DiarizeOps * diarize_ops;
    const LangidOps * langid_ops;
    const VadOps * vad_ops;
};

static_assert(sizeof(Arch) == 15 * sizeof(void *), "vocrit::Arch has fifteen pointer-sized slots");

// The record of an offline recogniser: load, sessions, runs and batches, and the run check
// when it has one; no streams, extension blocks or other roles.
constexpr Arch offline_recogniser(const char * name, decltype(Arch::load) load, decltype(Arch::init_context) init_context,
                                  decltype(Arch::run) run, decltype(Arch::run_batch) run_batch,
                                  decltype(Arch::run_validate) run_validate = nullptr) {
    return Arch{name,    load,    init_context, run,          run_batch, nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr,      run_validate, nullptr,   nullptr, nullptr};
}

// The record of a streaming recogniser: an offline recogniser's hooks, the stream hooks and
// the extension blocks it takes; no run checks or other roles.
constexpr Arch streaming_recogniser(const char * name, decltype(Arch::load) load,
                                    decltype(Arch::init_context) init_context, decltype(Arch::run) run,
                                    decltype(Arch::run_batch) run_batch,
                                    decltype(Arch::stream_validate) stream_validate,
                                    decltype(Arch::stream_begin) stream_begin, decltype(Arch::stream_feed) stream_feed,
                                    decltype(Arch::stream_finalize) stream_finalize,
                                    decltype(Arch::stream_reset) stream_reset,
                                    decltype(Arch::accepts_ext_kind) accepts_ext_kind) {
    return Arch{name,         load,         init_context,     run,     run_batch, stream_validate, stream_begin,
                stream_feed,  stream_finalize, stream_reset, accepts_ext_kind, nullptr, nullptr,  nullptr, nullptr};
}

// The record of a model that serves a role other than recognition (diarization, language
// identification or voice activity) through its table: load and the role's operations, with
// the extension blocks it takes; no sessions, runs or streams.
constexpr Arch role_model(const char * name, decltype(Arch::load) load,
                          decltype(Arch::accepts_ext_kind) accepts_ext_kind, const DiarizeOps * diarize_ops,
                          const LangidOps * langid_ops, const VadOps * vad_ops) {
    return Arch{name,    load,    nullptr,          nullptr, nullptr,     nullptr,    nullptr, nullptr,
                nullptr, nullptr, accepts_ext_kind, nullptr, diarize_ops, langid_ops, vad_ops};
}

}  // namespace vocrit
