// Small helpers of the block tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ggml.h"
#include "nn/reference/arr.h"

namespace vocrit::testkit {

inline void expect_close(const ref::Arr & got, const ref::Arr & want, double tol, const std::string & what) {
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(got.ne[i], want.ne[i]) << what << ": dimension " << i;
    }
    const double diff = ref::max_abs_diff(got, want);
    EXPECT_LE(diff, tol) << what;
}

// Text written to standard error while f runs.
inline std::string capture_stderr(const std::function<void()> & f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// The first node of the graph with this op, or null.
inline ggml_tensor * find_op(ggml_cgraph * g, ggml_op op) {
    for (int i = 0; i < ggml_graph_n_nodes(g); ++i) {
        if (ggml_graph_node(g, i)->op == op) {
            return ggml_graph_node(g, i);
        }
    }
    return nullptr;
}

// A context for graphs that are only built, never computed.
struct BuildOnlyContext {
    ggml_context * ctx = nullptr;
    BuildOnlyContext() {
        ggml_init_params p{};
        p.mem_size = 8192 * ggml_tensor_overhead() + ggml_graph_overhead_custom(8192, false);
        p.no_alloc = true;
        ctx = ggml_init(p);
    }
    ~BuildOnlyContext() { ggml_free(ctx); }
    BuildOnlyContext(const BuildOnlyContext &) = delete;
    BuildOnlyContext & operator=(const BuildOnlyContext &) = delete;
};

}  // namespace vocrit::testkit
