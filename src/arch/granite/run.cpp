// The run and batch-run hooks.
#include "arch/granite/granite.h"

namespace vocrit::granite {

vocrit_status run(vocrit_session * session, const float * samples, int n_samples, const vocrit_run_params * params) {
    return VOCRIT_ERR_NOT_IMPLEMENTED;
}

vocrit_status run_batch(vocrit_session * session, const float * const * samples, const int * n_samples, int count,
                        const vocrit_run_params * params) {
    return VOCRIT_ERR_NOT_IMPLEMENTED;
}

vocrit_status run_validate(const vocrit_session * session, const vocrit_run_params * params) { return VOCRIT_OK; }

}  // namespace vocrit::granite
