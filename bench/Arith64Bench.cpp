// The two-halves arithmetic beside the machine's own 64-bit operations, on
// the same random operands.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "Arith64.h"

namespace {

// Operands per vector and operations per timed pass. The loops index up to N without a bounds
// check, so Ops() has to fill each vector to this length.
constexpr std::size_t N = 1024;

struct Operands {
  std::vector<std::uint64_t> a;
  std::vector<std::uint64_t> b;
  std::vector<CARD32> d; // 32-bit amounts and divisors, never 0
};

// Builds the operands on the first call and returns the same object afterwards, so references held
// by the benchmarks stay valid while they run. The fixed seed and the draw order a, b, d decide
// the values; changing either changes what is timed.
const Operands &Ops() {
  static const Operands ops = [] {
    Operands o;
    std::mt19937_64 rng(1234);
    for (std::size_t i = 0; i < N; ++i) {
      o.a.push_back(rng() >> 1); // room for a 32-bit addend
      o.b.push_back(rng());
      // The cast keeps the low 32 bits and the set lowest bit keeps them from being 0: a draw of
      // 0x500000000 gives 1.
      o.d.push_back(CARD32(rng() | 1));
    }
    return o;
  }();
  return ops;
}

// The high half comes first: 0x100000002 becomes {1, 2}.
CARD64 C(std::uint64_t v) { return CARD64{CARD32(v >> 32), CARD32(v)}; }

std::vector<CARD64> Card64s(const std::vector<std::uint64_t> &v) {
  std::vector<CARD64> c;
  for (std::uint64_t x : v)
    c.push_back(C(x));
  return c;
}

void Add64(benchmark::State &state) {
  // Converted before the timed loop, so that splitting into halves is not measured.
  const auto a = Card64s(Ops().a);
  const auto &d = Ops().d;
  for (auto _ : state) {
    for (std::size_t i = 0; i < N; ++i) {
      // A fresh copy goes into the addition, so each pass starts from the same operand.
      CARD64 x = a[i];
      Arith64::Add64(x, d[i]);
      // Without this the result would be unused and the compiler could drop the work being timed.
      benchmark::DoNotOptimize(x);
    }
  }
  // Counts single operations rather than passes over the operands.
  state.SetItemsProcessed(std::int64_t(state.iterations() * N));
}

void NativeAdd(benchmark::State &state) {
  const auto &a = Ops().a;
  const auto &d = Ops().d;
  for (auto _ : state) {
    for (std::size_t i = 0; i < N; ++i) {
      std::uint64_t x = a[i] + d[i];
      benchmark::DoNotOptimize(x);
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations() * N));
}

void Mul64(benchmark::State &state) {
  const auto a = Card64s(Ops().a);
  const auto b = Card64s(Ops().b);
  for (auto _ : state) {
    for (std::size_t i = 0; i < N; ++i) {
      CARD64 x = Arith64::Mul64(a[i], b[i]);
      benchmark::DoNotOptimize(x);
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations() * N));
}

void NativeMul(benchmark::State &state) {
  const auto &a = Ops().a;
  const auto &b = Ops().b;
  for (auto _ : state) {
    for (std::size_t i = 0; i < N; ++i) {
      // Unsigned overflow wraps, leaving the low 64 bits of the product.
      std::uint64_t x = a[i] * b[i];
      benchmark::DoNotOptimize(x);
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations() * N));
}

void LongDiv64(benchmark::State &state) {
  const auto b = Card64s(Ops().b);
  const auto &d = Ops().d;
  for (auto _ : state) {
    for (std::size_t i = 0; i < N; ++i) {
      CARD64 q;
      CARD32 r;
      Arith64::LongDiv64(b[i], d[i], q, r);
      benchmark::DoNotOptimize(q);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations() * N));
}

void NativeDiv(benchmark::State &state) {
  const auto &b = Ops().b;
  const auto &d = Ops().d;
  for (auto _ : state) {
    for (std::size_t i = 0; i < N; ++i) {
      std::uint64_t q = b[i] / d[i];
      // The remainder is below the 32-bit divisor, so the cast loses nothing.
      std::uint32_t r = std::uint32_t(b[i] % d[i]);
      benchmark::DoNotOptimize(q);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations() * N));
}

void Div10(benchmark::State &state) {
  const auto b = Card64s(Ops().b);
  for (auto _ : state) {
    for (std::size_t i = 0; i < N; ++i) {
      CARD64 q;
      CARD32 r;
      Arith64::Div10(b[i], q, r);
      benchmark::DoNotOptimize(q);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations() * N));
}

void NativeDiv10(benchmark::State &state) {
  const auto &b = Ops().b;
  for (auto _ : state) {
    for (std::size_t i = 0; i < N; ++i) {
      // The constant divisor lets the compiler replace the division by a multiplication, which the
      // varying divisors of NativeDiv do not allow.
      std::uint64_t q = b[i] / 10;
      std::uint32_t r = std::uint32_t(b[i] % 10);
      benchmark::DoNotOptimize(q);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations() * N));
}

} // namespace

BENCHMARK(Add64);
BENCHMARK(NativeAdd);
BENCHMARK(Mul64);
BENCHMARK(NativeMul);
BENCHMARK(LongDiv64);
BENCHMARK(NativeDiv);
BENCHMARK(Div10);
BENCHMARK(NativeDiv10);
