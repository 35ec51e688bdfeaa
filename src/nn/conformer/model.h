// What a conformer CTC or transducer recogniser's model holds besides its own fields: the
// shared recogniser record (tokenizer, hyper-parameters and tensors, weights on the backend plan).
#pragma once

#include "core/model/recogniser_model.h"

namespace vocrit::conformer {

template <class HParams, class Weights>
using Model = RecogniserModel<HParams, Weights>;

}  // namespace vocrit::conformer
