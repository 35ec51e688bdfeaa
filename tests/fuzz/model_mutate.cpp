// vocrit-fuzz-model: a seeded mutation loop over the model-load path. Tiny parakeet models
// (every head and the optional parts) are written, broken in one way per case (flipped or
// overwritten bytes, a cut file, a key of another type or value, a tensor of another shape
// or type, a missing key or tensor), then loaded, given a session and run on a short signal.
// Any status is a pass; a crash, an abort, a sanitizer report or a hang is the finding.
//
//   vocrit-fuzz-model [CASES [SEED [FIRST [ARCH]]]]
//
// Case i is made from SEED and i alone, so `vocrit-fuzz-model 1 SEED i` replays it; with
// VOCRIT_FUZZ_VERBOSE=1 each case is described on stderr before it runs. ARCH (default
// parakeet, which takes every mutation below) may name another architecture's tiny model, or
// "all" for one architecture per case: those take the byte-level damage, and a loaded model
// is given what its roles offer. VOCRIT_FUZZ_KEEP=DIR keeps every case's file there as
// <arch>-<i>.gguf, to be replayed through the worker.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "arch/parakeet/fixture.h"
#include "support/arch_fixtures/arch_fixtures.h"
#include "gguf.h"
#include "support/files.h"
#include "vocrit.h"

namespace {

using vocrit::testing::GgufFixture;
using vocrit::testing::TempDir;
using vocrit::testing::TinyParakeet;

// Limit for one case. alarm() is armed with it just before the load and cancelled after the run,
// so making the file is not timed. When it runs out, on_alarm aborts the process, which turns a
// hang into a crash that a calling script can see.
constexpr unsigned k_case_seconds = 60;

using Rng = std::mt19937_64;

// Draws from 0 to n - 1, both included. n must be at least 1: for 0 the bound wraps and the draw
// spans the full 64 bits. A call advances rng, so adding, removing or reordering draws changes
// what the rest of a case does, and old case numbers no longer replay the same damage. The
// standard leaves the distribution's algorithm open, so a replay also needs the same standard
// library.
uint64_t pick(Rng & rng, uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); }

// The seed models: each head, and the optional parts that have their own load paths.
TinyParakeet variant(int v) {
    // The default model is itself seed 0, and the other cases change just the fields their part
    // needs. A v outside the switch gives that default too, so a new case has no effect until
    // k_variants counts it.
    TinyParakeet m;
    switch (v) {
        case 0: break;
        case 1: m.head = "rnnt"; break;
        case 2: m.head = "ctc"; break;
        case 3: m.vad = true; break;
        case 4: m.prompt = true; break;
        case 5:
            m.att_style = "chunked_limited";
            m.att_left = 4;
            m.att_right = 1;
            break;
        case 6:
            m.att_style = "chunked_limited_with_rc";
            m.chunk_left = {4};
            m.chunk_chunk = {2};
            m.chunk_right = {1};
            break;
        case 7:
            m.spk_kernel = true;
            m.bg_spk_kernel = true;
            break;
        case 8:
            m.use_bias = true;
            m.conv_norm = "layer_norm";
            m.matrix_type = GGML_TYPE_F16;
            m.kernel_type = GGML_TYPE_F16;
            break;
    }
    return m;
}
// Has to match the cases of variant(): it sizes the seed tables in main and bounds the draw of v.
// Raising it changes that draw, and with it what an old SEED and i pair stands for.
constexpr int k_variants = 9;

// The type is kept beside the name so that mutate_key can leave it in place and change the value
// alone.
struct KeyInfo {
    std::string name;
    gguf_type type;
};

// The keys a seed model file has, read back with ggml's reader.
std::vector<KeyInfo> keys_of(const std::string & path) {
    // With no_alloc set and no ggml context asked for, the reader parses the keys and tensor
    // descriptions without loading tensor data.
    gguf_init_params p{true, nullptr};
    gguf_context * ctx = gguf_init_from_file(path.c_str(), p);
    std::vector<KeyInfo> out;
    // A file that ggml cannot read gives an empty list. main draws an index below the list's size,
    // so a seed has to yield at least one key here.
    if (ctx == nullptr) return out;
    for (int64_t i = 0; i < gguf_get_n_kv(ctx); ++i) {
        // gguf_get_key points into ctx, so the name is copied into a std::string before gguf_free
        // below.
        out.push_back({gguf_get_key(ctx, i), gguf_get_kv_type(ctx, i)});
    }
    gguf_free(ctx);
    return out;
}

// Finds where the metadata ends and the tensor data begins. An unreadable file gives 0, which
// mutate_bytes takes as "no known end" and then treats the whole file as metadata.
size_t data_offset_of(const std::string & path) {
    gguf_init_params p{true, nullptr};
    gguf_context * ctx = gguf_init_from_file(path.c_str(), p);
    if (ctx == nullptr) return 0;
    const size_t off = gguf_get_data_offset(ctx);
    gguf_free(ctx);
    return off;
}

// Small counts, neighbours of powers of two and the limits of 32-bit integers. They are held in 64
// bits and cut to the key's width in mutate_key: 1 << 40 becomes 0 as u32, and 0xFFFFFFFF becomes
// -1 as i32.
const int64_t k_ints[] = {0, 1, 2, 3, -1, -2, 7, 8, 15, 16, 17, 31, 32, 64, 100, 255, 256, 4096, 65535, 65536,
                          1 << 20, 0x7FFFFFFF, -0x7FFFFFFF - 1, static_cast<int64_t>(0xFFFFFFFFu),
                          static_cast<int64_t>(1) << 40};

int64_t some_int(Rng & rng) {
    // One draw in four gives -8 to 55. The cast to a signed type comes before the subtraction, so
    // a draw of 3 gives -5 and does not wrap.
    if (pick(rng, 4) == 0) return static_cast<int64_t>(pick(rng, 64)) - 8;
    return k_ints[pick(rng, sizeof k_ints / sizeof k_ints[0])];
}

float some_float(Rng & rng) {
    // Signed zeros, infinities, NaN and magnitudes near the ends of the float range: 3.0e38 still
    // fits, but doubling it overflows to infinity.
    static const float k[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1e-30f, 1e30f, -1e30f, 3.0e38f, NAN, INFINITY,
                              -INFINITY, 16000.0f, 8000.0f, 0.97f, 30.0f};
    if (pick(rng, 4) == 0) return std::uniform_real_distribution<float>(-100.0f, 100.0f)(rng);
    return k[pick(rng, sizeof k / sizeof k[0])];
}

std::string some_string(Rng & rng) {
    // The table mixes setting words, some of them used by variant(), with bytes that are not valid
    // UTF-8 (\xFF\xFE) and a string with a line break. One draw in six is instead a run of 0 to
    // 299 letters.
    static const char * k[] = {"", "tdt", "rnnt", "ctc", "mel", "hann", "hamming", "per_feature", "none",
                               "relu", "silu", "tanh", "unigram", "bpe", "regular", "chunked_limited",
                               "chunked_limited_with_rc", "batch_norm", "layer_norm", "ff", "parakeet",
                               "whisper", "target_lang", "\xFF\xFE", "a\nb"};
    if (pick(rng, 6) == 0) return std::string(static_cast<size_t>(pick(rng, 300)), 'x');
    return k[pick(rng, sizeof k / sizeof k[0])];
}

// Sets `key` to a value of a random type in the fixture (after the standard keys, so it wins).
std::string mutate_key(Rng & rng, GgufFixture & f, const std::string & key, gguf_type was) {
    // Half the time keep the type and change only the value.
    int kind = static_cast<int>(pick(rng, 10));
    // The other half keeps the kind drawn above from all ten, which may still land on the old
    // type. Types without a case in this switch, such as u64, keep that random kind as well.
    if (pick(rng, 2) == 0) {
        switch (was) {
            case GGUF_TYPE_UINT32: kind = 0; break;
            case GGUF_TYPE_INT32: kind = 1; break;
            case GGUF_TYPE_FLOAT32: kind = 3; break;
            case GGUF_TYPE_BOOL: kind = 4; break;
            case GGUF_TYPE_STRING: kind = 5; break;
            // An array stays an array, but its element type is drawn again: 6 plus 0 to 3 selects
            // strings, i32, u32 or f32.
            case GGUF_TYPE_ARRAY: kind = 6 + static_cast<int>(pick(rng, 4)); break;
            default: break;
        }
    }
    // Array length: 0 in a quarter of the draws, otherwise below 5000 one time in three and below
    // 12 the other two. It is drawn for scalar kinds too, so moving it into the array cases would
    // change the values that follow.
    const size_t n = pick(rng, 4) == 0 ? 0 : static_cast<size_t>(pick(rng, 3) == 0 ? pick(rng, 5000) : pick(rng, 12));
    switch (kind) {
        case 0: {
            const auto v = static_cast<uint32_t>(some_int(rng));
            f.u32(key, v);
            return "u32 " + std::to_string(v);
        }
        case 1: {
            const auto v = static_cast<int32_t>(some_int(rng));
            f.i32(key, v);
            return "i32 " + std::to_string(v);
        }
        case 2: {
            const auto v = static_cast<uint64_t>(some_int(rng));
            f.u64(key, v);
            return "u64 " + std::to_string(v);
        }
        case 3: {
            const float v = some_float(rng);
            f.f32(key, v);
            return "f32 " + std::to_string(v);
        }
        case 4: {
            const bool v = pick(rng, 2) != 0;
            f.boolean(key, v);
            return std::string("bool ") + (v ? "true" : "false");
        }
        case 5: {
            const std::string v = some_string(rng);
            f.str(key, v);
            return "str \"" + v.substr(0, 40) + "\"";
        }
        case 6: {
            std::vector<std::string> v(n);
            // A third of the entries come from some_string and the rest are single lower-case
            // letters, so a long array holds many duplicates.
            for (auto & s : v) s = pick(rng, 3) == 0 ? some_string(rng) : std::string(1, static_cast<char>('a' + pick(rng, 26)));
            f.strs(key, v);
            return "strs[" + std::to_string(n) + "]";
        }
        case 7: {
            std::vector<int32_t> v(n);
            for (auto & x : v) x = static_cast<int32_t>(some_int(rng));
            f.i32s(key, v);
            return "i32s[" + std::to_string(n) + "]";
        }
        case 8: {
            std::vector<uint32_t> v(n);
            for (auto & x : v) x = static_cast<uint32_t>(some_int(rng));
            f.u32s(key, v);
            return "u32s[" + std::to_string(n) + "]";
        }
        default: {
            std::vector<float> v(n);
            for (auto & x : v) x = some_float(rng);
            f.f32s(key, v);
            return "f32s[" + std::to_string(n) + "]";
        }
    }
}

// A tensor of another shape or type (values seeded), in place of a catalogue one.
std::string mutate_tensor(Rng & rng, TinyParakeet & m) {
    // A local copy: t refers into it until the return below, so specs has to outlive the
    // set_tensor call that changes the model.
    const auto specs = m.tensors();
    const auto & t = specs[pick(rng, specs.size())];
    std::vector<int64_t> ne = t.ne;
    ggml_type type = t.type;
    std::string what;
    switch (pick(rng, 6)) {
        case 0: {
            const size_t d = pick(rng, ne.size());
            ne[d] += pick(rng, 2) == 0 ? 1 : -1;
            // An extent of 1 taken down to 0 is set to 2, so the tensor still has elements and its
            // shape still differs from the catalogue's.
            if (ne[d] < 1) ne[d] = 2;
            what = "extent " + std::to_string(d) + " to " + std::to_string(ne[d]);
            break;
        }
        case 1: {
            const size_t d = pick(rng, ne.size());
            ne[d] = ne[d] == 1 ? 3 : 1;
            what = "extent " + std::to_string(d) + " to " + std::to_string(ne[d]);
            break;
        }
        case 2:
            // ggml tensors have at most four extents, so a full shape loses its last one where a
            // smaller one grows.
            if (ne.size() < 4) {
                ne.push_back(2);
                what = "one more extent";
            } else {
                ne.pop_back();
                what = "one extent less";
            }
            break;
        case 3:
            // A lone extent is kept, so that the shape does not become empty, and a second one is
            // added instead.
            if (ne.size() > 1) {
                ne.pop_back();
                what = "one extent less";
            } else {
                ne.push_back(3);
                what = "one more extent";
            }
            break;
        case 4: {
            static const ggml_type k[] = {GGML_TYPE_F16, GGML_TYPE_I32, GGML_TYPE_BF16, GGML_TYPE_F32};
            // The draw may give the type the tensor already has; the case then changes the values
            // alone.
            type = k[pick(rng, 4)];
            what = std::string("type ") + ggml_type_name(type);
            break;
        }
        default:
            if (ne.size() >= 2) {
                // A swap keeps the element count, so a check of the total size alone would not
                // notice it: [16, 32] becomes [32, 16]. A square matrix keeps its shape and just
                // gets new values.
                std::swap(ne[0], ne[1]);
                what = "extents 0 and 1 swapped";
            } else {
                ne[0] *= 2;
                what = "extent 0 doubled";
            }
            break;
    }
    // The count follows the changed shape, so the data fits the description and the loader meets a
    // well-formed file with a wrong tensor. A [8, 3] tensor given a further extent of 2 gets 48
    // values.
    int64_t count = 1;
    for (const int64_t e : ne) count *= e;
    std::vector<float> values(static_cast<size_t>(count));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (auto & v : values) v = u(rng);
    m.set_tensor(t.name, type, ne, values);
    return "tensor " + t.name + ": " + what;
}

// A consistent file of an odd geometry: the tensors follow the changed sizes, so only the
// loader's own checks of the sizes stand between them and the graphs.
std::string mutate_geometry(Rng & rng, TinyParakeet & m) {
    // Zero, small sizes and neighbours of powers of two, such as 7, 8, 9 and 32, 33. v is drawn
    // before the switch although the last two cases do not use it, so those cases depend on this
    // draw as well.
    static const int k[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 17, 24, 32, 33, 64};
    const int v = k[pick(rng, sizeof k / sizeof k[0])];
    switch (pick(rng, 12)) {
        case 0: m.n_layers = v; return "n_layers " + std::to_string(v);
        case 1: m.d_model = v; return "d_model " + std::to_string(v);
        case 2:  // the fixture divides by it; a zero in the file comes from the key mutations
            m.n_heads = v == 0 ? 3 : v;
            return "n_heads " + std::to_string(m.n_heads);
        case 3: m.d_ff = v; return "d_ff " + std::to_string(v);
        case 4: m.conv_kernel = v; return "conv_kernel " + std::to_string(v);
        case 5: m.subsampling_channels = v; return "subsampling_channels " + std::to_string(v);
        case 6: m.num_mels = v; return "num_mels " + std::to_string(v);
        case 7: m.pred_hidden = v; return "pred_hidden " + std::to_string(v);
        case 8: m.pred_layers = v; return "pred_layers " + std::to_string(v);
        case 9: m.joint_hidden = v; return "joint_hidden " + std::to_string(v);
        case 10: {
            // The list gets 0 to 5 entries. The remainder keeps the sign of some_int, so they run
            // from -8 to 8: -2 stays -2 and 4096 becomes 1.
            m.durations.resize(pick(rng, 6));
            for (auto & d : m.durations) d = static_cast<int32_t>(some_int(rng) % 9);
            return "durations of " + std::to_string(m.durations.size());
        }
        default: {
            const size_t n = pick(rng, 4);
            m.pieces.resize(n);
            for (size_t i = 0; i < n; ++i) m.pieces[i] = some_string(rng);
            return "vocabulary of " + std::to_string(n);
        }
    }
}

// Byte-level damage to a written file.
std::string mutate_bytes(Rng & rng, std::vector<unsigned char> & bytes, size_t header_end) {
    if (bytes.empty()) return "empty";
    // A header_end of 0, or one past the end of the buffer, makes all the bytes count as metadata.
    // meta is at least 1 either way, as pick needs, because an empty buffer has returned above.
    const size_t meta = header_end > 0 && header_end <= bytes.size() ? header_end : bytes.size();
    switch (pick(rng, 5)) {
        case 0: {  // flips in the metadata
            const int n = 1 + static_cast<int>(pick(rng, 4));
            // Two flips may fall on the same bit and undo each other.
            for (int i = 0; i < n; ++i) bytes[pick(rng, meta)] ^= static_cast<unsigned char>(1u << pick(rng, 8));
            return "flipped " + std::to_string(n) + " metadata bits";
        }
        case 1: {  // flips anywhere
            const int n = 1 + static_cast<int>(pick(rng, 16));
            for (int i = 0; i < n; ++i) bytes[pick(rng, bytes.size())] = static_cast<unsigned char>(pick(rng, 256));
            return "replaced " + std::to_string(n) + " bytes";
        }
        case 2: {  // a cut file
            // A third of the cuts fall inside the metadata and the others anywhere. `at` is below
            // the size, so at least one byte goes, and 0 leaves an empty file.
            const size_t at = pick(rng, 3) == 0 ? pick(rng, meta) : pick(rng, bytes.size());
            bytes.resize(at);
            return "cut at " + std::to_string(at);
        }
        case 3: {  // an integer field of the metadata overwritten with an edge value
            static const uint64_t k[] = {0, 1, 0xFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 0x80000000,
                                         0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull, 1ull << 32, 13, 4096};
            const size_t width = size_t(1) << pick(rng, 4);
            if (meta < width) return "nothing";
            // The + 1 lets a field end exactly where the metadata ends: with meta 100 and width 8,
            // `at` runs from 0 to 92. It is not aligned to real fields, so one write may straddle
            // two of them.
            const size_t at = pick(rng, meta - width + 1);
            const uint64_t v = k[pick(rng, sizeof k / sizeof k[0])];
            // Copies the first `width` bytes of v, which are the low ones on a little-endian
            // machine: 0xFFFF at width 1 writes 0xFF, and 0x80000000 at width 2 writes zeros.
            std::memcpy(bytes.data() + at, &v, width);
            return "field of " + std::to_string(width) + " at " + std::to_string(at);
        }
        default: {  // float weights set to NaN, infinity or huge
            // Also returns when the whole file counts as metadata. Past this point there are more
            // than four data bytes, so the slot count below is at least 1.
            if (bytes.size() <= meta + 4) return "nothing";
            static const float k[] = {NAN, INFINITY, -INFINITY, 3.0e38f, 0.0f};
            const int n = 1 + static_cast<int>(pick(rng, 64));
            for (int i = 0; i < n; ++i) {
                // Steps of four bytes from the start of the data replace an F32 weight as a whole;
                // in an F16 tensor one write covers two values. Ten data bytes give two slots, at
                // meta and meta + 4.
                const size_t at = meta + pick(rng, (bytes.size() - meta) / 4) * 4;
                if (at + 4 <= bytes.size()) std::memcpy(bytes.data() + at, &k[pick(rng, 5)], 4);
            }
            return "weights set to edge floats";
        }
    }
}

// Two tones, 220 Hz and 1900 Hz, sampled at 16 kHz. Their sum stays within 0.4, and 8000 samples
// are half a second. The name overloads the C library's signal(), and main calls both, told apart
// by their arguments.
std::vector<float> signal(size_t n) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        s[i] = 0.3f * std::sin(2.0f * 3.14159265f * 220.0f * t) + 0.1f * std::sin(2.0f * 3.14159265f * 1900.0f * t);
    }
    return s;
}

// Runs as a signal handler, perhaps while the interrupted code holds a heap or stdio lock, so it
// uses write and abort, which are async-signal-safe, and not fprintf. sizeof msg - 1 leaves out
// the closing zero byte.
void on_alarm(int) {
    static const char msg[] = "vocrit-fuzz-model: a case ran too long (hang)\n";
    (void)!write(2, msg, sizeof msg - 1);
    abort();
}

bool verbose() {
    const char * v = std::getenv("VOCRIT_FUZZ_VERBOSE");
    // Looks at the first character alone: "1" turns it on, "true" does not.
    return v != nullptr && v[0] == '1';
}

// How far the cases got. A case counts as run after it counted as a session, and as a session
// after it counted as loaded. If `loaded` stays near zero, the damage is stopping at the load and
// the graphs are hardly exercised.
struct Reached {
    long loaded = 0, sessions = 0, runs = 0;
};

// A loaded model's session and run; every status is an answer.
void recognise(Reached & reached, vocrit_model * model, const std::vector<float> & audio) {
    vocrit_session_params sp;
    vocrit_session_params_init(&sp);
    // One thread, so that thread timing plays no part when a case is replayed.
    sp.n_threads = 1;
    vocrit_session * session = nullptr;
    if (vocrit_session_init(model, &sp, &session) == VOCRIT_OK) {
        ++reached.sessions;
        vocrit_run_params rp;
        vocrit_run_params_init(&rp);
        // After a successful run the text and tokens are read and thrown away, so that the result
        // accessors also meet what a damaged model produced.
        if (vocrit_run(session, audio.data(), static_cast<int>(audio.size()), &rp) == VOCRIT_OK) {
            ++reached.runs;
            (void)vocrit_full_text(session);
            for (int i = 0; i < vocrit_n_tokens(session); ++i) {
                vocrit_token t;
                vocrit_token_init(&t);
                (void)vocrit_get_token(session, i, &t);
            }
        }
        // The session goes first: both callers free the model after this function returns.
        vocrit_session_free(session);
    }
}

// Loads a model on the CPU, counting it as reached; null when the load refused the file.
vocrit_model * load_on_cpu(Reached & reached, const std::string & path) {
    vocrit_model_load_params lp;
    vocrit_model_load_params_init(&lp);
    lp.backend = VOCRIT_BACKEND_CPU;
    vocrit_model * model = nullptr;
    const vocrit_status ls = vocrit_model_load_file(path.c_str(), &lp, &model);
    if (verbose()) std::fprintf(stderr, "  load: %d\n", static_cast<int>(ls));
    // A refused file leaves the caller nothing to free.
    if (ls != VOCRIT_OK) return nullptr;
    ++reached.loaded;
    return model;
}

// Load, session, run.
void exercise(Reached & reached, const std::string & path, const std::vector<float> & audio) {
    vocrit_model * model = load_on_cpu(reached, path);
    if (model == nullptr) return;
    recognise(reached, model, audio);
    vocrit_model_free(model);
}

// Load, then what the model's roles offer (recognition, diarization or language
// identification) on the signal, on one thread.
void exercise_roles(Reached & reached, const std::string & path, const std::vector<float> & audio) {
    vocrit_model * model = load_on_cpu(reached, path);
    if (model == nullptr) return;
    const uint32_t roles = vocrit_model_roles(model);
    const int n = static_cast<int>(audio.size());
    // The first role that matches is the one exercised: a model with both recognition and
    // diarization gets recognition alone, and one with none of the three is just loaded and freed.
    if ((roles & VOCRIT_ROLE_RECOGNITION) != 0) {
        recognise(reached, model, audio);
    } else if ((roles & VOCRIT_ROLE_DIARIZATION) != 0) {
        vocrit_diarize_session_params sp;
        vocrit_diarize_session_params_init(&sp)->n_threads = 1;
        vocrit_diarize_session * s = nullptr;
        if (vocrit_diarize_session_init(model, &sp, &s) == VOCRIT_OK) {
            ++reached.sessions;
            if (vocrit_diarize_run(s, audio.data(), n, nullptr) == VOCRIT_OK) ++reached.runs;
            vocrit_diarize_session_free(s);
        }
    } else if ((roles & VOCRIT_ROLE_LANGID) != 0) {
        vocrit_langid_session_params sp;
        vocrit_langid_session_params_init(&sp)->n_threads = 1;
        vocrit_langid_session * s = nullptr;
        if (vocrit_langid_session_init(model, &sp, &s) == VOCRIT_OK) {
            ++reached.sessions;
            if (vocrit_langid_run(s, audio.data(), n, nullptr) == VOCRIT_OK) ++reached.runs;
            vocrit_langid_session_free(s);
        }
    }
    vocrit_model_free(model);
}

// The byte-level loop over other architectures' tiny models (ARCH other than parakeet).
int fuzz_archs(long cases, uint64_t seed, long first, const std::string & arch) {
    std::vector<const vocrit::testing::FixtureWriter *> writers;
    for (const auto & w : vocrit::testing::arch_fixtures()) {
        // The pointers are used until the end of the function, so they count on arch_fixtures()
        // handing out a list that lasts that long.
        if (arch == "all" || arch == w.name) writers.push_back(&w);
    }
    if (writers.empty()) {
        std::fprintf(stderr, "vocrit-fuzz-model: no architecture \"%s\"\n", arch.c_str());
        return 2;
    }
    const char * keep = std::getenv("VOCRIT_FUZZ_KEEP");
    TempDir dir;
    std::vector<std::vector<unsigned char>> seed_bytes(writers.size());
    std::vector<size_t> seed_meta(writers.size());
    // Each fixture is written once and kept in memory; the cases then damage copies of its bytes.
    for (size_t a = 0; a < writers.size(); ++a) {
        const std::string p = dir.file(std::string(writers[a]->name) + ".gguf");
        writers[a]->write(p);
        seed_bytes[a] = vocrit::testing::read_bytes(p);
        seed_meta[a] = data_offset_of(p);
    }
    const std::vector<float> audio = signal(16000);
    Reached reached;
    for (long i = first; i < first + cases; ++i) {
        Rng rng(seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(i));
        // The index depends on how many architectures matched, so a case found with ARCH "all" has
        // to be replayed with "all" and not with the name it printed.
        const size_t a = static_cast<size_t>(pick(rng, writers.size()));
        auto bytes = seed_bytes[a];
        const std::string what = mutate_bytes(rng, bytes, seed_meta[a]);
        const std::string name = std::string(writers[a]->name) + "-" + std::to_string(i) + ".gguf";
        // With a keep directory a case gets a file of its own; otherwise the next case overwrites
        // this one.
        const std::string path = keep != nullptr ? std::string(keep) + "/" + name : dir.file("case.gguf");
        vocrit::testing::write_bytes(path, bytes);
        if (verbose()) std::fprintf(stderr, "case %ld (%s): %s\n", i, writers[a]->name, what.c_str());
        alarm(k_case_seconds);
        exercise_roles(reached, path, audio);
        alarm(0);
    }
    std::printf("vocrit-fuzz-model: %ld cases of %s from seed %llu, no crash (%ld loaded, %ld with a session, %ld run)\n",
                cases, arch.c_str(), static_cast<unsigned long long>(seed), reached.loaded, reached.sessions,
                reached.runs);
    return 0;
}

}  // namespace

int main(int argc, char ** argv) {
    const long cases = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200;
    const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
    const long first = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 0;
    const std::string arch = argc > 4 ? argv[4] : "parakeet";
    signal(SIGALRM, on_alarm);
    // Refusals are an expected outcome here, so the library's log lines are dropped unless verbose
    // output was asked for.
    if (!verbose()) vocrit_log_set([](vocrit_log_level, const char *, void *) {}, nullptr);
    if (arch != "parakeet") return fuzz_archs(cases, seed, first, arch);

    TempDir dir;
    // The seeds, written once: their bytes, metadata ends and keys.
    std::vector<std::vector<unsigned char>> seed_bytes(k_variants);
    std::vector<size_t> seed_meta(k_variants);
    std::vector<std::vector<KeyInfo>> seed_keys(k_variants);
    for (int v = 0; v < k_variants; ++v) {
        const std::string p = dir.file("seed" + std::to_string(v) + ".gguf");
        variant(v).write(p);
        seed_bytes[v] = vocrit::testing::read_bytes(p);
        seed_meta[v] = data_offset_of(p);
        seed_keys[v] = keys_of(p);
    }
    const std::vector<float> audio = signal(8000);
    const std::string path = dir.file("case.gguf");
    Reached reached;

    for (long i = first; i < first + cases; ++i) {
        // The product wraps modulo 2^64. The multiplier is odd, so two different seeds do not
        // start the same case from the same number. Seed 1 and case 5 start from the multiplier
        // plus 5. fuzz_archs uses the same rule.
        Rng rng(seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(i));
        const int v = static_cast<int>(pick(rng, k_variants));
        std::string what;
        const uint64_t kind = pick(rng, 10);
        // Out of ten: four cases damage bytes, three change keys, one a tensor, one the geometry,
        // and one leaves out a key or a tensor.
        if (kind < 4) {
            auto bytes = seed_bytes[v];
            what = mutate_bytes(rng, bytes, seed_meta[v]);
            vocrit::testing::write_bytes(path, bytes);
        } else {
            // From here on the change is made to the fixture and the file is written anew, so it
            // stays well formed as a container and the damage reaches the checks behind the
            // parser.
            TinyParakeet m = variant(v);
            if (kind < 7) {
                const int n = 1 + static_cast<int>(pick(rng, 2));
                std::vector<std::pair<KeyInfo, uint64_t>> picks;
                for (int k = 0; k < n; ++k) {
                    // Braces evaluate from left to right, so the key is drawn before its seed.
                    // Both picks may name the same key.
                    picks.push_back({seed_keys[v][pick(rng, seed_keys[v].size())], rng()});
                }
                for (const auto & p : picks) what += "key " + p.first.name + "; ";
                // Called from inside m.write below, not here. `picks` is copied in, while `what`
                // is captured by reference and must still exist then. The values come from the
                // saved seeds through a separate Rng, so the moment of the call does not disturb
                // the case's own draws.
                m.extra_keys = [picks, &what](GgufFixture & f) {
                    for (const auto & p : picks) {
                        Rng r(p.second);
                        what += mutate_key(r, f, p.first.name, p.first.type) + "; ";
                    }
                };
            } else if (kind < 8) {
                what = mutate_tensor(rng, m);
            } else if (kind < 9) {
                what = mutate_geometry(rng, m);
            } else if (pick(rng, 2) == 0) {
                const auto & k = seed_keys[v][pick(rng, seed_keys[v].size())];
                m.omit_key(k.name);
                what = "without key " + k.name;
            } else {
                const auto specs = m.tensors();
                const auto & t = specs[pick(rng, specs.size())];
                m.omit_tensor(t.name);
                what = "without tensor " + t.name;
            }
            try {
                // The key changes add their descriptions to `what` during this call, which is why
                // the case is printed after the write.
                m.write(path);
            } catch (const std::exception & e) {
                continue;  // the writer itself refused (e.g. a quantized row of the wrong size)
            }
        }
        if (verbose()) std::fprintf(stderr, "case %ld (variant %d): %s\n", i, v, what.c_str());
        alarm(k_case_seconds);
        exercise(reached, path, audio);
        alarm(0);
    }
    // Getting here is the pass, since a crash or a hang ends the process earlier. The case count
    // is the number asked for and includes cases whose file the writer refused.
    std::printf("vocrit-fuzz-model: %ld cases from seed %llu, no crash (%ld loaded, %ld with a session, %ld run)\n",
                cases, static_cast<unsigned long long>(seed), reached.loaded, reached.sessions, reached.runs);
    return 0;
}
