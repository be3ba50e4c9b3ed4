/*
 * Checks the LowLevel primitives, from shifts, carries and small divisions to block copies, fills
 * and 64 KB allocation. Arithmetic is compared with C++ operators computed in a wider type, over
 * edge values and a repeatable random set from Values. Block operations run inside larger buffers
 * filled with a marker, so that a write outside the block shows. Calls that must end the program
 * run in a child process, where the exit code and, where it matters, the error output are matched.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LowLevel.h"
#include "Runtime.h"

using namespace LowLevel;

namespace {

std::vector<CARD32> Values() {
  std::vector<CARD32> v = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF, 0x10000,
                           0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
  // A fixed seed gives the same values on each run, so a failure can be repeated. The extra shift
  // by 0 to 31 bits spreads them over small and large magnitudes; unshifted, nearly all would be
  // close to the top of the range.
  std::mt19937 rng(4242);
  for (int i = 0; i < 2000; ++i)
    v.push_back(rng() >> (rng() % 32));
  return v;
}

// Compares the 64 KB pieces that hold the first and the last byte. At address 65530, 6 bytes end
// at 65535 and fit, while 7 bytes end at 65536 and do not. The amount must be at least 1, or the
// last byte would lie before the first.
bool InOnePiece(const void *p, CARD32 amount) {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
  return a / 65536 == (a + amount - 1) / 65536;
}

} // namespace

// A shift by the full width or more gives 0, where the C++ operators would be undefined. A
// rotation takes its count modulo the width: ROR by 33 is ROR by 1, and RORB by 9 is RORB by 1,
// which moves bit 0 to the top and gives 128.
TEST(LowLevel, ShiftAndRotateEdges) {
  EXPECT_EQ(LS(1, 31), 2147483648u);
  EXPECT_EQ(LS(1, 32), 0u);
  EXPECT_EQ(LS(0xFFFFFFFF, 1000), 0u);
  EXPECT_EQ(RS(4294967295u, 32), 0u);
  EXPECT_EQ(RS(0x12345678, 0), 0x12345678u);
  EXPECT_EQ(LSB(0x81, 1), 0x02);
  EXPECT_EQ(LSB(1, 8), 0);
  EXPECT_EQ(RSB(0x80, 7), 1);
  EXPECT_EQ(RSB(0xFF, 8), 0);
  EXPECT_EQ(ROL(2147483648u, 1), 1u);
  EXPECT_EQ(ROR(1, 33), 2147483648u);
  EXPECT_EQ(ROL(0x12345678, 32), 0x12345678u);
  EXPECT_EQ(RORB(1, 9), 128);
  EXPECT_EQ(ROLB(0x80, 1), 1);
  EXPECT_EQ(ROLB(0x5A, 8), 0x5A);
}

TEST(LowLevel, BitOperationsAgainstNative) {
  const auto values = Values();
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Pairs each value with one elsewhere in the list, wrapping at the end: index 0 meets index 5,
    // so 0 is combined with 0xFF.
    const CARD32 a = values[i], b = values[(i * 13 + 5) % values.size()];
    const CARD8 a8 = CARD8(a), b8 = CARD8(b);
    ASSERT_EQ(IAND(a, b), a & b);
    ASSERT_EQ(IOR(a, b), a | b);
    ASSERT_EQ(IXOR(a, b), a ^ b);
    ASSERT_EQ(INOT(a), ~a);
    ASSERT_EQ(IANDB(a8, b8), CARD8(a8 & b8));
    ASSERT_EQ(IORB(a8, b8), CARD8(a8 | b8));
    ASSERT_EQ(IXORB(a8, b8), CARD8(a8 ^ b8));
    ASSERT_EQ(INOTB(a8), CARD8(~a8));
    // Running to 40 takes the count past both widths, 8 and 32, so the zero results and the
    // wrapping of rotations are covered as well.
    for (CARD32 n = 0; n <= 40; ++n) {
      const std::uint64_t wide = std::uint64_t(a) << n; // n <= 40 fits
      ASSERT_EQ(LS(a, n), CARD32(n >= 32 ? 0 : wide)) << a << " << " << n;
      // The condition also keeps the native shift from being evaluated at 32 or more, where it is
      // undefined.
      ASSERT_EQ(RS(a, n), n >= 32 ? 0 : a >> n) << a << " >> " << n;
      ASSERT_EQ(LSB(a8, n), n >= 8 ? 0 : CARD8(a8 << n));
      ASSERT_EQ(RSB(a8, n), n >= 8 ? 0 : CARD8(a8 >> n));
      // A rotation is undone by the opposite one and keeps every bit.
      ASSERT_EQ(ROR(ROL(a, n), n), a);
      // The right-hand part is widened because n % 32 may be 0, and a 32-bit value must not be
      // shifted by 32. In 64 bits that shift gives 0 and leaves the value itself.
      ASSERT_EQ(ROL(a, n), (a << (n % 32)) | CARD32(std::uint64_t(a) >> (32 - n % 32)));
      ASSERT_EQ(RORB(ROLB(a8, n), n), a8);
      // No widening is needed here: a byte is promoted to int, so a shift by 8 is defined and
      // gives 0.
      ASSERT_EQ(ROLB(a8, n), CARD8((a8 << (n % 8)) | (a8 >> (8 - n % 8))));
    }
  }
}

TEST(LowLevel, BytesAndWords) {
  // The high half comes first in the arguments: 1 * 65536 + 2 = 65538.
  EXPECT_EQ(MakeLongword(1, 2), 65538u);
  EXPECT_EQ(HighWord(65538), 1);
  EXPECT_EQ(LowWord(65538), 2);
  EXPECT_EQ(MakeWord(0xAB, 0xCD), 0xABCD);
  EXPECT_EQ(HighByte(0xABCD), 0xAB);
  EXPECT_EQ(LowByte(0x123456CD), 0xCD);
  for (CARD32 v : Values()) {
    ASSERT_EQ(MakeLongword(HighWord(v), LowWord(v)), v);
    ASSERT_EQ(MakeWord(HighByte(LowWord(v)), LowByte(v)), LowWord(v));
  }
  EXPECT_EQ(SignExtend(-128), -128);
  EXPECT_EQ(SignExtend(-1), -1);
  EXPECT_EQ(SignExtend(127), 127);
}

TEST(LowLevel, CarryAndBorrow) {
  CARD32 d = 4294967295u;
  // The first argument is changed in place and the result tells whether it wrapped: 4294967295 + 1
  // leaves 0 and reports a carry.
  EXPECT_TRUE(INCV(d, 1));
  EXPECT_EQ(d, 0u);
  d = 0;
  EXPECT_TRUE(DECV(d, 1));
  EXPECT_EQ(d, 4294967295u);
  d = 5;
  EXPECT_FALSE(DECV(d, 5));
  EXPECT_EQ(d, 0u);
  const auto values = Values();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const CARD32 a = values[i], b = values[(i * 7 + 3) % values.size()];
    CARD32 x = a;
    // The sum is formed in 64 bits, so a carry shows as a value above 0xFFFFFFFF instead of being
    // lost.
    ASSERT_EQ(INCV(x, b), std::uint64_t(a) + b > 0xFFFFFFFFu);
    ASSERT_EQ(x, CARD32(a + b));
    // INCV has changed x, so it is set back before the borrow is tested.
    x = a;
    ASSERT_EQ(DECV(x, b), b > a);
    ASSERT_EQ(x, CARD32(a - b));
    CARD8 y = CARD8(a);
    // Both bytes are promoted to int, so the sum can reach 510 and the comparison sees the carry.
    ASSERT_EQ(INCVB(y, CARD8(b)), CARD8(a) + CARD8(b) > 255);
    ASSERT_EQ(y, CARD8(a + b));
    y = CARD8(a);
    ASSERT_EQ(DECVB(y, CARD8(b)), CARD8(b) > CARD8(a));
    ASSERT_EQ(y, CARD8(a - b));
  }
}

TEST(LowLevel, SmallProductsAndQuotients) {
  EXPECT_EQ(Mul(65535, 65535), 4294836225u);
  EXPECT_EQ(MulB(255, 255), 65025);
  EXPECT_EQ(IMul(-32768, -32768), 1073741824);
  EXPECT_EQ(IMul(-32768, 32767), -1073709056);
  EXPECT_EQ(IMulB(-128, -128), 16384);
  EXPECT_EQ(IMulB(-128, 127), -16256);
  // DivB keeps only the low byte of its quotient, 500 - 256 = 244. Div stops the program when its
  // quotient does not fit, so the Div cases below stay at the largest result allowed, 65535.
  EXPECT_EQ(DivB(1000, 2), 244); // the low byte of 500
  EXPECT_EQ(DivB(65535, 255), 1);  // 257 cut to a byte
  EXPECT_EQ(Div(131071, 2), 65535);
  EXPECT_EQ(Div(4294901759u, 65535), 65535); // 65535 * 65535 + 65534
}

TEST(LowLevelDeathTest, DivisionChecks) {
  // The quotient must fit in 16 bits. 131072 / 2 is 65536, the first value too large, while 131071
  // / 2 still passed above. The anchors in the pattern demand that the message is the whole error
  // output.
  EXPECT_EXIT(Div(131072, 1), ::testing::ExitedWithCode(2), "^Run-time error: range error in LowLevel.Div\n$");
  EXPECT_EXIT(Div(131072, 2), ::testing::ExitedWithCode(2), "^Run-time error: range error in LowLevel.Div\n$");
  EXPECT_EXIT(Div(1, 0), ::testing::ExitedWithCode(2), "^Run-time error: division by zero in LowLevel.Div\n$");
  EXPECT_EXIT(DivB(1, 0), ::testing::ExitedWithCode(2), "^Run-time error: division by zero in LowLevel.DivB\n$");
}

TEST(LowLevel, FlatAddresses) {
  std::array<char, 64> buf{};
  void *base = buf.data();
  EXPECT_EQ(AddOffset(base, 40), buf.data() + 40);
  EXPECT_EQ(FarAddOffset(base, 40), buf.data() + 40);
  EXPECT_EQ(SubtractOffset(AddOffset(base, 40), 15), buf.data() + 25);
  EXPECT_EQ(FarSubtractOffset(buf.data() + 40, 40), base);
  const void *cbase = buf.data();
  EXPECT_EQ(AddOffset(cbase, 3), buf.data() + 3);
  EXPECT_EQ(Far(base), base);
  // OFFSET yields the whole flat address, which is why the pointer can be rebuilt from it alone.
  EXPECT_EQ(MakePointer(0x1234, OFFSET(base)), base); // the segment is ignored
  EXPECT_EQ(SEGMENT(base), 0);
  EXPECT_EQ(FarSEGMENT(base), 0);
  // Unchecked: the arithmetic wraps at the address width.
  void *last = MakePointer(0, ~std::uintptr_t(0));
  EXPECT_EQ(AddOffset(last, 1), nullptr);
  EXPECT_EQ(SubtractOffset(static_cast<void *>(nullptr), 1), last);
}

TEST(LowLevel, CopyMovesExactlyTheBlock) {
  // Every length around the four-byte groups, from every alignment; the
  // bytes around the destination stay as they were.
  for (CARD32 from = 0; from < 4; ++from) {
    // The block starts at 8 + to and ends at 22 at the latest, inside the 32 bytes, so there are
    // marker bytes on both sides. The source holds 1 to 32 and never the marker 0xEE, so a stray
    // copy cannot pass unnoticed.
    for (CARD32 to = 0; to < 4; ++to) {
      for (CARD32 n = 0; n <= 11; ++n) {
        std::array<unsigned char, 32> src, dst;
        for (std::size_t i = 0; i < src.size(); ++i)
          src[i] = static_cast<unsigned char>(i + 1);
        dst.fill(0xEE);
        Copy(src.data() + from, dst.data() + 8 + to, n);
        for (std::size_t i = 0; i < dst.size(); ++i) {
          const bool inside = i >= 8 + to && i < 8 + to + n;
          // Maps a destination index back to its source: with from = 1 and to = 2, dst[10] must be
          // src[1].
          ASSERT_EQ(dst[i], inside ? src[from + i - 8 - to] : 0xEE) << from << " " << to << " " << n << " @" << i;
        }
      }
    }
  }
  // Overlapping with the destination below the source.
  std::array<unsigned char, 12> b = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // Moving down by one works front to back, as each byte is read before it is overwritten. The
  // last byte has nothing after it to replace it, so 11 appears twice.
  FarCopy(b.data() + 1, b.data(), 11);
  EXPECT_EQ(b, (std::array<unsigned char, 12>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 11}));
}

TEST(LowLevel, CopyUpHandlesEveryOverlap) {
  std::array<unsigned char, 12> b = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0};
  // The destination starts two bytes into the source. A plain forward copy would overwrite 3 and 4
  // before reading them and repeat 1, 2 to the end.
  CopyUp(b.data(), b.data() + 2, 8);
  EXPECT_EQ(b, (std::array<unsigned char, 12>{1, 2, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0}));
  // The opposite overlap moves the block back down; the 7, 8 left at the end are the old tail,
  // outside the destination.
  CopyUp(b.data() + 2, b.data(), 8);
  EXPECT_EQ(b, (std::array<unsigned char, 12>{1, 2, 3, 4, 5, 6, 7, 8, 7, 8, 0, 0}));
  CopyUp(b.data(), b.data() + 1, 0);
  EXPECT_EQ(b[1], 2);
}

TEST(LowLevel, FillsWriteOnlyTheirBlock) {
  std::array<unsigned char, 16> b;
  b.fill(0xEE);
  BlockFill(b.data() + 3, 5, 0x41);
  EXPECT_EQ(b, (std::array<unsigned char, 16>{0xEE, 0xEE, 0xEE, 0x41, 0x41, 0x41, 0x41, 0x41, 0xEE, 0xEE, 0xEE,
                                              0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  b.fill(0xEE);
  BlockFillWord(b.data() + 1, 3, 0x0720); // an unaligned start
  const CARD16 w = 0x0720;
  unsigned char lo, hi;
  // The two bytes are taken as they lie in memory, so the expected pattern holds for either byte
  // order.
  std::memcpy(&lo, &w, 1);
  std::memcpy(&hi, reinterpret_cast<const unsigned char *>(&w) + 1, 1);
  EXPECT_EQ(b, (std::array<unsigned char, 16>{0xEE, lo, hi, lo, hi, lo, hi, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE,
                                              0xEE, 0xEE, 0xEE}));
  BlockFillWord(b.data(), 0, 0);
  BlockFill(b.data(), 0, 0);
  EXPECT_EQ(b[0], 0xEE);
}

TEST(LowLevel, SwapItReversesTheBytes) {
  const std::vector<std::vector<int>> cases = {{1}, {1, 2}, {1, 2, 3}, {1, 2, 3, 4}, {1, 2, 3, 4, 5, 6, 7, 8}};
  for (const auto &c : cases) {
    std::vector<std::byte> v, want;
    for (int x : c)
      v.push_back(std::byte(x));
    // The expected value is built before the call, because SwapIt reverses the vector in place.
    want.assign(v.rbegin(), v.rend());
    SwapIt(v);
    EXPECT_EQ(v, want) << c.size() << " bytes";
  }
  SwapIt(std::span<std::byte>()); // nothing to reverse, nothing touched
}

TEST(LowLevel, Allocate64KeepsBlocksInsideOnePiece) {
  // Starts as a non-null value, so the check shows that a request for 0 bytes really stores nil.
  void *p = reinterpret_cast<void *>(1);
  ALLOCATE64(p, 0);
  EXPECT_EQ(p, nullptr);
  // Sizes near 64 KB cross a boundary almost wherever an ordinary heap puts
  // them; with plenty of memory every call must still succeed. The blocks are
  // held, so that each call meets a heap changed by the ones before.
  for (CARD32 amount : {CARD32(1), CARD32(34), CARD32(4096), CARD32(40000), CARD32(65408), CARD32(65534),
                        CARD32(65535)}) {
    std::vector<void *> held;
    for (int i = 0; i < 64; ++i) {
      void *q = nullptr;
      ALLOCATE64(q, amount);
      ASSERT_NE(q, nullptr) << amount << " bytes, call " << i;
      // For 65535 bytes only two starting points in a 64 KB piece will do, its first byte and its
      // second, so blocks from an ordinary heap would seldom pass.
      ASSERT_TRUE(InOnePiece(q, amount)) << amount << " at " << q;
      BlockFill(q, amount, 0x5A); // the whole block is ours
      held.push_back(q);
    }
    for (void *q : held)
      Runtime::Release(q);
  }
  // Above 64 KB a block is an ordinary one.
  void *big = nullptr;
  ALLOCATE64(big, 200000);
  ASSERT_NE(big, nullptr);
  BlockFill(big, 200000, 1);
  Runtime::Release(big);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(LowLevelDeathTest, Allocate64ReportsExhaustionByNil) {
  // In a child that may map only 64 MB more, allocation runs dry: every call
  // must come back, and nil must mean that the room is really used up (a
  // block of 65535 bytes takes at most 128 KB of address space).
  auto child = [] {
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    // The first figure in statm is the program's present size in pages. The limit is set 64 MB
    // above it, since a fixed limit could already be exceeded when the child starts.
    const rlim_t now = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE));
    rlimit limit{now + (64u << 20), now + (64u << 20)};
    setrlimit(RLIMIT_AS, &limit);
    for (int i = 0; i < 100000; ++i) {
      void *q = nullptr;
      ALLOCATE64(q, 65535);
      if (q == nullptr)
        std::_Exit(i >= 256 ? 0 : 2);
      if (!InOnePiece(q, 65535))
        std::_Exit(1);
    }
    // 100000 blocks would need several gigabytes, so getting here means that the limit never took
    // effect. _Exit is used to leave without running exit handlers in a process that has no memory
    // to spare.
    std::_Exit(1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}
#endif

TEST(LowLevel, TouchNextPagesLeavesTheCallerAlone) {
  std::array<CARD32, 64> mine;
  for (std::size_t i = 0; i < mine.size(); ++i)
    mine[i] = CARD32(i * 2654435761u);
  // The array lies in this function's own stack frame, so a touch that strayed upwards into it
  // would spoil the pattern checked below.
  TouchNextPages(1);
  TouchNextPages(16);
  for (std::size_t i = 0; i < mine.size(); ++i)
    ASSERT_EQ(mine[i], CARD32(i * 2654435761u));
  // A thread's fresh stack, far below its first frames.
  bool done = false;
  std::thread t([&] {
    TouchNextPages(256);
    done = true;
  });
  // The join also makes the plain bool readable here without a lock, as the thread has finished by
  // then.
  t.join();
  EXPECT_TRUE(done);
}

TEST(LowLevelDeathTest, AssertStopsWithExitCodeThreeAndNoMessage) {
  Assert(true);
  // The pattern matches only empty error output, and code 3 keeps a failed Assert apart from the
  // run-time errors above, which exit with 2.
  EXPECT_EXIT(Assert(false), ::testing::ExitedWithCode(3), "^$");
}
