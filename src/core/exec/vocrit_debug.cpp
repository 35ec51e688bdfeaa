/*
 * Writes tensors and host float buffers to disk as a raw .f32 file plus a JSON sidecar. init()
 * reads the environment once and publishes the directory and two flags, and until it has run every
 * dump, mark and prefix call returns without dumping. While a graph is being built, tensors are
 * marked as outputs; after compute, dump_tensor copies one to host memory, and dump_host_f32 takes
 * data already there. Both check their input, warn and return on a bad one, and meet in
 * write_pair. The name prefix is kept per thread, the directory and flags are shared.
 */
#include "core/exec/vocrit_debug.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/exec/env.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace vocrit::debug {
namespace {

// init() stores g_dir, then g_enabled, then g_initialised, and enabled() needs both flags. A
// thread that sees enabled() return true can therefore read g_dir without a lock, as the string is
// not written again.
std::atomic<bool> g_initialised{false};
std::atomic<bool> g_enabled{false};
std::string g_dir;  // written once, before g_enabled is published

thread_local std::vector<std::string> t_prefixes;

// Warnings go straight to stderr: dumping is a developer facility, kept out of the log sink.
void warn(const char * fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// vsnprintf cuts a message at 1023 characters, so a very long path is shortened rather than
// overrunning the buffer.
void warn(const char * fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "vocrit-debug: %s\n", buf);
}

// Passing null to %s is undefined, so messages printed before safe_name has ruled out a null name
// go through here.
const char * or_null(const char * s) { return s != nullptr ? s : "(null)"; }

// Names become file names inside the dump directory: no separators, no control bytes.
bool safe_name(const char * name) {
    if (name == nullptr || name[0] == '\0') {
        return false;
    }
    // The bytes are read as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be
    // negative, fall below 0x20 and be refused.
    for (const unsigned char * p = (const unsigned char *) name; *p != 0; ++p) {
        if (*p < 0x20 || *p == '/' || *p == '\\') {
            return false;
        }
    }
    return true;
}

// With "a." on top of this thread's stack, "x" becomes "a.x"; entries below the top add nothing.
std::string prefixed(const char * name) {
    return t_prefixes.empty() ? std::string(name) : t_prefixes.back() + name;
}

// Names and stages go into the sidecar as JSON strings; a quote or a control byte in them
// would otherwise make the file unreadable.
std::string json_escape(const char * s) {
    std::string out;
    for (const unsigned char * p = (const unsigned char *) s; *p != 0; ++p) {
        switch (*p) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (*p < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", *p);
                    out += esc;
                } else {
                    out += (char) *p;
                }
        }
    }
    return out;
}

// The bounds start inverted so that the first ordinary number replaces both. If every value is NaN
// they stay infinite, and put_stat then writes null for them.
struct Stats {
    float min = std::numeric_limits<float>::infinity();
    float max = -std::numeric_limits<float>::infinity();
    double mean = 0.0;
};

// n must be at least 1 because the mean divides by it; both dump functions refuse empty input
// first. The sum is kept in double to limit rounding over large tensors. A single NaN makes the
// mean NaN, though min and max still describe the other values.
Stats stats_of(const float * v, size_t n) {
    Stats st;
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const float x = v[i];
        sum += x;
        if (x < st.min) {  // NaN compares false and never replaces either bound
            st.min = x;
        }
        if (x > st.max) {
            st.max = x;
        }
    }
    st.mean = sum / (double) n;
    return st;
}

// JSON has no spelling for infinity or NaN, so those become null and the sidecar stays parseable.
void put_stat(std::ostringstream & os, double v) {
    if (std::isfinite(v)) {
        os << v;
    } else {
        os << "null";
    }
}

std::string sidecar(const char * name, const char * stage, const std::vector<int64_t> & shape,
                    const Stats & st) {
    std::ostringstream os;
    // Nine significant digits are enough to read a 32-bit float back exactly, which covers min and
    // max; the double mean is rounded to the same length.
    os.precision(9);
    os << "{\n";
    os << "  \"name\": \"" << json_escape(name) << "\",\n";
    if (stage != nullptr && stage[0] != '\0') {
        os << "  \"stage\": \"" << json_escape(stage) << "\",\n";
    }
    os << "  \"shape\": [";
    for (size_t i = 0; i < shape.size(); ++i) {
        os << (i ? ", " : "") << (long long) shape[i];
    }
    os << "],\n";
    os << "  \"dtype\": \"f32\",\n";
    os << "  \"layout\": \"row-major\",\n";
    os << "  \"min\": ";
    put_stat(os, (double) st.min);
    os << ",\n  \"max\": ";
    put_stat(os, (double) st.max);
    os << ",\n  \"mean\": ";
    put_stat(os, st.mean);
    os << ",\n";
    os << "  \"source\": { \"kind\": \"cpp\" }\n";
    os << "}\n";
    return os.str();
}

bool write_file(const char * fn, const char * name, const std::string & path, const void * data,
                size_t n) {
    FILE * f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        warn("%s(\"%s\"): cannot open %s for write", fn, name, path.c_str());
        return false;
    }
    const bool ok = std::fwrite(data, 1, n, f) == n;
    // The file is closed even after a short write, so the handle is not leaked. The result of
    // fclose counts too, because buffered bytes may fail to reach the disk only at that point.
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed) {
        warn("%s(\"%s\"): write failed for %s", fn, name, path.c_str());
        return false;
    }
    return true;
}

// Writes the pair <dir>/<file_name>.f32 and .json.
void write_pair(const char * fn, const char * name, const std::string & file_name,
                const char * sidecar_name, const float * values, size_t n,
                const std::vector<int64_t> & shape, const char * stage) {
    const Stats st = stats_of(values, n);
    const std::string base = g_dir + "/" + file_name;
    // The data goes first, and a failure there returns before the sidecar is written, so this call
    // does not describe values it could not store.
    if (!write_file(fn, name, base + ".f32", values, n * sizeof(float))) {
        return;
    }
    const std::string json = sidecar(sidecar_name, stage, shape, st);
    write_file(fn, name, base + ".json", json.data(), json.size());
}

}  // namespace

bool init() {
    // The static initialiser runs once, even with several threads calling at the same time, so
    // changing the variable later in the process has no effect.
    static const bool on = [] {
        const char * v = env::str("VOCRIT_DUMP_DIR");
        if (v != nullptr) {
            g_dir = v;
            g_enabled.store(true);
            std::fprintf(stderr, "vocrit-debug: dumping tensors to %s\n", g_dir.c_str());
        }
        g_initialised.store(true);
        return g_enabled.load();
    }();
    return on;
}

bool enabled() { return g_initialised.load() && g_enabled.load(); }

const char * dump_dir() { return enabled() ? g_dir.c_str() : nullptr; }

// Nothing is pushed while dumping is off or for a null prefix. Call init() before the first push,
// and do not pair a null prefix with a pop, which would remove an earlier entry.
void push_name_prefix(const char * prefix) {
    if (enabled() && prefix != nullptr) {
        t_prefixes.emplace_back(prefix);
    }
}

void pop_name_prefix() {
    if (enabled() && !t_prefixes.empty()) {
        t_prefixes.pop_back();
    }
}

// Call this before the graph is allocated: the output flag steers the allocator's reuse of memory
// and cannot bring back data already overwritten.
ggml_tensor * mark_tensor_for_dump(ggml_tensor * t) {
    if (enabled() && t != nullptr) {
        ggml_set_output(t);
        // A view has no memory of its own: the allocator frees the tensor it views once that
        // tensor's last reader has run, unless that one is an output too. Only graph tensors
        // (no buffer yet) are touched; a model's weights stay as they are.
        ggml_tensor * src = t->view_src;
        if (src != nullptr && src->buffer == nullptr) {
            ggml_set_output(src);
        }
    }
    return t;
}

// The name is set even when dumping is off; only the output mark depends on enabled().
ggml_tensor * named_for_dump(ggml_tensor * t, const char * name) {
    if (t != nullptr && name != nullptr) {
        ggml_set_name(t, name);
    }
    return mark_tensor_for_dump(t);
}

void dump_tensor(const char * name, const ggml_tensor * t, const char * stage) {
    if (!enabled()) {
        return;
    }
    if (t == nullptr) {
        warn("dump_tensor(\"%s\"): null tensor", or_null(name));
        return;
    }
    if (!safe_name(name)) {
        warn("dump_tensor: rejecting unsafe name \"%s\"", or_null(name));
        return;
    }
    if (t->type != GGML_TYPE_F32) {
        warn("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(t->type));
        return;
    }
    const size_t nbytes = ggml_nbytes(t);
    if (nbytes == 0) {
        warn("dump_tensor(\"%s\"): tensor has 0 bytes", name);
        return;
    }
    if (nbytes % sizeof(float) != 0) {
        warn("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, nbytes);
        return;
    }
    // ggml aborts the process when asked to read a tensor that was never allocated.
    const ggml_tensor * owner = t->view_src != nullptr ? t->view_src : t;
    if (owner->buffer == nullptr || t->data == nullptr) {
        warn("dump_tensor(\"%s\"): tensor has no data", name);
        return;
    }
    float * host = (float *) std::malloc(nbytes);
    if (host == nullptr) {
        warn("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, nbytes);
        return;
    }
    // The copy goes through the backend because the tensor may live in device memory that the host
    // cannot read directly.
    ggml_backend_tensor_get(t, host, 0, nbytes);

    // Outermost first, without ggml's trailing extents of 1; the fastest dimension always stays.
    int n_dims = GGML_MAX_DIMS;
    // For ne = {80, 100, 1, 1} the loop stops at 2 and the shape becomes [100, 80]; for {1, 1, 1,
    // 1} it stops at 1 and gives [1].
    while (n_dims > 1 && t->ne[n_dims - 1] == 1) {
        --n_dims;
    }
    std::vector<int64_t> shape;
    for (int d = n_dims - 1; d >= 0; --d) {
        shape.push_back(t->ne[d]);
    }
    // The prefix goes into the file name only: the sidecar's "name" stays the bare name here,
    // while dump_host_f32 records the prefixed one.
    write_pair("dump_tensor", name, prefixed(name), name, host, nbytes / sizeof(float), shape, stage);
    std::free(host);
}

void dump_host_f32(const char * name, const float * data, int64_t n, const int64_t * shape,
                   int n_dims, const char * stage) {
    if (!enabled()) {
        return;
    }
    if (data == nullptr || n <= 0) {
        warn("dump_host_f32(\"%s\"): null data or zero elements", or_null(name));
        return;
    }
    if (!safe_name(name)) {
        warn("dump_host_f32: rejecting unsafe name \"%s\"", or_null(name));
        return;
    }
    if (shape == nullptr || n_dims <= 0) {
        warn("dump_host_f32(\"%s\"): missing shape", name);
        return;
    }
    int64_t product = 1;
    bool overflow = false;
    for (int d = 0; d < n_dims; ++d) {
        if (shape[d] <= 0) {
            warn("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, d, (long long) shape[d]);
            return;
        }
        // Dividing first detects an overflow without performing it. For shape {2^40, 2^40} the
        // second step compares 2^40 with 2^23 - 1 and pins the product to the maximum. The flag
        // keeps it pinned through later extents, even an extent of 1, so the comparison with n
        // below does not see a wrapped value.
        if (product > std::numeric_limits<int64_t>::max() / shape[d]) {
            overflow = true;
            product = std::numeric_limits<int64_t>::max();
        } else if (!overflow) {
            product *= shape[d];
        }
    }
    if (product != n) {
        warn("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name, (long long) product,
             (long long) n);
        return;
    }
    const std::string full = prefixed(name);
    write_pair("dump_host_f32", name, full, full.c_str(), data, (size_t) n,
               std::vector<int64_t>(shape, shape + n_dims), stage);
}

bool dump_all_blocks_requested() { return false; }
bool validation_hooks_enabled() { return false; }
const char * dump_sub_blocks_spec() { return nullptr; }

}  // namespace vocrit::debug
