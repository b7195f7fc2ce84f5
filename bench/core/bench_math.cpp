// Half conversions against the F16C instructions, and per-call costs of the 4x4 product and the
// transform decomposition. F16C rounds and treats subnormals differently from the engine's
// conversions, so it serves as a speed reference only; its results are not compared.
#include <benchmark/benchmark.h>

#include <immintrin.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/half.h"
#include "core/math.h"

namespace {

// Times half conversions in bulk and 4x4 matrix operations call by call. The conversion benchmarks
// run over shared input tables, so the engine's loop and the F16C loop of a pair read identical
// values. The matrix benchmarks step through a small ring of prepared transforms. The count must
// stay a multiple of 8, since the F16C loops have no tail handling.
constexpr size_t kValueCount = size_t(16) << 20;  // 16M values per pass

// Magnitudes spread log-uniformly from 2^-30 to 2^20, either sign: zeros, subnormal halves,
// normal halves and overflows all occur.
const std::vector<float>& float_inputs() {
    // Built on the first call, which happens while the arguments of conversion_pass are evaluated,
    // so generation is not timed.
    static const std::vector<float> values = [] {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> exponent(-30.0f, 20.0f);
        std::vector<float> v(kValueCount);
        // A half's largest finite value is 65504, so exponents from 16 up overflow; normal halves
        // begin at 2^-14 and the smallest subnormal is 2^-24.
        for (float& f : v) f = std::exp2(exponent(rng)) * ((rng() & 1) ? 1.0f : -1.0f);
        return v;
    }();
    return values;
}

const std::vector<uint16_t>& half_inputs() {
    static const std::vector<uint16_t> values = [] {
        std::mt19937 rng(2);
        std::vector<uint16_t> v(kValueCount);
        // Keeps the low 16 bits, so any half pattern can occur, infinities and NaNs included.
        for (uint16_t& h : v) h = uint16_t(rng());
        return v;
    }();
    return values;
}

// Must be checked before either function below runs: without these instructions the CPU would
// fault.
bool has_f16c() { return __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c"); }

// The target attribute enables the instructions for this function alone. Each step reads and
// writes eight values, so an n of 12 would run four past the end.
__attribute__((target("avx,f16c"))) void f16c_float_to_half(const float* in, uint16_t* out, size_t n) {
    for (size_t i = 0; i < n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT));
}

__attribute__((target("avx,f16c"))) void f16c_half_to_float(const uint16_t* in, float* out, size_t n) {
    for (size_t i = 0; i < n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
}

// One timed pass of `convert` (input pointer, output pointer, count) over all of `in`.
template <typename Out, typename In, typename Convert>
void conversion_pass(benchmark::State& state, const std::vector<In>& in, Convert convert) {
    // Allocated and zeroed before the loop, so first-touch page faults stay out of the timing.
    std::vector<Out> out(in.size());
    for (auto _ : state) {
        convert(in.data(), out.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler treat the written output as observed, so the stores cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * in.size()));
}

void BM_FloatToHalf(benchmark::State& state) {
    conversion_pass<uint16_t>(state, float_inputs(), [](const float* in, uint16_t* out, size_t n) {
        for (size_t i = 0; i < n; ++i) out[i] = qel::float_to_half(in[i]);
    });
}
void BM_FloatToHalf_F16C(benchmark::State& state) {
    if (!has_f16c()) return state.SkipWithError("no F16C on this machine");
    conversion_pass<uint16_t>(state, float_inputs(), f16c_float_to_half);
}
void BM_HalfToFloat(benchmark::State& state) {
    conversion_pass<float>(state, half_inputs(), [](const uint16_t* in, float* out, size_t n) {
        for (size_t i = 0; i < n; ++i) out[i] = qel::half_to_float(in[i]);
    });
}
void BM_HalfToFloat_F16C(benchmark::State& state) {
    if (!has_f16c()) return state.SkipWithError("no F16C on this machine");
    conversion_pass<float>(state, half_inputs(), f16c_half_to_float);
}

BENCHMARK(BM_FloatToHalf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloatToHalf_F16C)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HalfToFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HalfToFloat_F16C)->Unit(benchmark::kMillisecond);

// A ring of transforms, so that consecutive calls see different inputs.
std::vector<qel::float4x4> transforms() {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<qel::float4x4> m(1024);
    for (auto& x : m) {
        // Adding 2 keeps z at 1 or more, so the vector to normalize never has zero length.
        qel::float3 axis = qel::float3_normalize({u(rng), u(rng), u(rng) + 2.0f});
        // Scales lie between 0.5 and 2.5, so no transform is mirrored or collapsed to zero size.
        x = qel::float4x4_from_trs({u(rng) * 10, u(rng) * 10, u(rng) * 10}, qel::quaternion_from_axis_angle(axis, u(rng) * 3),
                                   {1.5f + u(rng), 1.5f + u(rng), 1.5f + u(rng)});
    }
    return m;
}

void BM_Float4x4Mul(benchmark::State& state) {
    const std::vector<qel::float4x4> m = transforms();
    size_t i = 0;
    for (auto _ : state) {
        // Neighbours in the ring are multiplied; at i = 1023 the second index wraps to 0.
        qel::float4x4 r = qel::float4x4_mul(m[i & 1023], m[(i + 1) & 1023]);
        benchmark::DoNotOptimize(r);
        ++i;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_Float4x4Decompose(benchmark::State& state) {
    const std::vector<qel::float4x4> m = transforms();
    size_t i = 0;
    for (auto _ : state) {
        qel::float3 t, s;
        qel::quaternion q;
        bool ok = qel::float4x4_decompose(m[i & 1023], t, q, s);
        // Every output is consumed, not just the flag, so the compiler cannot discard part of the
        // decomposition.
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(t);
        benchmark::DoNotOptimize(q);
        benchmark::DoNotOptimize(s);
        ++i;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_Float4x4Mul);
BENCHMARK(BM_Float4x4Decompose);

}  // namespace
