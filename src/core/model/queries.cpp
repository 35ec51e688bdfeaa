// The exported model queries.
#include <cstdint>

#include "core/base/abi.h"
#include "core/model/arch.h"
#include "core/base/boundary.h"
#include "core/model/model.h"

extern "C" {

// Answers the exported C queries from a loaded model's fields and frees the model. Queries accept
// a null model and give 0, false, an empty string or an error status for it. Returned strings are
// borrowed: those from the variant, backend and metadata fields point into the model and end with
// vocrit_model_free, so callers must copy what they want to keep.
VOCRIT_API void vocrit_model_free(vocrit_model * model) {
    vocrit::guarded_teardown("vocrit_model_free", [&] { delete model; });
}

VOCRIT_API uint32_t vocrit_model_roles(const vocrit_model * model) { return model != nullptr ? model->roles : 0; }

VOCRIT_API bool vocrit_model_supports(const vocrit_model * model, int bit) {
    // The cast turns a negative bit into a large number, so b < 64 rejects both ends; -1 becomes
    // 4294967295. The test has to precede the shift, since shifting a 64-bit value by 64 or more
    // is undefined. With features = 8, bit 3 gives true and bit 2 false.
    const auto b = static_cast<unsigned>(bit);
    return model != nullptr && b < 64 && ((model->features >> b) & 1u) != 0;
}

VOCRIT_API const char * vocrit_model_arch_string(const vocrit_model * model) {
    if (model == nullptr || model->arch == nullptr || model->arch->name == nullptr) {
        return "";
    }
    return model->arch->name;
}

VOCRIT_API const char * vocrit_model_variant_string(const vocrit_model * model) {
    return model != nullptr ? model->variant.c_str() : "";
}

VOCRIT_API const char * vocrit_model_backend(const vocrit_model * model) {
    return model != nullptr ? model->backend_name.c_str() : "";
}

VOCRIT_API const char * vocrit_model_meta_val_str(const vocrit_model * model, const char * key) {
    return vocrit::guarded_value<const char *>("vocrit_model_meta_val_str", "", [&]() -> const char * {
        if (model == nullptr || key == nullptr) {
            return "";
        }
        // The lookup builds a temporary std::string from key, which can throw, so it runs inside
        // the guard. A missing key and a stored empty value give the same result.
        const auto it = model->meta.find(key);
        return it != model->meta.end() ? it->second.c_str() : "";
    });
}

VOCRIT_API bool vocrit_model_accepts_ext_kind(const vocrit_model * model, vocrit_ext_slot slot, uint32_t kind) {
    return vocrit::guarded_value("vocrit_model_accepts_ext_kind", false, [&] {
        if (model == nullptr || model->arch == nullptr || model->arch->accepts_ext_kind == nullptr) {
            return false;
        }
        return model->arch->accepts_ext_kind(model, slot, kind);
    });
}

VOCRIT_API vocrit_status vocrit_model_get_capabilities(const vocrit_model * model, vocrit_capabilities * caps) {
    return vocrit::guarded("vocrit_model_get_capabilities", [&]() -> vocrit_status {
        if (model == nullptr || caps == nullptr) {
            return VOCRIT_ERR_INVALID_ARG;
        }
        // The caller sets struct_size before the call. It is checked ahead of the role, so a
        // struct that is too small gets the size error even on a model without the recognition
        // role.
        if (caps->struct_size < vocrit::abi::Limits<vocrit_capabilities>::min) {
            return VOCRIT_ERR_STRUCT_SIZE;
        }
        if ((model->roles & VOCRIT_ROLE_RECOGNITION) == 0) {
            return VOCRIT_ERR_ROLE;
        }
        return vocrit::abi::copy_out(caps, model->caps);
    });
}

}  // extern "C"
