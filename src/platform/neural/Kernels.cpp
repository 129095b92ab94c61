#include "platform/neural/Kernels.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <cblas.h>
#include <immintrin.h>

namespace parlivo::platform::neural {
namespace {

// exp and erf as plain arithmetic the compiler vectorises (libm's are one call per value:
// a fifth of the encoder's time went into expf and erff). exp: range reduction by ln 2
// and a degree-6 polynomial, within 2 ulp over the range of float. Below -87 it gives
// exp(-87), 1.6e-38: nothing beside any other term of a softmax, and no branch in the loop.
inline float VectorExp(float x) {
    x = std::min(x, 88.0f);
    x = std::max(x, -87.0f);
    // n = round(x / ln 2) by the 1.5 · 2^23 trick, which needs no rounding instruction.
    const float shifted = x * 1.44269504088896341f + 12582912.0f;
    const float n = shifted - 12582912.0f;
    float r = x - n * 0.693359375f; // ln 2 in two parts: exact high bits, then the rest
    r = r - n * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    const std::int32_t exponent = (std::bit_cast<std::int32_t>(shifted) - 0x4b400000) + 127;
    const float scale = std::bit_cast<float>(exponent << 23);
    return p * scale;
}

// erf by Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7, float's own rounding
// near 1).
inline float VectorErf(float x) {
    const std::uint32_t sign = std::bit_cast<std::uint32_t>(x) & 0x80000000u;
    const float a = std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) ^ sign);
    const float t = 1.0f / (1.0f + 0.3275911f * a);
    float y = 1.061405429f;
    y = y * t - 1.453152027f;
    y = y * t + 1.421413741f;
    y = y * t - 0.284496736f;
    y = y * t + 0.254829592f;
    y = 1.0f - y * t * VectorExp(-a * a); // erf(|x|), never below 0
    return std::bit_cast<float>(std::bit_cast<std::uint32_t>(y) | sign);
}

// The element loops, built twice: for AVX2 and FMA, chosen once where the processor has
// them, and for any x86-64. (An ifunc would choose at load time, before a sanitizer's
// runtime is up, and crash those builds.)
inline void GeluLoop(float* x, std::size_t count) {
    constexpr float invSqrt2 = 0.70710678118654752f;
    for (std::size_t i = 0; i < count; ++i) x[i] = 0.5f * x[i] * (1.0f + VectorErf(x[i] * invSqrt2));
}
inline void ExpLoop(float* x, int count, float max) {
    for (int i = 0; i < count; ++i) x[i] = VectorExp(x[i] - max);
}
__attribute__((target("avx2,fma"))) void GeluAvx2(float* x, std::size_t count) { GeluLoop(x, count); }
__attribute__((target("avx2,fma"))) void ExpAvx2(float* x, int count, float max) { ExpLoop(x, count, max); }

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return has;
}

void GeluSpan(float* x, std::size_t count) {
    if (HasAvx2()) GeluAvx2(x, count);
    else GeluLoop(x, count);
}

// exp(x - max) in place; returns the sum (added in order: a vectorised sum would change
// the rounding from one build to the next).
float ExpSpan(float* x, int count, float max) {
    if (HasAvx2()) ExpAvx2(x, count, max);
    else ExpLoop(x, count, max);
    float sum = 0;
    for (int i = 0; i < count; ++i) sum += x[i];
    return sum;
}

// A small pool that splits one loop at a time across its threads. Loops come from one
// inference thread at a time per engine; a second caller waits for the pool.
class LoopPool {
public:
    ~LoopPool() { Resize(0); }

    void Resize(int workers) {
        std::lock_guard use(_useMutex);
        {
            std::lock_guard lock(_mutex);
            _quit = true;
        }
        _wake.notify_all();
        for (auto& t : _threads) t.join();
        _threads.clear();
        _quit = false;
        for (int i = 0; i < workers; ++i) _threads.emplace_back([this, i] { Work(i + 1); });
    }

    void Run(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
        // A loop inside a loop's body runs on the thread that has it.
        if (t_inside) {
            body(0, count);
            return;
        }
        std::lock_guard use(_useMutex);
        std::size_t parts = _threads.size() + 1;
        if (parts == 1 || count < 2) {
            body(0, count);
            return;
        }
        t_inside = true;
        {
            std::lock_guard lock(_mutex);
            _body = &body;
            _count = count;
            _parts = parts;
            _pending = static_cast<int>(parts - 1);
            ++_generation;
        }
        _wake.notify_all();
        Slice(0, body, count, parts);
        t_inside = false;
        std::unique_lock lock(_mutex);
        _done.wait(lock, [&] { return _pending == 0; });
        _body = nullptr;
    }

private:
    static void Slice(std::size_t part, const std::function<void(std::size_t, std::size_t)>& body, std::size_t count,
                      std::size_t parts) {
        std::size_t begin = count * part / parts;
        std::size_t end = count * (part + 1) / parts;
        if (begin < end) body(begin, end);
    }

    void Work(std::size_t part) {
        t_inside = true;
        std::uint64_t seen = 0;
        for (;;) {
            const std::function<void(std::size_t, std::size_t)>* body;
            std::size_t count, parts;
            {
                std::unique_lock lock(_mutex);
                _wake.wait(lock, [&] { return _quit || _generation != seen; });
                if (_quit) return;
                seen = _generation;
                body = _body;
                count = _count;
                parts = _parts;
            }
            Slice(part, *body, count, parts);
            {
                std::lock_guard lock(_mutex);
                if (--_pending == 0) _done.notify_one();
            }
        }
    }

    std::mutex _useMutex;
    std::mutex _mutex;
    std::condition_variable _wake, _done;
    std::vector<std::thread> _threads;
    const std::function<void(std::size_t, std::size_t)>* _body = nullptr;
    std::size_t _count = 0, _parts = 1;
    int _pending = 0;
    std::uint64_t _generation = 0;
    bool _quit = false;
    static thread_local bool t_inside;
};

thread_local bool LoopPool::t_inside = false;

LoopPool& Pool() {
    static LoopPool pool;
    return pool;
}

std::atomic<int> g_threads{0};

} // namespace

void SetThreads(int threads) {
    threads = std::clamp(threads, 1, 64);
    if (g_threads.exchange(threads) == threads) return;
    // OpenBLAS runs single-threaded and the products are split across our own threads:
    // its worker threads wait by spinning on sched_yield, and beside our loops on two cores
    // they took a third of the time (perf) doing so.
    openblas_set_num_threads(1);
    Pool().Resize(threads - 1);
}

int Threads() {
    int n = g_threads.load();
    if (n == 0) {
        SetThreads(2);
        n = g_threads.load();
    }
    return n;
}

void ParallelFor(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body) {
    Threads();
    Pool().Run(count, body);
}

namespace {

// y[rows, out] = x · wᵀ + beta · y over the threads: by rows of x for a matrix product,
// by rows of w (output columns) for a single row.
// y[r, j] = x[r] · w[j] + beta · y[r, j] for a few rows (the hypotheses of a beam): each
// weight row is read once for all of them, where a matrix product would first pack the
// whole weight matrix for so few rows. Eight lanes per row keep the sums independent, so
// the loop vectorises without reordering any one sum.
template <int Rows>
inline void FewRowsLoop(const float* x, int in, const float* w, int from, int to, float* y, int out, float beta) {
    for (int j = from; j < to; ++j) {
        const float* wj = w + std::size_t(j) * in;
        float lanes[Rows][8] = {};
        int k = 0;
        for (; k + 8 <= in; k += 8) {
            for (int r = 0; r < Rows; ++r) {
                const float* xr = x + std::size_t(r) * in + k;
                for (int l = 0; l < 8; ++l) lanes[r][l] += wj[k + l] * xr[l];
            }
        }
        for (int r = 0; r < Rows; ++r) {
            float sum = 0;
            for (int l = 0; l < 8; ++l) sum += lanes[r][l];
            for (int kk = k; kk < in; ++kk) sum += wj[kk] * x[std::size_t(r) * in + kk];
            float& target = y[std::size_t(r) * out + j];
            target = beta == 0.0f ? sum : sum + beta * target;
        }
    }
}

template <int Rows>
__attribute__((target("avx2,fma"))) void FewRowsAvx2(const float* x, int in, const float* w, int from, int to, float* y,
                                                     int out, float beta) {
    FewRowsLoop<Rows>(x, in, w, from, to, y, out, beta);
}

template <int Rows>
void FewRows(const float* x, int in, const float* w, int from, int to, float* y, int out, float beta) {
    if (HasAvx2()) FewRowsAvx2<Rows>(x, in, w, from, to, y, out, beta);
    else FewRowsLoop<Rows>(x, in, w, from, to, y, out, beta);
}

void FewRowsProduct(const float* x, int rows, int in, const float* w, int out, float* y, float beta) {
    std::size_t blocks = (out + 15) / 16;
    ParallelFor(blocks, [&](std::size_t begin, std::size_t end) {
        int from = static_cast<int>(begin * 16), to = std::min(out, static_cast<int>(end * 16));
        // Four rows at a time at most: the lanes of more would not stay in registers.
        for (int r = 0; r < rows; r += 4) {
            const float* xr = x + std::size_t(r) * in;
            float* yr = y + std::size_t(r) * out;
            switch (std::min(4, rows - r)) {
            case 1: FewRows<1>(xr, in, w, from, to, yr, out, beta); break;
            case 2: FewRows<2>(xr, in, w, from, to, yr, out, beta); break;
            case 3: FewRows<3>(xr, in, w, from, to, yr, out, beta); break;
            default: FewRows<4>(xr, in, w, from, to, yr, out, beta); break;
            }
        }
    });
}

void Product(const float* x, int rows, int in, const float* w, int out, float* y, float beta) {
    const double flops = 2.0 * rows * in * out;
    if (flops < 2e6) { // too small to be worth a hand-over
        if (rows == 1) cblas_sgemv(CblasRowMajor, CblasNoTrans, out, in, 1.0f, w, in, x, 1, beta, y, 1);
        else cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, out, in, 1.0f, x, in, w, in, beta, y, out);
        return;
    }
    if (rows == 1) {
        // Slices of 16 outputs keep each thread's share of w aligned to whole cache lines.
        std::size_t blocks = (out + 15) / 16;
        ParallelFor(blocks, [&](std::size_t begin, std::size_t end) {
            int from = static_cast<int>(begin * 16), to = std::min(out, static_cast<int>(end * 16));
            cblas_sgemv(CblasRowMajor, CblasNoTrans, to - from, in, 1.0f, w + std::size_t(from) * in, in, x, 1, beta, y + from, 1);
        });
        return;
    }
    if (rows <= 8) {
        FewRowsProduct(x, rows, in, w, out, y, beta);
        return;
    }
    if (rows >= 2 * Threads()) {
        ParallelFor(rows, [&](std::size_t begin, std::size_t end) {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(end - begin), out, in, 1.0f,
                        x + begin * in, in, w, in, beta, y + begin * out, out);
        });
        return;
    }
    std::size_t blocks = (out + 15) / 16;
    ParallelFor(blocks, [&](std::size_t begin, std::size_t end) {
        int from = static_cast<int>(begin * 16), to = std::min(out, static_cast<int>(end * 16));
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, to - from, in, 1.0f, x, in, w + std::size_t(from) * in, in,
                    beta, y + from, out);
    });
}

} // namespace

void Linear(const float* x, int rows, int in, const float* w, const float* bias, int out, float* y) {
    if (bias) {
        for (int r = 0; r < rows; ++r) std::memcpy(y + std::size_t(r) * out, bias, sizeof(float) * out);
    }
    Product(x, rows, in, w, out, y, bias ? 1.0f : 0.0f);
}

void LinearAdd(const float* x, int rows, int in, const float* w, const float* bias, int out, float* y) {
    if (bias) {
        for (int r = 0; r < rows; ++r) {
            float* row = y + std::size_t(r) * out;
            for (int i = 0; i < out; ++i) row[i] += bias[i];
        }
    }
    Product(x, rows, in, w, out, y, 1.0f);
}

namespace {

inline float Bf16(std::uint16_t b) { return std::bit_cast<float>(std::uint32_t(b) << 16); }

float DotBf16Plain(const std::uint16_t* w, const float* x, int n) {
    float sum = 0;
    for (int i = 0; i < n; ++i) sum += Bf16(w[i]) * x[i];
    return sum;
}

// Eight weights at a time widened to float by a shift, four sums side by side.
__attribute__((target("avx2,fma"))) float DotBf16Avx2(const std::uint16_t* w, const float* x, int n) {
    __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        for (int k = 0; k < 4; ++k) {
            __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i + 8 * k));
            __m256 wide = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(half), 16));
            acc[k] = _mm256_fmadd_ps(wide, _mm256_loadu_ps(x + i + 8 * k), acc[k]);
        }
    }
    for (; i + 8 <= n; i += 8) {
        __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
        __m256 wide = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(half), 16));
        acc[0] = _mm256_fmadd_ps(wide, _mm256_loadu_ps(x + i), acc[0]);
    }
    __m256 all = _mm256_add_ps(_mm256_add_ps(acc[0], acc[1]), _mm256_add_ps(acc[2], acc[3]));
    __m128 four = _mm_add_ps(_mm256_castps256_ps128(all), _mm256_extractf128_ps(all, 1));
    four = _mm_add_ps(four, _mm_movehl_ps(four, four));
    four = _mm_add_ss(four, _mm_shuffle_ps(four, four, 1));
    float sum = _mm_cvtss_f32(four);
    for (; i < n; ++i) sum += Bf16(w[i]) * x[i];
    return sum;
}

void ProductBf16(const float* x, int rows, int in, const std::uint16_t* w, int out, float* y, bool accumulate) {
    if (rows == 1) {
        const bool avx2 = HasAvx2();
        std::size_t blocks = (out + 15) / 16;
        ParallelFor(blocks, [&](std::size_t begin, std::size_t end) {
            int to = std::min(out, static_cast<int>(end * 16));
            for (int o = static_cast<int>(begin * 16); o < to; ++o) {
                const std::uint16_t* row = w + std::size_t(o) * in;
                float dot = avx2 ? DotBf16Avx2(row, x, in) : DotBf16Plain(row, x, in);
                y[o] = accumulate ? y[o] + dot : dot;
            }
        });
        return;
    }
    // Blocks of 64 outputs: the converted block (64 · in floats) stays in the cache while
    // the product reads it.
    constexpr int Block = 64;
    std::size_t blocks = (out + Block - 1) / Block;
    ParallelFor(blocks, [&](std::size_t begin, std::size_t end) {
        thread_local std::vector<float> converted;
        for (std::size_t b = begin; b < end; ++b) {
            int from = static_cast<int>(b) * Block, to = std::min(out, from + Block);
            converted.resize(std::size_t(to - from) * in);
            const std::uint16_t* source = w + std::size_t(from) * in;
            for (std::size_t i = 0; i < converted.size(); ++i) converted[i] = Bf16(source[i]);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, to - from, in, 1.0f, x, in, converted.data(), in,
                        accumulate ? 1.0f : 0.0f, y + from, out);
        }
    });
}

} // namespace

void LinearBf16(const float* x, int rows, int in, const std::uint16_t* w, const float* bias, int out, float* y) {
    if (bias) {
        for (int r = 0; r < rows; ++r) std::memcpy(y + std::size_t(r) * out, bias, sizeof(float) * out);
    }
    ProductBf16(x, rows, in, w, out, y, bias != nullptr);
}

void LinearAddBf16(const float* x, int rows, int in, const std::uint16_t* w, const float* bias, int out, float* y) {
    if (bias) {
        for (int r = 0; r < rows; ++r) {
            float* row = y + std::size_t(r) * out;
            for (int i = 0; i < out; ++i) row[i] += bias[i];
        }
    }
    ProductBf16(x, rows, in, w, out, y, true);
}

void LayerNorm(const float* x, int rows, int dim, const float* gamma, const float* beta, float eps, float* y) {
    auto body = [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const float* in = x + r * dim;
            float* out = y + r * dim;
            double mean = 0;
            for (int i = 0; i < dim; ++i) mean += in[i];
            mean /= dim;
            double var = 0;
            for (int i = 0; i < dim; ++i) {
                double d = in[i] - mean;
                var += d * d;
            }
            var /= dim;
            float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
            float m = static_cast<float>(mean);
            for (int i = 0; i < dim; ++i) out[i] = (in[i] - m) * inv * gamma[i] + beta[i];
        }
    };
    if (rows >= 64) ParallelFor(rows, body);
    else body(0, rows);
}

void RmsNorm(const float* x, int rows, int dim, const float* gamma, float eps, float* y) {
    auto body = [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const float* in = x + r * dim;
            float* out = y + r * dim;
            double square = 0;
            for (int i = 0; i < dim; ++i) square += double(in[i]) * in[i];
            float inv = static_cast<float>(1.0 / std::sqrt(square / dim + eps));
            for (int i = 0; i < dim; ++i) out[i] = in[i] * inv * gamma[i];
        }
    };
    if (rows >= 64) ParallelFor(rows, body);
    else body(0, rows);
}

void Relu(float* x, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) x[i] = std::max(x[i], 0.0f);
}

void Silu(float* x, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) x[i] = x[i] / (1.0f + VectorExp(-x[i]));
}

void Gelu(float* x, std::size_t count) {
    auto body = [&](std::size_t begin, std::size_t end) { GeluSpan(x + begin, end - begin); };
    if (count >= 65536) ParallelFor(count, body);
    else body(0, count);
}

void SoftmaxRows(float* x, int rows, int cols) {
    auto body = [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            float* row = x + r * cols;
            float max = -std::numeric_limits<float>::infinity();
            for (int i = 0; i < cols; ++i) max = std::max(max, row[i]);
            if (max == -std::numeric_limits<float>::infinity()) { // a row with everything masked
                for (int i = 0; i < cols; ++i) row[i] = 0.0f;
                continue;
            }
            float sum = ExpSpan(row, cols, max);
            float inv = 1.0f / sum;
            for (int i = 0; i < cols; ++i) row[i] *= inv;
        }
    };
    if (std::size_t(rows) * cols >= 65536) ParallelFor(rows, body);
    else body(0, rows);
}

// Runs head(h, scores) for every head: inline for small attentions, else side by side, the
// caller's thread scoring its heads in scratch and every other thread in a buffer of its own
// that it keeps between calls.
template <typename Head>
void EachHead(int heads, int tq, int tk, int headDim, float* scratch, const Head& head) {
    const double flops = 4.0 * tq * tk * headDim * heads;
    if (flops < 2e6 || Threads() == 1) {
        for (int h = 0; h < heads; ++h) head(h, scratch);
        return;
    }
    const std::size_t parts = std::min<std::size_t>(heads, Threads());
    thread_local std::vector<float> own;
    ParallelFor(parts, [&](std::size_t begin, std::size_t end) {
        for (std::size_t part = begin; part < end; ++part) {
            float* scores = scratch;
            if (part != 0) {
                own.resize(std::size_t(tq) * tk);
                scores = own.data();
            }
            for (int h = static_cast<int>(part); h < heads; h += static_cast<int>(parts)) head(h, scores);
        }
    });
}

void Attention(const float* q, int tq, const float* k, const float* v, int tk, int ldk, int heads, int headDim,
               bool causal, int queryStart, float* out, float* scratch) {
    const int width = heads * headDim;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
    auto head = [&](int h, float* scores) {
        const float* qh = q + h * headDim;
        const float* kh = k + h * headDim;
        const float* vh = v + h * headDim;
        // scores[tq, tk] = qh · khᵀ · scale
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, tq, tk, headDim, scale, qh, width, kh, ldk, 0.0f, scores, tk);
        if (causal) {
            for (int i = 0; i < tq; ++i) {
                int visible = queryStart + i + 1;
                float* row = scores + std::size_t(i) * tk;
                for (int j = visible; j < tk; ++j) row[j] = -std::numeric_limits<float>::infinity();
            }
        }
        SoftmaxRows(scores, tq, tk);
        // out_h[tq, hd] = scores · vh
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, tq, headDim, tk, 1.0f, scores, tk, vh, ldk, 0.0f,
                    out + h * headDim, width);
    };
    EachHead(heads, tq, tk, headDim, scratch, head);
}

void GroupedAttention(const float* q, int tq, const float* k, const float* v, int tk, int ldk, int heads, int kvHeads,
                      int headDim, int queryStart, float* out, float* scratch) {
    const int width = heads * headDim;
    const int group = heads / kvHeads;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
    auto head = [&](int h, float* scores) {
        const float* qh = q + h * headDim;
        const float* kh = k + (h / group) * headDim;
        const float* vh = v + (h / group) * headDim;
        if (tq == 1) {
            // One new token (generation) sees every key: two matrix-vector products, which
            // read the cache as it is (a matrix product would first copy it into panels:
            // that halved the speed of generation two thousand tokens into a context).
            cblas_sgemv(CblasRowMajor, CblasNoTrans, tk, headDim, scale, kh, ldk, qh, 1, 0.0f, scores, 1);
            SoftmaxRows(scores, 1, tk);
            cblas_sgemv(CblasRowMajor, CblasTrans, tk, headDim, 1.0f, vh, ldk, scores, 1, 0.0f, out + h * headDim, 1);
            return;
        }
        // scores[tq, tk] = qh · khᵀ · scale, then the causal mask.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, tq, tk, headDim, scale, qh, width, kh, ldk, 0.0f, scores, tk);
        for (int i = 0; i < tq; ++i) {
            float* row = scores + std::size_t(i) * tk;
            for (int j = queryStart + i + 1; j < tk; ++j) row[j] = -std::numeric_limits<float>::infinity();
        }
        SoftmaxRows(scores, tq, tk);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, tq, headDim, tk, 1.0f, scores, tk, vh, ldk, 0.0f,
                    out + h * headDim, width);
    };
    EachHead(heads, tq, tk, headDim, scratch, head);
}

std::vector<float> RotaryFrequencies(int headDim, double theta) {
    // In float, as the checkpoints' reference computes them: the angles then match it to
    // the last bit, and greedy decoding to the token.
    std::vector<float> inverse(headDim / 2);
    for (int j = 0; j < headDim / 2; ++j) {
        inverse[j] = 1.0f / std::pow(static_cast<float>(theta), static_cast<float>(2 * j) / static_cast<float>(headDim));
    }
    return inverse;
}

void Rotary(float* rows, int count, int heads, int headDim, int start, const float* inverseFrequencies) {
    const int half = headDim / 2;
    thread_local std::vector<float> cosines, sines;
    cosines.resize(half);
    sines.resize(half);
    for (int r = 0; r < count; ++r) {
        const float position = static_cast<float>(start + r);
        for (int j = 0; j < half; ++j) {
            const float angle = position * inverseFrequencies[j];
            cosines[j] = static_cast<float>(std::cos(double(angle)));
            sines[j] = static_cast<float>(std::sin(double(angle)));
        }
        float* row = rows + std::size_t(r) * heads * headDim;
        for (int h = 0; h < heads; ++h) {
            float* x = row + h * headDim;
            for (int j = 0; j < half; ++j) {
                const float a = x[j], b = x[j + half];
                x[j] = a * cosines[j] - b * sines[j];
                x[j + half] = b * cosines[j] + a * sines[j];
            }
        }
    }
}

int Conv1dOutLength(int length, int kernel, int stride, int pad) { return (length + 2 * pad - kernel) / stride + 1; }

namespace {

// col[outLength, inChannels·kernel], from an input addressed by at(channel, time).
template <typename At>
void Im2Col(At at, int inChannels, int length, int kernel, int stride, int pad, int outLength, float* col) {
    ParallelFor(outLength, [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
            float* row = col + t * std::size_t(inChannels) * kernel;
            int start = static_cast<int>(t) * stride - pad;
            for (int c = 0; c < inChannels; ++c) {
                for (int j = 0; j < kernel; ++j) {
                    int s = start + j;
                    row[c * kernel + j] = (s >= 0 && s < length) ? at(c, s) : 0.0f;
                }
            }
        }
    });
}

} // namespace

void Conv1d(const float* x, int inChannels, int length, const float* w, const float* bias, int outChannels, int kernel,
            int stride, int pad, float* y, float* colScratch) {
    int outLength = Conv1dOutLength(length, kernel, stride, pad);
    Im2Col([&](int c, int t) { return x[std::size_t(c) * length + t]; }, inChannels, length, kernel, stride, pad, outLength,
           colScratch);
    Linear(colScratch, outLength, inChannels * kernel, w, bias, outChannels, y);
}

void Conv1dTimeMajor(const float* x, int inChannels, int length, const float* w, const float* bias, int outChannels,
                     int kernel, int stride, int pad, float* y, float* colScratch) {
    int outLength = Conv1dOutLength(length, kernel, stride, pad);
    Im2Col([&](int c, int t) { return x[std::size_t(t) * inChannels + c]; }, inChannels, length, kernel, stride, pad,
           outLength, colScratch);
    Linear(colScratch, outLength, inChannels * kernel, w, bias, outChannels, y);
}

} // namespace parlivo::platform::neural
