/* transcribe: the smallest complete use of libvocrit's C interface.
 *
 *   transcribe MODEL.gguf [AUDIO.f32]
 *
 * Loads the model on the CPU, recognises the audio (raw mono little-endian 32-bit floats at
 * 16 kHz, for example from: sox in.wav -r 16000 -c 1 -e float -b 32 audio.f32; without a file,
 * one second of a 440 Hz tone), prints the text and each word with its times, and, when the
 * model can stream, feeds the same audio again as a stream in 100 ms pieces. Output that
 * cannot be written (a full disk, a reader that went away) is a failure: it says so on
 * standard error and exits 74.
 *
 * Build against an installed library (-lm for sinf; the README has the whole recipe):
 *   cc examples/transcribe.c -o transcribe $(pkg-config --cflags --libs vocrit) -lm */
#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vocrit.h"

static float * read_samples(const char * path, int * n) {
    FILE * f = fopen(path, "rb");
    if (f == NULL) return NULL;
    fseek(f, 0, SEEK_END);
    long bytes = ftell(f);
    fseek(f, 0, SEEK_SET);
    *n = (int) (bytes / (long) sizeof(float));
    float * s = malloc((size_t) *n * sizeof(float) + 1);
    if (s != NULL && fread(s, sizeof(float), (size_t) *n, f) != (size_t) *n) {
        free(s);
        s = NULL;
    }
    fclose(f);
    return s;
}

/* Whatever was printed has reached standard output; otherwise says why not. */
static int output_written(void) {
    if (fflush(stdout) == 0 && !ferror(stdout)) return 1;
    fprintf(stderr, "cannot write the output: %s\n", strerror(errno));
    return 0;
}

static int stream(vocrit_session * session, const float * samples, int n) {
    /* Null run and stream parameters: the defaults. */
    vocrit_status st = vocrit_stream_begin(session, NULL, NULL);
    vocrit_stream_update update;
    vocrit_stream_update_init(&update);
    for (int at = 0; st == VOCRIT_OK && at < n; at += 1600) {
        st = vocrit_stream_feed(session, samples + at, n - at < 1600 ? n - at : 1600, &update);
    }
    if (st == VOCRIT_OK) st = vocrit_stream_finalize(session, &update);
    vocrit_stream_text text;
    vocrit_stream_text_init(&text);
    if (st == VOCRIT_OK) st = vocrit_stream_get_text(session, &text);
    if (st != VOCRIT_OK) {
        fprintf(stderr, "stream: %s\n", vocrit_status_string(st));
        return 1;
    }
    printf("stream (revision %d): %s\n", update.revision, text.text);
    return 0;
}

int main(int argc, char ** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s MODEL.gguf [AUDIO.f32]\n", argv[0]);
        return 64;
    }
#ifdef SIGPIPE
    /* A reader that went away (| head -1) then shows as a failed write, reported below,
       rather than as a signal that ends the program without a word. */
    signal(SIGPIPE, SIG_IGN);
#endif
    int n = 16000;
    float * samples = argc == 3 ? read_samples(argv[2], &n) : malloc((size_t) n * sizeof(float));
    if (samples == NULL) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        return 66;
    }
    if (argc == 2) {
        for (int i = 0; i < n; ++i) samples[i] = 0.1f * sinf(2.0f * 3.14159265f * 440.0f * (float) i / 16000.0f);
    }

    vocrit_model_load_params load;
    vocrit_model_load_params_init(&load);
    load.backend = VOCRIT_BACKEND_CPU;
    vocrit_session * session = NULL;
    /* Null session parameters: the defaults (n_threads 0 picks the thread count). The
       session owns the model: vocrit_close frees both. */
    vocrit_status st = vocrit_open(argv[1], &load, NULL, &session);
    if (st != VOCRIT_OK) {
        fprintf(stderr, "open: %s\n", vocrit_status_string(st));
        free(samples);
        return 1;
    }

    st = vocrit_run(session, samples, n, NULL);
    if (st != VOCRIT_OK) {
        fprintf(stderr, "run: %s\n", vocrit_status_string(st));
        vocrit_close(session);
        free(samples);
        return 1;
    }
    printf("text: %s\n", vocrit_full_text(session));
    for (int i = 0; i < vocrit_n_words(session); ++i) {
        vocrit_word w;
        vocrit_word_init(&w);
        vocrit_get_word(session, i, &w);
        printf("  %6lld-%6lld ms  %s\n", (long long) w.start_ms, (long long) w.end_ms, w.text);
    }
    if (!output_written()) {
        vocrit_close(session);
        free(samples);
        return 74;
    }

    int rc = 0;
    vocrit_capabilities caps;
    vocrit_capabilities_init(&caps);
    if (vocrit_model_get_capabilities(vocrit_get_model(session), &caps) == VOCRIT_OK && caps.streaming) {
        rc = stream(session, samples, n);
        if (rc == 0 && !output_written()) rc = 74;
    }
    vocrit_close(session);
    free(samples);
    return rc;
}
