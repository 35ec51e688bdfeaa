/* The public header compiles as C. */
#include "vocrit.h"

size_t header_check_size(void) { return sizeof(vocrit_run_params) + sizeof(vocrit_capabilities); }
