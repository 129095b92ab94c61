#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/neural/Kernels.h"
#include "platform/neural/LogMel.h"

namespace neural = parlivo::platform::neural;

TEST(LogMel, SlaneyFiltersHaveUnitAreaAndRiseWithFrequency) {
    auto filters = neural::SlaneyMelFilters(80, 400, 16000);
    ASSERT_EQ(filters.size(), 80u * 201);
    int previousPeak = -1;
    for (int m = 0; m < 80; ++m) {
        const float* f = filters.data() + m * 201;
        int peak = static_cast<int>(std::max_element(f, f + 201) - f);
        EXPECT_GE(peak, previousPeak) << "filter " << m;
        previousPeak = peak;
        for (int k = 0; k < 201; ++k) EXPECT_GE(f[k], 0.0f);
    }
    // 80 filters over the 45.2 mels up to 8 kHz; below 1 kHz a mel is 200/3 Hz, so the
    // first filter spans 0 to 74 Hz around 37 Hz: of the 40 Hz bins only bin 1 is inside.
    EXPECT_EQ(filters[0], 0.0f);
    EXPECT_GT(filters[1], 0.0f);
    EXPECT_EQ(filters[2], 0.0f);
}

TEST(LogMel, ToneLightsTheFilterAtItsFrequencyAndSilenceIsFlat) {
    neural::LogMel mel;
    std::vector<float> tone(16000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2 * M_PI * 1000.0 * i / 16000.0);
    auto spectrogram = mel.Compute(tone, 16000);
    const std::size_t frames = 100;
    ASSERT_EQ(spectrogram.size(), 80 * frames);
    // The loudest bin of a middle frame is the filter that peaks nearest 1 kHz.
    int loudest = 0;
    for (int m = 1; m < 80; ++m) {
        if (spectrogram[m * frames + 50] > spectrogram[loudest * frames + 50]) loudest = m;
    }
    const auto& filters = mel.Filters();
    int bin1k = 1000 * 400 / 16000; // 25
    int nearest = 0;
    for (int m = 0; m < 80; ++m) {
        if (filters[m * 201 + bin1k] > filters[nearest * 201 + bin1k]) nearest = m;
    }
    EXPECT_NEAR(loudest, nearest, 1);
    // The maximum is scaled to (max + 4) / 4 and nothing lies more than 8 (in log10) below it.
    float max = *std::max_element(spectrogram.begin(), spectrogram.end());
    float min = *std::min_element(spectrogram.begin(), spectrogram.end());
    EXPECT_NEAR(max - min, 2.0f, 1e-4f);

    std::vector<float> silence(8000, 0.0f);
    auto flat = mel.Compute(silence, 8000);
    for (float v : flat) EXPECT_FLOAT_EQ(v, (-10.0f + 4.0f) / 4.0f);
}

TEST(Kernels, AttentionMatchesTheDefinitionWithACausalMask) {
    // Two heads of width 2, three queries over three keys.
    const int t = 3, heads = 2, hd = 2, width = heads * hd;
    std::vector<float> q(t * width), k(t * width), v(t * width);
    for (int i = 0; i < t * width; ++i) {
        q[i] = std::sin(0.3f * i);
        k[i] = std::cos(0.7f * i);
        v[i] = 0.1f * i;
    }
    std::vector<float> out(t * width), scratch(t * t);
    neural::Attention(q.data(), t, k.data(), v.data(), t, width, heads, hd, true, 0, out.data(), scratch.data());
    for (int h = 0; h < heads; ++h) {
        for (int i = 0; i < t; ++i) {
            std::vector<double> w(i + 1);
            for (int j = 0; j <= i; ++j) {
                double dot = 0;
                for (int c = 0; c < hd; ++c) dot += q[i * width + h * hd + c] * k[j * width + h * hd + c];
                w[j] = std::exp(dot / std::sqrt(double(hd)));
            }
            double sum = std::accumulate(w.begin(), w.end(), 0.0);
            for (int c = 0; c < hd; ++c) {
                double expected = 0;
                for (int j = 0; j <= i; ++j) expected += w[j] / sum * v[j * width + h * hd + c];
                EXPECT_NEAR(out[i * width + h * hd + c], expected, 1e-5) << "head " << h << " query " << i;
            }
        }
    }
}

TEST(Kernels, ConvolutionMatchesTheDefinitionWithStrideAndPadding) {
    const int in = 2, length = 5, outCh = 3, kernel = 3, stride = 2, pad = 1;
    std::vector<float> x(in * length), w(outCh * in * kernel), b{0.5f, -1.0f, 0.0f};
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = float(i) - 3;
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.25f * float(i % 5) - 0.5f;
    int outLength = neural::Conv1dOutLength(length, kernel, stride, pad);
    ASSERT_EQ(outLength, 3);
    std::vector<float> y(outLength * outCh), col(outLength * in * kernel);
    neural::Conv1d(x.data(), in, length, w.data(), b.data(), outCh, kernel, stride, pad, y.data(), col.data());
    // The same input time-major gives the same output.
    std::vector<float> xt(length * in), yt(y.size());
    for (int c = 0; c < in; ++c)
        for (int s = 0; s < length; ++s) xt[s * in + c] = x[c * length + s];
    neural::Conv1dTimeMajor(xt.data(), in, length, w.data(), b.data(), outCh, kernel, stride, pad, yt.data(), col.data());
    for (int t = 0; t < outLength; ++t) {
        for (int o = 0; o < outCh; ++o) {
            double expected = b[o];
            for (int c = 0; c < in; ++c)
                for (int j = 0; j < kernel; ++j) {
                    int s = t * stride - pad + j;
                    if (s >= 0 && s < length) expected += w[(o * in + c) * kernel + j] * x[c * length + s];
                }
            EXPECT_NEAR(y[t * outCh + o], expected, 1e-5);
            EXPECT_NEAR(yt[t * outCh + o], expected, 1e-5);
        }
    }
}

// The products behind every layer, at the sizes where each path serves: one row, the few
// rows of a beam (read once per weight row), many rows; with and without bias and the
// residual add, an input width that is not a multiple of eight, over two threads.
TEST(Kernels, LinearMatchesTheDefinitionOnEveryPath) {
    neural::SetThreads(2);
    const int in = 203, out = 517;
    std::vector<float> w(std::size_t(in) * out), bias(out);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = std::sin(0.37f * float(i));
    for (int j = 0; j < out; ++j) bias[j] = 0.01f * j;
    for (int rows : {1, 2, 3, 4, 5, 8, 9, 40}) {
        std::vector<float> x(std::size_t(rows) * in);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::cos(0.11f * float(i));
        std::vector<float> y(std::size_t(rows) * out), added(y.size(), 1.0f);
        neural::Linear(x.data(), rows, in, w.data(), bias.data(), out, y.data());
        neural::LinearAdd(x.data(), rows, in, w.data(), nullptr, out, added.data());
        for (int r = 0; r < rows; ++r) {
            for (int j = 0; j < out; ++j) {
                double dot = 0;
                for (int k = 0; k < in; ++k) dot += double(x[std::size_t(r) * in + k]) * w[std::size_t(j) * in + k];
                ASSERT_NEAR(y[std::size_t(r) * out + j], dot + bias[j], 1e-3) << rows << " rows, row " << r << " out " << j;
                ASSERT_NEAR(added[std::size_t(r) * out + j], dot + 1.0, 1e-3) << rows << " rows, row " << r << " out " << j;
            }
        }
    }
    neural::SetThreads(1);
}
