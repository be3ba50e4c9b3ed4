#include "LowLevel.h"

#include <cstring>

#include "Runtime.h"
#include "Types.h"

namespace LowLevel {

static bool initialised = false;

void Initialise() {
  if (initialised)
    return;
  initialised = true;
  Types::Initialise();
  Runtime::RecordStartup("LowLevel");
}

// ---- Bitwise logic and shifts ----

CARD32 IAND(CARD32 first, CARD32 second) { return first & second; }
CARD32 IOR(CARD32 first, CARD32 second) { return first | second; }
CARD32 IXOR(CARD32 first, CARD32 second) { return first ^ second; }

CARD8 IANDB(CARD8 first, CARD8 second) { return CARD8(first & second); }
CARD8 IORB(CARD8 first, CARD8 second) { return CARD8(first | second); }
CARD8 IXORB(CARD8 first, CARD8 second) { return CARD8(first ^ second); }

CARD32 INOT(CARD32 value) { return 0xFFFFFFFFu - value; }
CARD8 INOTB(CARD8 value) { return CARD8(255u - value); }

// C++ leaves shifts by the full width or more undefined; these give 0.
CARD32 LS(CARD32 value, CARD32 count) { return count >= 32 ? 0 : value << count; }
CARD8 LSB(CARD8 value, CARD32 count) { return count >= 8 ? 0 : CARD8(value << count); }
CARD32 RS(CARD32 value, CARD32 count) { return count >= 32 ? 0 : value >> count; }
CARD8 RSB(CARD8 value, CARD32 count) { return count >= 8 ? 0 : CARD8(value >> count); }

CARD32 ROL(CARD32 value, CARD32 count) {
  count %= 32;
  if (count == 0)
    return value;
  return (value << count) | (value >> (32 - count));
}

CARD32 ROR(CARD32 value, CARD32 count) {
  count %= 32;
  if (count == 0)
    return value;
  return (value >> count) | (value << (32 - count));
}

CARD8 ROLB(CARD8 value, CARD32 count) {
  count %= 8;
  if (count == 0)
    return value;
  return CARD8((value << count) | (value >> (8 - count)));
}

CARD8 RORB(CARD8 value, CARD32 count) {
  count %= 8;
  if (count == 0)
    return value;
  return CARD8((value >> count) | (value << (8 - count)));
}

// ---- Bytes and words ----

CARD8 LowByte(CARD32 w) { return CARD8(w & 0xFFu); }
CARD8 HighByte(CARD16 w) { return CARD8(w >> 8); }
CARD16 MakeWord(CARD8 high, CARD8 low) { return CARD16(high * 256u + low); }
CARD16 LowWord(CARD32 w) { return CARD16(w & 0xFFFFu); }
CARD16 HighWord(CARD32 w) { return CARD16(w >> 16); }
CARD32 MakeLongword(CARD16 high, CARD16 low) { return CARD32(high) * 65536u + low; }
INT32 SignExtend(std::int8_t val) { return val; }

// ---- Arithmetic with carry, small multiplication and division ----

BOOLEAN INCV(CARD32 &dest, CARD32 src) {
  BOOLEAN carry = dest > 0xFFFFFFFFu - src;
  dest += src;
  return carry;
}

BOOLEAN INCVB(CARD8 &dest, CARD8 src) {
  CARD32 sum = CARD32(dest) + src;
  dest = CARD8(sum & 0xFFu);
  return sum > 255u;
}

BOOLEAN DECV(CARD32 &dest, CARD32 src) {
  BOOLEAN borrow = src > dest;
  dest -= src;
  return borrow;
}

BOOLEAN DECVB(CARD8 &dest, CARD8 src) {
  BOOLEAN borrow = src > dest;
  dest = CARD8(dest - src);
  return borrow;
}

CARD32 Mul(CARD16 A, CARD16 B) { return CARD32(A) * CARD32(B); }
CARD16 MulB(CARD8 A, CARD8 B) { return CARD16(CARD32(A) * CARD32(B)); }
INT32 IMul(INT16 A, INT16 B) { return INT32(A) * INT32(B); }
INT16 IMulB(std::int8_t A, std::int8_t B) { return INT16(INT32(A) * INT32(B)); }

CARD8 DivB(CARD16 A, CARD8 B) {
  if (B == 0)
    Runtime::Fail("division by zero", "LowLevel.DivB");
  return CARD8((A / B) & 0xFFu);
}

CARD16 Div(CARD32 A, CARD16 B) {
  if (B == 0)
    Runtime::Fail("division by zero", "LowLevel.Div");
  CARD32 quotient = A / B;
  if (quotient > 65535u)
    Runtime::Fail("range error", "LowLevel.Div");
  return CARD16(quotient);
}

// ---- Addresses ----

void *Far(void *A) { return A; }
std::uintptr_t OFFSET(const void *A) { return reinterpret_cast<std::uintptr_t>(A); }
void *MakePointer(CARD16, std::uintptr_t offset) { return reinterpret_cast<void *>(offset); }
CARD16 SEGMENT(const void *) { return 0; }
CARD16 FarSEGMENT(const void *) { return 0; }

// On integers, so that wrapping is defined and no sanitizer sees pointer
// arithmetic leave an object.
void *AddOffset(void *A, CARD32 increment) { return MakePointer(0, OFFSET(A) + increment); }
const void *AddOffset(const void *A, CARD32 increment) { return MakePointer(0, OFFSET(A) + increment); }
void *FarAddOffset(void *A, CARD32 increment) { return AddOffset(A, increment); }
void *SubtractOffset(void *A, CARD32 decrement) { return MakePointer(0, OFFSET(A) - decrement); }
const void *SubtractOffset(const void *A, CARD32 decrement) {
  return MakePointer(0, OFFSET(A) - decrement);
}
void *FarSubtractOffset(void *A, CARD32 decrement) { return SubtractOffset(A, decrement); }

// ---- Blocks and miscellany ----

void Copy(const void *source, void *destination, CARD32 bytecount) {
  const unsigned char *from = static_cast<const unsigned char *>(source);
  unsigned char *to = static_cast<unsigned char *>(destination);
  // Each group of four is read whole before it is written, so a destination
  // below an overlapping source comes out right.
  for (; bytecount >= 4; bytecount -= 4, from += 4, to += 4) {
    CARD32 group;
    std::memcpy(&group, from, 4);
    std::memcpy(to, &group, 4);
  }
  for (; bytecount > 0; --bytecount)
    *to++ = *from++;
}

void FarCopy(const void *source, void *destination, CARD32 bytecount) {
  Copy(source, destination, bytecount);
}

void CopyUp(const void *source, void *destination, CARD32 bytecount) {
  if (bytecount == 0)
    return;
  void *temp = Runtime::Allocate(bytecount);
  if (temp != nullptr) {
    Copy(source, temp, bytecount);
    Copy(temp, destination, bytecount);
    Runtime::Release(temp);
    return;
  }
  // No room for the temporary block: copy in the direction that the overlap
  // allows instead of failing.
  if (OFFSET(destination) <= OFFSET(source)) {
    Copy(source, destination, bytecount);
    return;
  }
  const unsigned char *from = static_cast<const unsigned char *>(source);
  unsigned char *to = static_cast<unsigned char *>(destination);
  for (CARD32 i = bytecount; i > 0; --i)
    to[i - 1] = from[i - 1];
}

void BlockFill(void *destination, CARD32 bytecount, CARD8 value) {
  std::memset(destination, value, bytecount);
}

void BlockFillWord(void *destination, CARD32 wordcount, CARD16 value) {
  unsigned char *to = static_cast<unsigned char *>(destination);
  for (; wordcount > 0; --wordcount, to += 2)
    std::memcpy(to, &value, 2);
}

void SwapIt(std::span<std::byte> arg) {
  if (arg.empty())
    return;
  const std::size_t top = arg.size() - 1;
  for (std::size_t j = 0; j <= top / 2; ++j) {
    std::byte b = arg[j];
    arg[j] = arg[top - j];
    arg[top - j] = b;
  }
}

void ALLOCATE64(void *&p, CARD32 amount) {
  if (amount == 0) {
    p = nullptr;
    return;
  }
  if (amount > 65535u) {
    p = Runtime::Allocate(amount);
    return;
  }
  // A block that starts on a 64 KB boundary cannot cross the next one. Asking
  // the heap for blocks until one happens to fit, as a heap without aligned
  // blocks would need, drains it for sizes near 64 KB and reports
  // exhaustion where there is none.
  p = Runtime::AllocateAligned(amount, 65536);
}

// The pages lie below the stack pointer, outside every object, which is the
// point; the address sanitizer must not look at these accesses.
__attribute__((noinline, no_sanitize_address)) void TouchNextPages(CARD32 N) {
  volatile CARD32 top = 0;
  const std::uintptr_t sp = OFFSET(const_cast<CARD32 *>(&top));
  for (CARD32 i = 1; i <= N; ++i) {
    // Rewrite what is there, so that nothing on the page changes.
    volatile CARD32 *word = reinterpret_cast<volatile CARD32 *>(sp - std::uintptr_t(i) * 4096u);
    *word = *word;
  }
}

void Assert(BOOLEAN arg) {
  if (!arg)
    Runtime::Stop(3);
}

} // namespace LowLevel
