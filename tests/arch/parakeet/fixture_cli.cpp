// vocrit-parakeet-fixture: writes a tiny parakeet model file with seeded random weights, for
// demos and manual runs of the worker. Its transcripts are meaningless.
//
//   vocrit-parakeet-fixture OUT.gguf [tdt|rnnt|ctc|rnnt-streaming]
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "arch/parakeet/fixture.h"

namespace {

void usage(std::FILE * to, const char * self) {
    std::fprintf(to,
                 "usage: %s OUT.gguf [tdt|rnnt|ctc|rnnt-streaming]\n"
                 "Writes a tiny parakeet model file with random weights (default head: tdt; rnnt-streaming\n"
                 "is an RNN-T model with chunked attention, which streams); the worker runs it end to\n"
                 "end, but its transcripts are meaningless. A file name that begins with '-' is given\n"
                 "as ./-name.\n",
                 self);
}

}  // namespace

int main(int argc, char ** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout, argv[0]);
            return 0;
        }
    }
    // An option is never taken for the output file name.
    if (argc < 2 || argc > 3 || argv[1][0] == '-') {
        if (argc >= 2 && argv[1][0] == '-') {
            std::fprintf(stderr, "%s: unknown option \"%s\"\n", argv[0], argv[1]);
        }
        usage(stderr, argv[0]);
        return 64;
    }
    vocrit::testing::TinyParakeet m;
    if (argc == 3) {
        m.head = argv[2];
        if (m.head == "rnnt-streaming") {
            // Cache-aware streaming: chunked attention with a right context, a causal
            // convolution, features without per-utterance statistics.
            m.head = "rnnt";
            m.att_style = "chunked_limited";
            m.att_left = 8;
            m.att_right = 1;
            m.extra_keys = [](vocrit::testing::GgufFixture & f) {
                f.str("stt.frontend.normalize", "none");
                f.i32s("stt.parakeet.encoder.att_context_size_choices", {8, 1, 6, 0});
                f.i32("stt.parakeet.encoder.conv_context_left", 2);
                f.i32("stt.parakeet.encoder.conv_context_right", 0);
            };
        } else if (m.head != "tdt" && m.head != "rnnt" && m.head != "ctc") {
            std::fprintf(stderr, "%s: unknown head \"%s\"\n", argv[0], argv[2]);
            return 64;
        }
    }
    try {
        m.write(argv[1]);
    } catch (const std::exception & e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
