/*
 * Derives a tensor's values from its name and a seed alone, so adding or reordering other tensors
 * leaves them unchanged.
 */
#include "support/catalog_edits.h"

#include <random>

namespace vocrit::testing {

std::vector<float> seeded_values(const std::string & name, uint32_t seed, const std::vector<int64_t> & ne,
                                 float offset, float scale) {
    int64_t n = 1;
    for (int64_t e : ne) n *= e;
    uint32_t h = 2166136261u;
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    std::mt19937 rng(seed * 7919u + h);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // An empty extent list gives one value; a zero extent gives none.
    std::vector<float> v(static_cast<size_t>(n > 0 ? n : 0));
    for (float & x : v) x = offset + scale * u(rng);
    return v;
}

}  // namespace vocrit::testing
