/*
 * Checks three kinds of kernel against a plainer way to the same numbers: the bfloat16 products
 * against the float ones, grouped attention against full attention over copied heads, and the
 * rotary turn against the rotation formula. Inputs are normal values drawn from fixed seeds, so a
 * failing run can be repeated. Results are compared within a tolerance, since two paths may sum in
 * a different order and round differently.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <vector>

#include "platform/neural/Kernels.h"

namespace neural = parlivo::platform::neural;

namespace {

// Each array in a test takes its own seed: with a shared one, the shorter array would be a prefix
// of the longer and the inputs would be correlated.
std::vector<float> Random(std::size_t n, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> out(n);
    for (auto& v : out) v = normal(random);
    return out;
}

// ASSERT leaves only this helper, so the first mismatch ends one comparison and the calling test
// goes on. The size check comes first to keep b[i] in range.
void ExpectNear(const std::vector<float>& a, const std::vector<float>& b, float tolerance, const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], tolerance) << what << " at " << i;
}

} // namespace

// The bfloat16 products against the float ones on the same (widened) weights: one row
// (the dot product and its tail), several rows (the converted blocks and their edge).
TEST(Kernels, BFloat16ProductsEqualTheFloatOnes) {
    struct Shape {
        int rows, in, out;
    };
    for (Shape s : {Shape{1, 7, 3}, Shape{1, 40, 70}, Shape{1, 576, 130}, Shape{5, 40, 70}, Shape{9, 576, 130}}) {
        std::string what = std::to_string(s.rows) + "x" + std::to_string(s.in) + "x" + std::to_string(s.out);
        auto x = Random(std::size_t(s.rows) * s.in, 1);
        auto bias = Random(s.out, 2);
        auto wide = Random(std::size_t(s.out) * s.in, 3);
        std::vector<std::uint16_t> bf16(wide.size());
        for (std::size_t i = 0; i < wide.size(); ++i) {
            // Narrowing drops the low 16 bits without rounding: 1.0f is 0x3f800000 and becomes
            // 0x3f80. Widening back into wide gives both kernels exactly the same weights, so only
            // summation error is left to tolerate.
            bf16[i] = static_cast<std::uint16_t>(std::bit_cast<std::uint32_t>(wide[i]) >> 16);
            wide[i] = std::bit_cast<float>(std::uint32_t(bf16[i]) << 16);
        }
        // Rounding error in a sum of random signs grows about as the root of its length: 576
        // inputs allow 24 times 1e-4.
        const float tolerance = 1e-4f * std::sqrt(float(s.in));
        std::vector<float> expected(std::size_t(s.rows) * s.out), actual(expected.size());
        neural::Linear(x.data(), s.rows, s.in, wide.data(), bias.data(), s.out, expected.data());
        neural::LinearBf16(x.data(), s.rows, s.in, bf16.data(), bias.data(), s.out, actual.data());
        ExpectNear(actual, expected, tolerance, "Linear " + what);
        neural::Linear(x.data(), s.rows, s.in, wide.data(), nullptr, s.out, expected.data());
        neural::LinearBf16(x.data(), s.rows, s.in, bf16.data(), nullptr, s.out, actual.data());
        ExpectNear(actual, expected, tolerance, "Linear without bias " + what);
        auto base = Random(expected.size(), 4);
        // The adding kernels read their output, so both start from the same nonzero base; one that
        // overwrote it would differ.
        expected = base;
        actual = base;
        neural::LinearAdd(x.data(), s.rows, s.in, wide.data(), bias.data(), s.out, expected.data());
        neural::LinearAddBf16(x.data(), s.rows, s.in, bf16.data(), bias.data(), s.out, actual.data());
        ExpectNear(actual, expected, tolerance, "LinearAdd " + what);
    }
}

// Grouped-query attention is multi-head attention with each key-value head repeated for
// its group: a prompt chunk after earlier positions, and one new token.
TEST(Kernels, GroupedAttentionEqualsAttentionOverRepeatedHeads) {
    const int heads = 6, kvHeads = 2, hd = 8, group = heads / kvHeads;
    struct Case {
        int tq, queryStart;
    };
    for (Case c : {Case{4, 3}, Case{1, 6}, Case{5, 0}}) {
        // Keys cover the earlier positions and the queries' own: 3 earlier and 4 queries make 7,
        // with the last query at position 6.
        const int tk = c.queryStart + c.tq;
        auto q = Random(std::size_t(c.tq) * heads * hd, 5);
        auto k = Random(std::size_t(tk) * kvHeads * hd, 6);
        auto v = Random(std::size_t(tk) * kvHeads * hd, 7);
        std::vector<float> kWide(std::size_t(tk) * heads * hd), vWide(kWide.size());
        for (int t = 0; t < tk; ++t) {
            for (int h = 0; h < heads; ++h) {
                for (int j = 0; j < hd; ++j) {
                    // With 3 heads to a group, heads 0 to 2 copy key-value head 0 and heads 3 to 5
                    // copy head 1. For t = 1, h = 4, j = 0, element 80 comes from element 24.
                    kWide[(std::size_t(t) * heads + h) * hd + j] = k[(std::size_t(t) * kvHeads + h / group) * hd + j];
                    vWide[(std::size_t(t) * heads + h) * hd + j] = v[(std::size_t(t) * kvHeads + h / group) * hd + j];
                }
            }
        }
        std::vector<float> expected(q.size()), actual(q.size()), scratch(std::size_t(c.tq) * tk);
        // The key row width differs between the calls, 48 floats here and 16 for the grouped one.
        // Causal masking is switched on here, while the grouped call takes no such flag and has to
        // match it.
        neural::Attention(q.data(), c.tq, kWide.data(), vWide.data(), tk, heads * hd, heads, hd, true, c.queryStart,
                          expected.data(), scratch.data());
        neural::GroupedAttention(q.data(), c.tq, k.data(), v.data(), tk, kvHeads * hd, heads, kvHeads, hd, c.queryStart,
                                 actual.data(), scratch.data());
        ExpectNear(actual, expected, 1e-5f, "tq " + std::to_string(c.tq));
    }
}

// Element j of a head pairs with element j + half, not with its neighbour: at width 8 the pairs
// are 0 and 4, 1 and 5, 2 and 6, 3 and 7.
TEST(Kernels, RotaryTurnsEachHalfPairByItsPositionsAngle) {
    const int heads = 2, hd = 8, half = hd / 2;
    const double theta = 10000;
    auto frequencies = neural::RotaryFrequencies(hd, theta);
    ASSERT_EQ(frequencies.size(), std::size_t(half));
    EXPECT_FLOAT_EQ(frequencies[0], 1.0f);
    // Frequency j is theta to the power -2j / hd, so here 10000 to the -0.25, which is 0.1.
    EXPECT_NEAR(frequencies[1], std::pow(theta, -2.0 / hd), 1e-7);
    auto rows = Random(std::size_t(3) * heads * hd, 8);
    // Rotary works in place, and both results of a pair need both old values, hence the copy.
    auto original = rows;
    neural::Rotary(rows.data(), 3, heads, hd, 5, frequencies.data()); // positions 5, 6, 7
    for (int r = 0; r < 3; ++r) {
        for (int h = 0; h < heads; ++h) {
            for (int j = 0; j < half; ++j) {
                std::size_t at = (std::size_t(r) * heads + h) * hd;
                // Row r stands at position 5 + r: row 2 with frequency 0.1 turns by 0.7 radians.
                double angle = (5 + r) * double(frequencies[j]);
                double a = original[at + j], b = original[at + j + half];
                EXPECT_NEAR(rows[at + j], a * std::cos(angle) - b * std::sin(angle), 1e-5);
                EXPECT_NEAR(rows[at + j + half], b * std::cos(angle) + a * std::sin(angle), 1e-5);
            }
        }
    }
    // Position 0 leaves a row as it is.
    auto first = original;
    neural::Rotary(first.data(), 1, heads, hd, 0, frequencies.data());
    for (int i = 0; i < heads * hd; ++i) EXPECT_FLOAT_EQ(first[i], original[i]);
}
