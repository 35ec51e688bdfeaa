// Installs the registration filter into ggml before main runs, so that the compiled-in
// backends, which register on the first use of ggml's registry, already pass through it.
#include "core/backend/mask.h"
#include "ggml-backend.h"

namespace vocrit::backend_mask {

void install_reg_filter() noexcept { ggml_backend_set_reg_filter(&backend_reg_filter); }

namespace {

struct FilterInstaller {
    FilterInstaller() { install_reg_filter(); }
};
const FilterInstaller s_installer;

}  // namespace

}  // namespace vocrit::backend_mask
