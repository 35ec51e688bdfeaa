/*
 * Binds a family's prompt callback to the shared runners for one utterance or a batch. Lock step
 * builds one prompt for the whole batch, while the serial path asks for it again with each
 * utterance.
 */
#include "nn/enc_dec/hooks.h"

#include "core/session/batch.h"

namespace vocrit::enc_dec {

vocrit_status run_hook(EncDecSession & s, const ModelView & m, const float * samples, int n_samples,
                       const vocrit_run_params * params, const RequestPromptFn & prompt) {
    return run_single(s, m, samples, n_samples, params, [&](std::vector<int> & ids, std::vector<int> & prefix) {
        return prompt(true, ids, prefix);
    });
}

vocrit_status run_batch_hook(EncDecSession & s, const ModelView & m, const float * const * samples, const int * counts,
                             int n, const vocrit_run_params * params, const RequestPromptFn & prompt) {
    auto serial = [&] {
        return run_batch_serial(&s, samples, counts, n, [&](const float * pcm, int count) {
            // Refused here, so a bad utterance yields its own status.
            if (pcm == nullptr || count < 1) return static_cast<vocrit_status>(VOCRIT_ERR_INVALID_ARG);
            return run_hook(s, m, pcm, count, params, prompt);
        });
    };
    if (batch_goes_serial(s, m, n)) return serial();
    std::vector<int> ids, prefix;
    const vocrit_status st = prompt(false, ids, prefix);
    if (st != VOCRIT_OK) return st;
    // A prompt needs at least one position left after it: with 1024 positions, 1023 ids stay in
    // lock step and 1024 go serial.
    if (static_cast<int>(ids.size()) >= decoder_context(m, s.n_ctx)) return serial();
    return run_batched(s, m, samples, counts, n, params, ids);
}

}  // namespace vocrit::enc_dec
