#pragma once
#include <cstddef>
#include <functional>
#include <vector>

// The numeric kernels every model family shares. Matrices are row-major float arrays with
// their shapes given by the caller; weights keep the checkpoint's [out, in] layout.
namespace parlivo::platform::neural {

// Threads for the matrix products (OpenBLAS) and for the loops below. Set once per
// engine; OpenBLAS would otherwise fan every call out to all cores.
void SetThreads(int threads);
int Threads();

// Runs body(begin, end) over [0, count) split across the kernel threads; the caller's
// thread takes a share. Small counts run inline.
void ParallelFor(std::size_t count, const std::function<void(std::size_t, std::size_t)>& body);

// y[rows, out] = x[rows, in] · w[out, in]ᵀ + bias[out] (bias may be null).
void Linear(const float* x, int rows, int in, const float* w, const float* bias, int out, float* y);
// y[rows, out] += x[rows, in] · w[out, in]ᵀ + bias[out]: the residual add folded into the product.
void LinearAdd(const float* x, int rows, int in, const float* w, const float* bias, int out, float* y);

// In place over rows of width dim: (x − mean) / sqrt(var + eps) · gamma + beta.
void LayerNorm(const float* x, int rows, int dim, const float* gamma, const float* beta, float eps, float* y);

// In place over rows of width dim: x / sqrt(mean(x²) + eps) · gamma (no mean, no bias).
void RmsNorm(const float* x, int rows, int dim, const float* gamma, float eps, float* y);

// max(x, 0), in place.
void Relu(float* x, std::size_t count);
// x · sigmoid(x), in place.
void Silu(float* x, std::size_t count);

// The exact (erf) GELU, in place.
void Gelu(float* x, std::size_t count);

// Softmax over each row of width cols, in place.
void SoftmaxRows(float* x, int rows, int cols);

// Multi-head attention of q[tq, heads·hd] over k, v[tk, heads·hd] (rows of stride
// ldk/ldv floats), into out[tq, heads·hd]. With causal, query i (at position
// queryStart + i) sees keys 0..queryStart + i. scratch holds tq·tk floats.
void Attention(const float* q, int tq, const float* k, const float* v, int tk, int ldk, int heads, int headDim,
               bool causal, int queryStart, float* out, float* scratch);

// Grouped-query causal attention (the Llama and Qwen2 families): q[tq, heads·hd] over
// k, v[tk, kvHeads·hd] (rows of stride ldk floats), each key-value head shared by
// heads / kvHeads query heads. Query i, at position queryStart + i, sees keys
// 0..queryStart + i. scratch holds tq·tk floats.
void GroupedAttention(const float* q, int tq, const float* k, const float* v, int tk, int ldk, int heads, int kvHeads,
                      int headDim, int queryStart, float* out, float* scratch);

// Rotary positions, in place, on rows[count, heads·hd] at positions start.. start + count − 1:
// each head's pair (j, j + hd/2) turns by the angle position · theta^(−2j/hd) (the
// "rotate half" layout of the Llama and Qwen2 checkpoints). inverseFrequencies[hd/2] holds
// theta^(−2j/hd), made once per model by RotaryFrequencies.
std::vector<float> RotaryFrequencies(int headDim, double theta);
void Rotary(float* rows, int count, int heads, int headDim, int start, const float* inverseFrequencies);

// 1-D convolution of x[inChannels, length] with w[outChannels, inChannels, kernel], zero
// padding pad on both sides, into y[outLength, outChannels] (time-major, the layout the
// transformer layers take). colScratch holds outLength·inChannels·kernel floats.
int Conv1dOutLength(int length, int kernel, int stride, int pad);
void Conv1d(const float* x, int inChannels, int length, const float* w, const float* bias, int outChannels, int kernel,
            int stride, int pad, float* y, float* colScratch);
// The same over a time-major input x[length, inChannels].
void Conv1dTimeMajor(const float* x, int inChannels, int length, const float* w, const float* bias, int outChannels,
                     int kernel, int stride, int pad, float* y, float* colScratch);

} // namespace parlivo::platform::neural
