// vocrit-parakeet-fixture: writes a tiny parakeet model file with seeded random weights, for
// demos and manual runs of the worker. Its transcripts are meaningless.
//
//   vocrit-parakeet-fixture OUT.gguf [tdt|rnnt|ctc]
#include <cstdio>
#include <exception>
#include <string>

#include "arch/parakeet/fixture.h"

int main(int argc, char ** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s OUT.gguf [tdt|rnnt|ctc]\n", argv[0]);
        return 64;
    }
    vocrit::testing::TinyParakeet m;
    if (argc == 3) {
        m.head = argv[2];
        if (m.head != "tdt" && m.head != "rnnt" && m.head != "ctc") {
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
