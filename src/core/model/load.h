// The role check run after every model load.
#pragma once

#include "core/model/model.h"
#include "vocrit.h"

namespace vocrit {

// Gives a model that names no role but has init_context and run hooks the recognition role,
// then checks every role bit against the record's hooks and operation tables: 2 (with a log
// line naming the reason) on a mismatch, on a null model or on a model without a record.
vocrit_status resolve_roles(vocrit_model * model);

}  // namespace vocrit
