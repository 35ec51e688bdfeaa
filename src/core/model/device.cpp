// The device a loaded model computes on.
#include "core/backend/backend.h"
#include "core/base/boundary.h"
#include "core/model/model.h"

// Null comes back for a null model, a model without a backend, or a device that
// device_is_registered does not accept, so callers must check the result. The device is looked up
// from the backend on each call, not stored here.
extern "C" VOCRIT_API const vocrit_device * vocrit_model_device(const vocrit_model * model) {
    using namespace vocrit;
    return guarded_value("vocrit_model_device", static_cast<const vocrit_device *>(nullptr),
                         [&]() -> const vocrit_device * {
                             if (model == nullptr || model->backend == nullptr) {
                                 return nullptr;
                             }
                             ggml_backend_dev_t dev = ggml_backend_get_device(model->backend);
                             return device_is_registered(dev) ? as_public_device(dev) : nullptr;
                         });
}
