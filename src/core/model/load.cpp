// vocrit_model_load_file: from a path to a model handle, through the legacy-file loaders or
// the GGUF loader and the architecture registry.
#include "core/model/load.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "arch/registry.h"
#include "core/base/abi.h"
#include "core/model/arch.h"
#include "core/base/boundary.h"
#include "core/model/legacy_loaders.h"
#include "core/model/loader.h"
#include "core/base/log.h"

namespace vocrit {

// Settles which roles a loaded model serves and checks that its architecture has the hooks for
// each. A loader that leaves roles at 0 gets recognition if init_context and run both exist. A
// record without them, such as one from role_model, must have its roles set by load, or it ends
// here as "serves no role". Only the first mismatch is reported.
vocrit_status resolve_roles(vocrit_model * model) {
    if (model == nullptr || model->arch == nullptr) {
        return VOCRIT_ERR_NOT_IMPLEMENTED;
    }
    const Arch & a = *model->arch;
    const bool asr_hooks = a.init_context != nullptr && a.run != nullptr;
    if (model->roles == 0 && asr_hooks) {
        model->roles = VOCRIT_ROLE_RECOGNITION;
    }
    const uint32_t roles = model->roles;
    const char * reason = nullptr;
    if (roles == 0) {
        // Only the low four bits are accepted, so 0x10 is refused here before the per-role checks,
        // which would not notice it.
        reason = "serves no role";
    } else if (roles > 15) {
        reason = "sets an unknown role bit";
    } else if ((roles & VOCRIT_ROLE_RECOGNITION) != 0 && !asr_hooks) {
        reason = "sets the ASR role without init_context / run hooks";
    } else if ((roles & VOCRIT_ROLE_DIARIZATION) != 0 && a.diarize_ops == nullptr) {
        reason = "sets the DIARIZE role without a diarize ops table";
    } else if ((roles & VOCRIT_ROLE_LANGID) != 0 && a.langid_ops == nullptr) {
        reason = "sets the LANGID role without a langid ops table";
    } else if ((roles & VOCRIT_ROLE_VAD) != 0 && a.vad_ops == nullptr) {
        reason = "sets the VAD role without a vad ops table";
    }
    if (reason != nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "vocrit_model_load_file: arch '%s' %s (roles 0x%x)",
                a.name != nullptr ? a.name : "(unknown)", reason, roles);
        return VOCRIT_ERR_NOT_IMPLEMENTED;
    }
    return VOCRIT_OK;
}

namespace {

struct FileCloser {
    void operator()(FILE * f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Assembling the bytes by hand gives the same number on any host byte order: 6C 6D 67 67 reads as
// 0x67676D6C. Each byte is widened to unsigned before the shift, so a high top byte does not shift
// into an int's sign bit.
uint32_t le32(const unsigned char * b) {
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

constexpr uint32_t k_legacy_magic = 0x67676D6C;  // "ggml", stored little-endian

// The Loader lives only for this call, so a load hook must not keep a reference to it. Its strings
// are moved into the model after the hook returns, which leaves them readable during the load.
vocrit_status load_gguf(const char * path, const vocrit_model_load_params & params, vocrit_model ** out) {
    Loader loader;
    vocrit_status st = loader.open(path);
    if (st != VOCRIT_OK) {
        return st;
    }
    const Arch * rec = find_arch(loader.arch.c_str());
    if (rec == nullptr) {
        log_msg(VOCRIT_LOG_ERROR, "vocrit_model_load_file: no architecture named '%s'", loader.arch.c_str());
        return VOCRIT_ERR_UNSUPPORTED_ARCH;
    }
    if (rec->load == nullptr) {
        return VOCRIT_ERR_NOT_IMPLEMENTED;
    }
    st = rec->load(loader, &params, out);
    if (st == VOCRIT_OK && *out != nullptr) {
        (*out)->meta = std::move(loader.strings);
    }
    return st;
}

vocrit_status load_file(const char * path, const vocrit_model_load_params * caller, vocrit_model ** out) {
    if (path == nullptr) {
        return VOCRIT_ERR_INVALID_ARG;
    }
    // Hooks and legacy loaders always receive a complete struct.
    vocrit_model_load_params params;
    // The defaults are filled in first, so a field that copy_in does not overwrite keeps its
    // default.
    vocrit_model_load_params_init(&params);
    vocrit_status st = abi::copy_in(caller, params);
    if (st != VOCRIT_OK) {
        return st;
    }
    // The unsigned cast lets one comparison refuse both ends: -1 becomes 4294967295, and only 0 to
    // 6 pass.
    if (static_cast<uint32_t>(params.backend) >= 7) {
        log_msg(VOCRIT_LOG_ERROR, "vocrit_model_load_file: invalid backend request %d", params.backend);
        return VOCRIT_ERR_INVALID_ARG;
    }
    struct stat sb;
    // Only a missing path gets its own status here. Any other stat failure falls through to fopen,
    // which reports a load error if it fails as well.
    if (::stat(path, &sb) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        return VOCRIT_ERR_FILE_NOT_FOUND;
    }

    bool legacy = false;
    bool silero = false;
    {
        // The inner scope closes the file before a loader opens the path again. A file shorter
        // than four bytes is refused here and reaches no loader.
        File f(std::fopen(path, "rb"));
        if (!f) {
            return VOCRIT_ERR_GGUF_LOAD;
        }
        unsigned char magic[4];
        if (std::fread(magic, 1, sizeof magic, f.get()) != sizeof magic) {
            return VOCRIT_ERR_GGUF_LOAD;
        }
        legacy = le32(magic) == k_legacy_magic;
        if (legacy) {
            unsigned char len[4];
            char name[10];
            // The reads run left to right and each continues where the last stopped, covering 18
            // bytes with the magic. A short file or any mismatch leaves silero false, and the file
            // then goes to the whisper loader.
            silero = std::fread(len, 1, sizeof len, f.get()) == sizeof len && le32(len) == 10 &&
                     std::fread(name, 1, sizeof name, f.get()) == sizeof name &&
                     std::memcmp(name, "silero-16k", sizeof name) == 0;
        }
    }

    if (legacy) {
        st = silero ? silero_vad::load_from_bin(path, &params, out) : whisper::load_from_bin(path, &params, out);
    } else {
        st = load_gguf(path, params, out);
    }
    if (st != VOCRIT_OK) {
        return st;
    }
    if (*out == nullptr) {
        // A loader that reports success must hand out a model.
        log_msg(VOCRIT_LOG_ERROR, "vocrit_model_load_file: loader reported success without a model");
        return VOCRIT_ERR_BACKEND;
    }
    // A refusal here leaves the model in *out; vocrit_model_load_file deletes it.
    return resolve_roles(*out);
}

}  // namespace
}  // namespace vocrit

extern "C" VOCRIT_API vocrit_status vocrit_model_load_file(const char * path, const vocrit_model_load_params * params,
                                                          vocrit_model ** out) {
    const vocrit_status st = vocrit::guarded("vocrit_model_load_file", [&]() -> vocrit_status {
        vocrit_init_backends_default();  // the one-time ggml clock set-up
        if (out == nullptr) {
            return VOCRIT_ERR_INVALID_ARG;
        }
        *out = nullptr;
        return vocrit::load_file(path, params, out);
    });
    // A load can fail after a model was stored, for instance when resolve_roles refuses it. The
    // caller's pointer is cleared before the delete, so a failed call does not hand back a model
    // that is being destroyed.
    if (st != VOCRIT_OK && out != nullptr && *out != nullptr) {
        vocrit_model * partial = *out;
        *out = nullptr;
        vocrit::guarded_teardown("vocrit_model_load_file", [&] { delete partial; });
    }
    return st;
}
