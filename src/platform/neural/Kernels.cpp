#include "platform/neural/Kernels.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <cblas.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace parlivo::platform::neural {
namespace {

// Waits this long for the next loop before sleeping: the decoder issues its products a
// few microseconds apart, and a sleeping thread takes tens of microseconds to wake.
constexpr auto SpinBeforeSleep = std::chrono::microseconds(100);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Spins until ready() holds or the spin time is up; whether it holds.
template <typename Ready>
bool SpinFor(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + SpinBeforeSleep;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            CpuRelax();
        }
        if (std::chrono::steady_clock::now() > until) return ready();
    }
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
        std::lock_guard use(_useMutex);
        std::size_t parts = _threads.size() + 1;
        if (parts == 1 || count < 2) {
            body(0, count);
            return;
        }
        {
            std::lock_guard lock(_mutex);
            _body = &body;
            _count = count;
            _parts = parts;
            _pending.store(static_cast<int>(parts - 1));
            _generation.fetch_add(1, std::memory_order_release);
        }
        _wake.notify_all();
        Slice(0, body, count, parts);
        if (!SpinFor([&] { return _pending.load(std::memory_order_acquire) == 0; })) {
            std::unique_lock lock(_mutex);
            _done.wait(lock, [&] { return _pending.load() == 0; });
        }
        std::lock_guard lock(_mutex);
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
        std::uint64_t seen = 0;
        for (;;) {
            const std::function<void(std::size_t, std::size_t)>* body;
            std::size_t count, parts;
            SpinFor([&] { return _generation.load(std::memory_order_acquire) != seen; });
            {
                std::unique_lock lock(_mutex);
                _wake.wait(lock, [&] { return _quit || _generation.load() != seen; });
                if (_quit) return;
                seen = _generation.load();
                body = _body;
                count = _count;
                parts = _parts;
            }
            Slice(part, *body, count, parts);
            {
                std::lock_guard lock(_mutex);
                if (_pending.fetch_sub(1, std::memory_order_acq_rel) == 1) _done.notify_one();
            }
        }
    }

    std::mutex _useMutex;
    std::mutex _mutex;
    std::condition_variable _wake, _done;
    std::vector<std::thread> _threads;
    const std::function<void(std::size_t, std::size_t)>* _body = nullptr;
    std::size_t _count = 0, _parts = 1;
    std::atomic<int> _pending{0};
    std::atomic<std::uint64_t> _generation{0};
    bool _quit = false;
};

LoopPool& Pool() {
    static LoopPool pool;
    return pool;
}

std::atomic<int> g_threads{0};

} // namespace

void SetThreads(int threads) {
    threads = std::clamp(threads, 1, 64);
    if (g_threads.exchange(threads) == threads) return;
    // Every product is split across our own pool and runs on one OpenBLAS thread per part.
    // OpenBLAS's idle workers spin (sched_yield) for a while after each call of theirs, and
    // with as many cores as threads they took the cores from our loops (softmax, GELU,
    // layer norm) in between: one pool keeps the threads to the number asked for.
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

// Products below this many multiply-adds run on the calling thread: waking the pool costs
// more than it saves.
constexpr double ParallelMinWork = 1 << 18;

// y[rows, out] = x · wᵀ + beta · y, split across the pool: by rows when there are many (the
// encoder), else by output columns (the decoder's single rows and the logits).
void Product(const float* x, int rows, int in, const float* w, int out, float beta, float* y) {
    auto part = [&](int r0, int r1, int o0, int o1) {
        if (r1 - r0 == 1) {
            cblas_sgemv(CblasRowMajor, CblasNoTrans, o1 - o0, in, 1.0f, w + std::size_t(o0) * in, in,
                        x + std::size_t(r0) * in, 1, beta, y + std::size_t(r0) * out + o0, 1);
        } else {
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, r1 - r0, o1 - o0, in, 1.0f, x + std::size_t(r0) * in,
                        in, w + std::size_t(o0) * in, in, beta, y + std::size_t(r0) * out + o0, out);
        }
    };
    const int parts = Threads();
    if (parts == 1 || double(rows) * in * out < ParallelMinWork) {
        part(0, rows, 0, out);
    } else if (rows >= 32 * parts) {
        ParallelFor(rows, [&](std::size_t begin, std::size_t end) { part(int(begin), int(end), 0, out); });
    } else {
        // Column blocks of 16 keep each part's rows of w aligned for the vector kernels.
        const std::size_t blocks = (std::size_t(out) + 15) / 16;
        ParallelFor(blocks, [&](std::size_t begin, std::size_t end) {
            part(0, rows, int(begin * 16), int(std::min<std::size_t>(end * 16, out)));
        });
    }
}

} // namespace

void Linear(const float* x, int rows, int in, const float* w, const float* bias, int out, float* y) {
    if (bias) {
        for (int r = 0; r < rows; ++r) std::memcpy(y + std::size_t(r) * out, bias, sizeof(float) * out);
    }
    Product(x, rows, in, w, out, bias ? 1.0f : 0.0f, y);
}

void LinearAdd(const float* x, int rows, int in, const float* w, const float* bias, int out, float* y) {
    if (bias) {
        for (int r = 0; r < rows; ++r) {
            float* row = y + std::size_t(r) * out;
            for (int i = 0; i < out; ++i) row[i] += bias[i];
        }
    }
    Product(x, rows, in, w, out, 1.0f, y);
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

void Gelu(float* x, std::size_t count) {
    auto body = [&](std::size_t begin, std::size_t end) {
        constexpr float invSqrt2 = 0.70710678118654752f;
        for (std::size_t i = begin; i < end; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * invSqrt2));
    };
    if (count >= 65536) ParallelFor(count, body);
    else body(0, count);
}

namespace {

#if defined(__x86_64__)
// The softmax of the encoder's attention is a third of its time with the C library's
// scalar expf (1500 × 1500 scores per head and layer): eight lanes at once where the
// processor has AVX2 and FMA. exp is Cephes' expf (range reduction by ln 2, a degree-5
// polynomial, within 2 ulp); inputs below −87.3, the masked −inf among them, give 0.
__attribute__((target("avx2,fma"))) inline __m256 Exp8(__m256 x) {
    const __m256 log2e = _mm256_set1_ps(1.44269504088896341f);
    const __m256 ln2hi = _mm256_set1_ps(0.693359375f), ln2lo = _mm256_set1_ps(-2.12194440e-4f);
    const __m256 lowest = _mm256_set1_ps(-87.3f), one = _mm256_set1_ps(1.0f);
    __m256 keep = _mm256_cmp_ps(x, lowest, _CMP_GE_OQ);
    x = _mm256_max_ps(x, lowest);
    __m256 n = _mm256_round_ps(_mm256_mul_ps(x, log2e), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, ln2hi, x);
    r = _mm256_fnmadd_ps(n, ln2lo, r);
    __m256 p = _mm256_fmadd_ps(_mm256_set1_ps(1.9875691500e-4f), r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    __m256 y = _mm256_fmadd_ps(_mm256_mul_ps(p, r), r, _mm256_add_ps(r, one));
    __m256i scale = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_and_ps(_mm256_mul_ps(y, _mm256_castsi256_ps(scale)), keep);
}

__attribute__((target("avx2,fma"))) void SoftmaxRowAvx2(float* row, int cols) {
    const int vectorEnd = cols / 8 * 8;
    __m256 vmax = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
    int i = 0;
    for (; i < vectorEnd; i += 8) vmax = _mm256_max_ps(vmax, _mm256_loadu_ps(row + i));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, vmax);
    float max = lanes[0];
    for (int j = 1; j < 8; ++j) max = std::max(max, lanes[j]);
    for (; i < cols; ++i) max = std::max(max, row[i]);
    if (max == -std::numeric_limits<float>::infinity()) { // a row with everything masked
        std::fill(row, row + cols, 0.0f);
        return;
    }
    const __m256 vm = _mm256_set1_ps(max);
    __m256 vsum = _mm256_setzero_ps();
    for (i = 0; i < vectorEnd; i += 8) {
        __m256 e = Exp8(_mm256_sub_ps(_mm256_loadu_ps(row + i), vm));
        _mm256_storeu_ps(row + i, e);
        vsum = _mm256_add_ps(vsum, e);
    }
    if (i < cols) { // the tail, through the same exp
        alignas(32) float tail[8];
        for (int j = 0; j < 8; ++j) tail[j] = i + j < cols ? row[i + j] - max : -std::numeric_limits<float>::infinity();
        __m256 e = Exp8(_mm256_load_ps(tail));
        vsum = _mm256_add_ps(vsum, e);
        _mm256_store_ps(tail, e);
        for (int j = 0; i + j < cols; ++j) row[i + j] = tail[j];
    }
    _mm256_store_ps(lanes, vsum);
    float sum = 0;
    for (float lane : lanes) sum += lane;
    const __m256 inv = _mm256_set1_ps(1.0f / sum);
    for (i = 0; i < vectorEnd; i += 8) _mm256_storeu_ps(row + i, _mm256_mul_ps(_mm256_loadu_ps(row + i), inv));
    for (; i < cols; ++i) row[i] *= 1.0f / sum;
}

bool HasAvx2Fma() {
    static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
    return has;
}
#endif

void SoftmaxRow(float* row, int cols) {
#if defined(__x86_64__)
    if (HasAvx2Fma()) {
        SoftmaxRowAvx2(row, cols);
        return;
    }
#endif
    float max = -std::numeric_limits<float>::infinity();
    for (int i = 0; i < cols; ++i) max = std::max(max, row[i]);
    if (max == -std::numeric_limits<float>::infinity()) { // a row with everything masked
        std::fill(row, row + cols, 0.0f);
        return;
    }
    float sum = 0;
    for (int i = 0; i < cols; ++i) {
        row[i] = std::exp(row[i] - max);
        sum += row[i];
    }
    float inv = 1.0f / sum;
    for (int i = 0; i < cols; ++i) row[i] *= inv;
}

// One head: scores[tq, tk] = q · kᵀ · scale, masked, softmax, out[tq, hd] = scores · v.
void AttentionHead(const float* qh, int tq, const float* kh, const float* vh, int tk, int ldk, int width, int headDim,
                   float scale, bool causal, int queryStart, float* outh, float* scores) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, tq, tk, headDim, scale, qh, width, kh, ldk, 0.0f, scores, tk);
    for (int i = 0; i < tq; ++i) {
        float* row = scores + std::size_t(i) * tk;
        if (causal) {
            for (int j = queryStart + i + 1; j < tk; ++j) row[j] = -std::numeric_limits<float>::infinity();
        }
        SoftmaxRow(row, tk);
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, tq, headDim, tk, 1.0f, scores, tk, vh, ldk, 0.0f, outh, width);
}

} // namespace

void SoftmaxRows(float* x, int rows, int cols) {
    auto body = [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) SoftmaxRow(x + r * cols, cols);
    };
    if (std::size_t(rows) * cols >= 65536) ParallelFor(rows, body);
    else body(0, rows);
}

void Attention(const float* q, int tq, const float* k, const float* v, int tk, int ldk, int heads, int headDim,
               bool causal, int queryStart, float* out, float* scratch) {
    const int width = heads * headDim;
    const float scale = 1.0f / std::sqrt(static_cast<float>(headDim));
    auto head = [&](int h, float* scores) {
        AttentionHead(q + h * headDim, tq, k + h * headDim, v + h * headDim, tk, ldk, width, headDim, scale, causal,
                      queryStart, out + h * headDim, scores);
    };
    if (Threads() == 1 || double(tq) * tk * headDim < ParallelMinWork) {
        for (int h = 0; h < heads; ++h) head(h, scratch);
        return;
    }
    // Heads in parallel, each part with scores of its own: the caller's scratch for the
    // calling thread, a buffer per pool thread that grows once to the largest window.
    ParallelFor(heads, [&](std::size_t begin, std::size_t end) {
        thread_local std::vector<float> own;
        float* scores = scratch;
        if (begin != 0) {
            if (own.size() < std::size_t(tq) * tk) own.resize(std::size_t(tq) * tk);
            scores = own.data();
        }
        for (std::size_t h = begin; h < end; ++h) head(int(h), scores);
    });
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
