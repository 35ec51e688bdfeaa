// Every architecture's tiny model decides the same at every kernel width the machine has: the
// same texts, token ids, word counts and segment times in a single run, a batch and a stream, and
// the same speaker turns, language ranking and voice probabilities (floats within a tolerance)
// for the role models, whether the engine's vector kernels run or ggml's own nodes do.
//
// The width is read once per process, so each width runs in a child process of this program
// (VOCRIT_CPU_ISA set, or unset for the machine's own), which writes what it saw to a record
// file; the parent writes each fixture once and compares the records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "arch/silero_vad/helpers.h"
#include "core/backend/cpu_isa.h"
#include "support/arch_fixtures/arch_fixtures.h"
#include "support/child_case.h"
#include "support/files.h"

namespace vocrit::testing {
namespace {

// What the parent tells a child: the model to run and where to write its record.
constexpr const char * k_model_var = "VOCRIT_TEST_WIDTHS_MODEL";
constexpr const char * k_record_var = "VOCRIT_TEST_WIDTHS_RECORD";
constexpr const char * k_child_case = "KernelWidthsChild.Record";

// Sessions take two threads at every width: the thread split is the same in every child, and a
// 2-core machine is not oversubscribed.
constexpr int k_threads = 2;

// Floats (probabilities, logits, confidences) of two widths agree within this, relative to the
// value where it is above 1: the widths sum in different orders.
constexpr double k_float_tolerance = 2e-3;

// One observation of a run: exact (texts, ids, counts, statuses, times) or a float.
struct Entry {
    std::string key;  // mode and field, e.g. "batch[1].tokens"
    bool exact = true;
    std::string text;
    double value = 0.0;
};

// What one child saw, in the order it saw it, written one entry a line: "=" or "~", the key, a
// tab and the value (backslash, tab and newline escaped in texts).
struct Record {
    std::string width;  // the width the child's kernels ran at (kernel_isa())
    std::vector<Entry> entries;

    void exact(const std::string & key, const std::string & text) { entries.push_back({key, true, text, 0.0}); }
    void exact(const std::string & key, long long n) { exact(key, std::to_string(n)); }
    void approx(const std::string & key, double v) { entries.push_back({key, false, "", v}); }

    // The exact value of `key`, or null.
    const std::string * find(const std::string & key) const {
        for (const Entry & e : entries) {
            if (e.exact && e.key == key) return &e.text;
        }
        return nullptr;
    }

    std::string serialize() const {
        std::string out = "width\t" + width + "\n";
        char buf[64];
        for (const Entry & e : entries) {
            out += (e.exact ? "=" : "~") + e.key + "\t";
            if (e.exact) {
                for (char c : e.text) {
                    if (c == '\\' || c == '\t' || c == '\n') {
                        out += '\\';
                        c = c == '\t' ? 't' : c == '\n' ? 'n' : c;
                    }
                    out += c;
                }
            } else {
                std::snprintf(buf, sizeof buf, "%.9g", e.value);
                out += buf;
            }
            out += "\n";
        }
        return out;
    }

    static Record parse(const std::string & s) {
        Record r;
        std::istringstream in(s);
        std::string line;
        while (std::getline(in, line)) {
            const size_t tab = line.find('\t');
            if (tab == std::string::npos || tab == 0) continue;
            const std::string key = line.substr(0, tab), value = line.substr(tab + 1);
            if (key == "width") {
                r.width = value;
                continue;
            }
            Entry e;
            e.exact = key[0] == '=';
            e.key = key.substr(1);
            if (!e.exact) {
                e.value = std::strtod(value.c_str(), nullptr);
            } else {
                for (size_t i = 0; i < value.size(); ++i) {
                    if (value[i] != '\\' || i + 1 == value.size()) {
                        e.text += value[i];
                        continue;
                    }
                    const char c = value[++i];
                    e.text += c == 't' ? '\t' : c == 'n' ? '\n' : c;
                }
            }
            r.entries.push_back(e);
        }
        return r;
    }
};

// ---- the child: one model at one width --------------------------------------------------------

// The clips every model hears: voice-like (a gliding tone with noise bursts and pauses), of
// three lengths, so that a batch pads; cut to what the model takes.
std::vector<std::vector<float>> clips(int64_t max_audio_ms) {
    std::vector<std::vector<float>> out = {test_audio(25600, 3), test_audio(14400, 5), test_audio(35200, 7)};
    if (max_audio_ms > 0) {
        const size_t cap = static_cast<size_t>(max_audio_ms) * 16;
        for (auto & c : out) {
            if (c.size() > cap) c.resize(cap);
        }
    }
    return out;
}

// The result of the last run (item < 0) or of batch item `item`: status, texts, language, the
// counts, every token id and every segment's times.
void record_result(const vocrit_session * s, int item, vocrit_status status, const std::string & mode, Record & r) {
    const bool batch = item >= 0;
    r.exact(mode + ".status", status);
    if (status != VOCRIT_OK && status < VOCRIT_ERR_OUTPUT_TRUNCATED) return;
    r.exact(mode + ".text", batch ? vocrit_batch_full_text(s, item) : vocrit_full_text(s));
    r.exact(mode + ".raw", batch ? vocrit_batch_raw_text(s, item) : vocrit_raw_text(s));
    const char * lang = batch ? vocrit_batch_detected_language(s, item) : vocrit_detected_language(s);
    r.exact(mode + ".language", lang != nullptr ? lang : "");
    r.exact(mode + ".n_words", batch ? vocrit_batch_n_words(s, item) : vocrit_n_words(s));
    std::string ids;
    const int n_tokens = batch ? vocrit_batch_n_tokens(s, item) : vocrit_n_tokens(s);
    for (int i = 0; i < n_tokens; ++i) {
        vocrit_token t;
        vocrit_token_init(&t);
        const vocrit_status st = batch ? vocrit_batch_get_token(s, item, i, &t) : vocrit_get_token(s, i, &t);
        ids += (i > 0 ? " " : "") + (st == VOCRIT_OK ? std::to_string(t.id) : "status " + std::to_string(st));
    }
    r.exact(mode + ".tokens", ids);
    std::string segments;
    const int n_segments = batch ? vocrit_batch_n_segments(s, item) : vocrit_n_segments(s);
    for (int i = 0; i < n_segments; ++i) {
        vocrit_segment g;
        vocrit_segment_init(&g);
        const vocrit_status st = batch ? vocrit_batch_get_segment(s, item, i, &g) : vocrit_get_segment(s, i, &g);
        segments += (i > 0 ? " " : "") + (st == VOCRIT_OK ? std::to_string(g.t0_ms) + "-" + std::to_string(g.t1_ms)
                                                            : "status " + std::to_string(st));
    }
    r.exact(mode + ".segments", segments);
}

// Whisper's windows of the last run: each one's temperature and attempt, and its gates' numbers.
void record_windows(const vocrit_session * s, Record & r) {
    for (int i = 0; i < vocrit_get_whisper_chunk_count(s); ++i) {
        vocrit_whisper_chunk_trace t;
        vocrit_whisper_chunk_trace_init(&t);
        if (vocrit_get_whisper_chunk_trace(s, i, &t) != VOCRIT_OK) continue;
        const std::string key = "single.window[" + std::to_string(i) + "]";
        r.exact(key, std::to_string(t.start_ms) + "-" + std::to_string(t.end_ms) + " attempt " +
                         std::to_string(t.attempt) + (t.skipped ? " skipped" : ""));
        r.approx(key + ".compression_ratio", t.compression_ratio);
        r.approx(key + ".avg_logprob", t.avg_logprob);
        r.approx(key + ".no_speech_prob", t.no_speech_prob);
    }
}

void record_recognition(vocrit_model * model, Record & r) {
    vocrit_session_params sp;
    vocrit_session_params_init(&sp);
    sp.n_threads = k_threads;
    // A 32-bit cache: a 16-bit one rounds values that differ in the seventh digit to different
    // halves, and over hundreds of steps the logits of a random-weight decoder drift apart by 3e-4
    // (voxtral's tiny model: a token flips at step 322, where the top two were 4.5e-4 apart). With
    // 32-bit caches the widths stay within 1e-5 over every step of every model here.
    sp.kv_precision = 1;
    vocrit_session * s = nullptr;
    ASSERT_EQ(vocrit_session_init(model, &sp, &s), VOCRIT_OK);
    vocrit_capabilities caps;
    vocrit_capabilities_init(&caps);
    ASSERT_EQ(vocrit_model_get_capabilities(model, &caps), VOCRIT_OK);
    const auto pcm = clips(caps.max_audio_ms);

    // Whisper's fallback samples at rising temperatures from a seed drawn per run: greedy only.
    vocrit_whisper_run_ext whisper;
    vocrit_whisper_run_ext_init(&whisper);
    whisper.temperature_increment = 0.0f;
    vocrit_run_params rp;
    vocrit_run_params_init(&rp);
    if (vocrit_model_accepts_ext_kind(model, VOCRIT_EXT_SLOT_RUN, whisper.kind)) rp.ext = &whisper;

    record_result(s, -1, vocrit_run(s, pcm[0].data(), static_cast<int>(pcm[0].size()), &rp), "single", r);
    record_windows(s, r);

    // Every recogniser takes a batch (those without a batched path run it clip by clip).
    std::vector<const float *> samples;
    std::vector<int> counts;
    for (const auto & c : pcm) {
        samples.push_back(c.data());
        counts.push_back(static_cast<int>(c.size()));
    }
    const vocrit_status batch = vocrit_run_batch(s, samples.data(), counts.data(), static_cast<int>(pcm.size()), &rp);
    r.exact("batch.status", batch);
    for (int i = 0; i < vocrit_batch_n_results(s); ++i) {
        record_result(s, i, vocrit_batch_status(s, i), "batch[" + std::to_string(i) + "]", r);
    }

    if (caps.streaming) {
        // The first clip in uneven pieces; the text after every piece, then the final result.
        r.exact("stream.begin", vocrit_stream_begin(s, &rp, nullptr));
        const size_t pieces[] = {4000, 2400, 7200, 3200};
        size_t at = 0;
        for (int k = 0; at < pcm[0].size(); ++k) {
            const size_t n = std::min(pieces[k % 4], pcm[0].size() - at);
            vocrit_stream_update u;
            vocrit_stream_update_init(&u);
            const vocrit_status st = vocrit_stream_feed(s, pcm[0].data() + at, static_cast<int>(n), &u);
            at += n;
            vocrit_stream_text t;
            vocrit_stream_text_init(&t);
            vocrit_stream_get_text(s, &t);
            const std::string key = "stream.feed[" + std::to_string(k) + "]";
            r.exact(key + ".status", st);
            r.exact(key + ".text", t.text != nullptr ? t.text : "");
            r.exact(key + ".committed", t.committed != nullptr ? t.committed : "");
        }
        vocrit_stream_update u;
        vocrit_stream_update_init(&u);
        record_result(s, -1, vocrit_stream_finalize(s, &u), "stream.final", r);
        r.exact("stream.final.committed_tokens", vocrit_stream_n_committed_tokens(s));
    }
    vocrit_session_free(s);
}

void record_diarization(vocrit_model * model, Record & r) {
    vocrit_diarize_session_params sp;
    vocrit_diarize_session_params_init(&sp);
    sp.n_threads = k_threads;
    vocrit_diarize_session * s = nullptr;
    ASSERT_EQ(vocrit_diarize_session_init(model, &sp, &s), VOCRIT_OK);
    const auto pcm = clips(0);
    r.exact("diarize.status", vocrit_diarize_run(s, pcm[2].data(), static_cast<int>(pcm[2].size()), nullptr));
    r.exact("diarize.n_segments", vocrit_diarize_n_segments(s));
    for (int i = 0; i < vocrit_diarize_n_segments(s); ++i) {
        vocrit_speaker_segment g;
        vocrit_speaker_segment_init(&g);
        const std::string key = "diarize.segment[" + std::to_string(i) + "]";
        r.exact(key, vocrit_diarize_get_segment(s, i, &g) == VOCRIT_OK
                         ? "speaker " + std::to_string(g.speaker) + " " + std::to_string(g.t0_ms) + "-" +
                               std::to_string(g.t1_ms)
                         : "unreadable");
        if (!std::isnan(g.confidence)) r.approx(key + ".confidence", g.confidence);
    }
    vocrit_diarize_session_free(s);
}

void record_langid(vocrit_model * model, Record & r) {
    vocrit_langid_session_params sp;
    vocrit_langid_session_params_init(&sp);
    sp.n_threads = k_threads;
    vocrit_langid_session * s = nullptr;
    ASSERT_EQ(vocrit_langid_session_init(model, &sp, &s), VOCRIT_OK);
    const auto pcm = clips(0);
    r.exact("langid.status", vocrit_langid_run(s, pcm[0].data(), static_cast<int>(pcm[0].size()), nullptr));
    vocrit_langid_result res;
    vocrit_langid_result_init(&res);
    ASSERT_EQ(vocrit_langid_get_result(s, &res), VOCRIT_OK);
    r.exact("langid.n_candidates", res.n_candidates);
    // The top label is a decision; the rest of the ranking may swap labels whose probabilities
    // tie within rounding, so each label's numbers are compared by label.
    std::vector<vocrit_langid_candidate> by_label(static_cast<size_t>(res.n_candidates));
    for (int i = 0; i < res.n_candidates; ++i) {
        vocrit_langid_candidate c;
        vocrit_langid_candidate_init(&c);
        ASSERT_EQ(vocrit_langid_get_candidate(s, i, &c), VOCRIT_OK);
        if (i == 0) r.exact("langid.top", c.code != nullptr ? c.code : "");
        if (c.label >= 0 && c.label < res.n_candidates) by_label[static_cast<size_t>(c.label)] = c;
    }
    for (size_t l = 0; l < by_label.size(); ++l) {
        r.approx("langid.label[" + std::to_string(l) + "].probability", by_label[l].probability);
        r.approx("langid.label[" + std::to_string(l) + "].logit", by_label[l].logit);
    }
    vocrit_langid_session_free(s);
}

void record_voice_activity(vocrit_model * model, Record & r) {
    VadStream vad(model);
    const auto pcm = clips(0);
    const size_t frames = pcm[2].size() / static_cast<size_t>(vad.ops().frame_samples(model));
    std::vector<float> probs;
    r.exact("vad.status", vad.score_into(pcm[2], 0, frames, probs));
    r.exact("vad.n_frames", static_cast<long long>(probs.size()));
    for (size_t i = 0; i < probs.size(); ++i) r.approx("vad.frame[" + std::to_string(i) + "]", probs[i]);
}

// Runs in a child started by the parent below: every role the model has, at this process's width.
TEST(KernelWidthsChild, Record) {
    const char * path = std::getenv(k_model_var);
    const char * out = std::getenv(k_record_var);
    if (path == nullptr || out == nullptr) GTEST_SKIP() << "run by KernelWidths in a child process";
    vocrit_model_load_params lp;
    vocrit_model_load_params_init(&lp);
    lp.backend = VOCRIT_BACKEND_CPU;
    vocrit_model * model = nullptr;
    ASSERT_EQ(vocrit_model_load_file(path, &lp, &model), VOCRIT_OK);
    Record r;
    r.width = cpu_isa_name(kernel_isa());
    const uint32_t roles = vocrit_model_roles(model);
    if (roles & VOCRIT_ROLE_RECOGNITION) record_recognition(model, r);
    if (roles & VOCRIT_ROLE_DIARIZATION) record_diarization(model, r);
    if (roles & VOCRIT_ROLE_LANGID) record_langid(model, r);
    if (roles & VOCRIT_ROLE_VAD) record_voice_activity(model, r);
    vocrit_model_free(model);
    write_bytes(out, r.serialize());
}

// ---- the parent: the fixture once, a child per width ----------------------------------------

struct Width {
    std::string name;     // for messages: "machine (avx2)", "avx2", "none"
    std::string env;      // VOCRIT_CPU_ISA=..., or "" to leave it unset
    std::string expect;   // the width the child must report
};

// The machine's own width (the variable unset), then each narrower one down to ggml's nodes.
std::vector<Width> widths() {
    const cpu_isa top = processor_isa();
    std::vector<Width> out = {{std::string("machine (") + cpu_isa_name(top) + ")", "", cpu_isa_name(top)}};
    for (int i = static_cast<int>(top) - 1; i >= 0; --i) {
        const char * name = cpu_isa_name(static_cast<cpu_isa>(i));
        out.push_back({name, std::string("VOCRIT_CPU_ISA=") + name, name});
    }
    return out;
}

// `t` from byte `from`, at most `n` bytes, quoted, with bytes outside printable ASCII as \xNN:
// random-weight decoders emit byte tokens that are no valid UTF-8.
std::string quoted(const std::string & t, size_t from, size_t n) {
    std::string out = from > 0 ? "..." : "";
    out += '"';
    char buf[8];
    for (size_t i = from; i < t.size() && i < from + n; ++i) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    out += '"';
    if (from + n < t.size()) out += "...";
    return out;
}

// One differing value of two widths: for texts, from a little before the first differing byte.
std::string difference(const Entry & x, const std::string & wa, const Entry & y, const std::string & wb) {
    std::ostringstream m;
    m << "  " << x.key << ": ";
    if (!x.exact) {
        m << wa << " gives " << x.value << ", " << wb << " gives " << y.value;
        return m.str();
    }
    size_t at = 0;
    while (at < x.text.size() && at < y.text.size() && x.text[at] == y.text[at]) ++at;
    const size_t from = at > 24 ? at - 24 : 0;
    if (at > 0) m << "from byte " << at << " ";
    m << wa << " gives " << quoted(x.text, from, 96) << ", " << wb << " gives " << quoted(y.text, from, 96);
    return m.str();
}

// Every entry of `b` equals `a`'s; each differing one is reported with both values.
void expect_same_decisions(const std::string & arch, const Width & wa, const Record & a, const Width & wb,
                           const Record & b) {
    std::string report;
    const size_t n = std::min(a.entries.size(), b.entries.size());
    for (size_t i = 0; i < n; ++i) {
        const Entry & x = a.entries[i];
        const Entry & y = b.entries[i];
        if (x.key != y.key || x.exact != y.exact) {
            report += "  the records part at entry " + std::to_string(i) + ": " + x.key + " at " + wa.name + ", " +
                      y.key + " at " + wb.name + "\n";
            break;
        }
        const double tolerance = k_float_tolerance * std::max(1.0, std::fabs(x.value));
        const bool both_nan = std::isnan(x.value) && std::isnan(y.value);
        const bool same = x.exact ? x.text == y.text : std::fabs(x.value - y.value) <= tolerance || both_nan;
        if (!same) report += difference(x, wa.name, y, wb.name) + "\n";
    }
    if (a.entries.size() != b.entries.size()) {
        report += "  " + std::to_string(a.entries.size()) + " entries at " + wa.name + ", " +
                  std::to_string(b.entries.size()) + " at " + wb.name + "\n";
    }
    EXPECT_TRUE(report.empty()) << arch << ": " << wa.name << " and " << wb.name << " differ:\n" << report;
}

// The reference record shows decisions worth comparing: tokens (or, from the architectures that
// report no tokens, a text) from every recogniser run, turns from a diarizer, labels from a
// language identifier, frames from a voice-activity model.
void expect_non_trivial(const std::string & arch, const Record & r) {
    for (const char * mode : {"single", "batch[0]", "batch[1]", "batch[2]", "stream.final"}) {
        const std::string * tokens = r.find(std::string(mode) + ".tokens");
        const std::string * raw = r.find(std::string(mode) + ".raw");
        const std::string * text = r.find(std::string(mode) + ".text");
        if (tokens == nullptr || raw == nullptr || text == nullptr) continue;
        EXPECT_FALSE(tokens->empty() && raw->empty() && text->empty())
            << arch << ": " << mode << " decides nothing, nothing to compare";
    }
    for (const char * key : {"diarize.n_segments", "langid.n_candidates", "vad.n_frames"}) {
        const std::string * v = r.find(key);
        if (v != nullptr) EXPECT_NE(*v, "0") << arch << ": " << key << " is 0, nothing to compare";
    }
}

// The modes a record holds (single, batch, stream, diarize, langid, vad), for the log.
std::string modes(const Record & r) {
    std::string out;
    for (const Entry & e : r.entries) {
        const std::string mode = e.key.substr(0, std::min(e.key.find('.'), e.key.find('[')));
        if ((out + " ").find(" " + mode + " ") == std::string::npos) out += " " + mode;
    }
    return out;
}

class KernelWidths : public ::testing::TestWithParam<FixtureWriter> {};

TEST_P(KernelWidths, SameDecisions) {
    const FixtureWriter & fx = GetParam();
    const std::vector<Width> all = widths();
    if (all.size() < 2) GTEST_SKIP() << "this processor has one kernel width";
    TempDir dir;
    const std::string model = dir.file(std::string(fx.name) + ".gguf");
    fx.write(model);
    std::vector<Record> records;
    for (const Width & w : all) {
        const std::string out = dir.file(w.expect + ".record");
        std::vector<std::string> env = {std::string(k_model_var) + "=" + model, std::string(k_record_var) + "=" + out};
        if (!w.env.empty()) env.push_back(w.env);
        const int code = run_child_case(k_child_case, env, {"VOCRIT_CPU_ISA=", "VOCRIT_TEST_WIDTHS_"});
        ASSERT_EQ(code, 0) << fx.name << " at " << w.name << ": the child failed";
        const std::vector<unsigned char> bytes = read_bytes(out);
        records.push_back(Record::parse(std::string(bytes.begin(), bytes.end())));
        ASSERT_EQ(records.back().width, w.expect) << fx.name << ": the child ran at another width";
    }
    std::printf("%s: %zu widths, %zu entries each:%s\n", fx.name, records.size(), records[0].entries.size(),
                modes(records[0]).c_str());
    expect_non_trivial(fx.name, records[0]);
    for (size_t i = 1; i < records.size(); ++i) expect_same_decisions(fx.name, all[0], records[0], all[i], records[i]);
}

INSTANTIATE_TEST_SUITE_P(Architectures, KernelWidths, ::testing::ValuesIn(arch_fixtures()),
                         [](const ::testing::TestParamInfo<FixtureWriter> & info) {
                             return std::string(info.param.name);
                         });

}  // namespace

// The architecture's name in place of the writer's bytes in gtest's messages.
void PrintTo(const FixtureWriter & w, std::ostream * os) { *os << w.name; }

}  // namespace vocrit::testing
