// LowLevel: bit, byte, word and block operations.
//
// The machine-level helpers of the library: bitwise logic and shifts on
// 32-bit and 8-bit values, splitting and joining bytes and words, addition
// and subtraction that report their carry, small multiplications and
// divisions, flat address arithmetic, block copy and fill, byte reversal, an
// allocator for blocks that stay inside one 64 KB piece of the address space,
// a stack-page toucher, a result-discarding call and an assertion.
//
// Addresses are flat; the segment of an address is always 0. On this machine
// an address is as wide as a pointer, so offsets that stand for whole
// addresses are std::uintptr_t, and address arithmetic wraps at that width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "Types.h"

namespace LowLevel {

/// Start-up: runs once; initialises the modules this one uses, then its own
/// statements.
void Initialise();

// ---- Bitwise logic and shifts ----

/// Bitwise and, or and exclusive or of 32-bit values.
CARD32 IAND(CARD32 first, CARD32 second);
CARD32 IOR(CARD32 first, CARD32 second);
CARD32 IXOR(CARD32 first, CARD32 second);

/// The same on bytes.
CARD8 IANDB(CARD8 first, CARD8 second);
CARD8 IORB(CARD8 first, CARD8 second);
CARD8 IXORB(CARD8 first, CARD8 second);

/// All bits inverted: 4294967295 - value, respectively 255 - value.
CARD32 INOT(CARD32 value);
CARD8 INOTB(CARD8 value);

/// `value` shifted left by `count`, zeros entering; 0 when count >= 32.
CARD32 LS(CARD32 value, CARD32 count);

/// A byte shifted left; 0 when count >= 8.
CARD8 LSB(CARD8 value, CARD32 count);

/// `value` shifted right by `count`, zeros entering; 0 when count >= 32.
CARD32 RS(CARD32 value, CARD32 count);

/// A byte shifted right; 0 when count >= 8.
CARD8 RSB(CARD8 value, CARD32 count);

/// `value` rotated left or right by count mod 32.
CARD32 ROL(CARD32 value, CARD32 count);
CARD32 ROR(CARD32 value, CARD32 count);

/// A byte rotated left or right by count mod 8.
CARD8 ROLB(CARD8 value, CARD32 count);
CARD8 RORB(CARD8 value, CARD32 count);

// ---- Bytes and words ----

/// Bits 0-7.
CARD8 LowByte(CARD32 w);

/// Bits 8-15.
CARD8 HighByte(CARD16 w);

/// high * 256 + low.
CARD16 MakeWord(CARD8 high, CARD8 low);

/// Bits 0-15.
CARD16 LowWord(CARD32 w);

/// Bits 16-31.
CARD16 HighWord(CARD32 w);

/// high * 65536 + low.
CARD32 MakeLongword(CARD16 high, CARD16 low);

/// The same signed value, widened.
INT32 SignExtend(std::int8_t val);

// ---- Arithmetic with carry, small multiplication and division ----

/// dest := (dest + src) mod 2^32; TRUE when the sum reached 2^32.
BOOLEAN INCV(CARD32 &dest, CARD32 src);

/// dest := (dest + src) mod 256; TRUE when the sum exceeded 255.
BOOLEAN INCVB(CARD8 &dest, CARD8 src);

/// dest := (dest - src) mod 2^32; TRUE when src was greater than dest.
BOOLEAN DECV(CARD32 &dest, CARD32 src);

/// dest := (dest - src) mod 256; TRUE when src was greater than dest.
BOOLEAN DECVB(CARD8 &dest, CARD8 src);

/// Products in the doubled width, unsigned and signed.
CARD32 Mul(CARD16 A, CARD16 B);
CARD16 MulB(CARD8 A, CARD8 B);
INT32 IMul(INT16 A, INT16 B);
INT16 IMulB(std::int8_t A, std::int8_t B);

/// The low 8 bits of A div B (a larger quotient is cut, not reported).
/// B = 0 is a division by zero.
CARD8 DivB(CARD16 A, CARD8 B);

/// A div B. B = 0 is a division by zero, a quotient above 65535 a range
/// error.
CARD16 Div(CARD32 A, CARD16 B);

// ---- Addresses ----

/// `A` itself.
void *Far(void *A);

/// `A` as a number.
std::uintptr_t OFFSET(const void *A);

/// The address `offset`; `segment` is ignored.
void *MakePointer(CARD16 segment, std::uintptr_t offset);

/// Always 0.
CARD16 SEGMENT(const void *A);
CARD16 FarSEGMENT(const void *A);

/// A + increment, wrapping, unchecked.
void *AddOffset(void *A, CARD32 increment);
const void *AddOffset(const void *A, CARD32 increment);
void *FarAddOffset(void *A, CARD32 increment);

/// A - decrement, wrapping, unchecked.
void *SubtractOffset(void *A, CARD32 decrement);
const void *SubtractOffset(const void *A, CARD32 decrement);
void *FarSubtractOffset(void *A, CARD32 decrement);

// ---- Blocks and miscellany ----

/// Copies `bytecount` bytes upward from the lowest address, four at a time
/// and then the last one to three. Overlapping blocks come out right only
/// when `destination` is below `source`; use CopyUp otherwise.
void Copy(const void *source, void *destination, CARD32 bytecount);
void FarCopy(const void *source, void *destination, CARD32 bytecount);

/// Copies through a temporary block, so any overlap is handled. When the heap
/// cannot give the temporary block, it copies from the end of the block
/// downward where `destination` lies above `source`, which handles the
/// overlap as well.
void CopyUp(const void *source, void *destination, CARD32 bytecount);

/// Sets `bytecount` bytes to `value`.
void BlockFill(void *destination, CARD32 bytecount, CARD8 value);

/// Stores `value` into `wordcount` consecutive 16-bit words (no alignment
/// needed); nothing for 0.
void BlockFillWord(void *destination, CARD32 wordcount, CARD16 value);

/// Reverses the order of the bytes of `arg`; an empty array is left alone.
void SwapIt(std::span<std::byte> arg);

/// p := a heap block of `amount` bytes that lies inside one 64 KB piece of
/// the address space when `amount` is at most 65535 (a larger block is an
/// ordinary heap block). nullptr for 0 and when the heap is exhausted. Free
/// the block with Runtime::Release.
void ALLOCATE64(void *&p, CARD32 amount);

/// Touches the N stack pages below the current top of stack, nearest first,
/// so that the system commits them in order. N must be at least 1 and the
/// pages must lie within the thread's stack.
void TouchNextPages(CARD32 N);

/// Does nothing with `f`: lets a caller call a function only for its effect.
template <typename T> void EVAL(const T &f) { static_cast<void>(f); }

/// When `arg` is FALSE, ends the program with exit code 3 and no message.
void Assert(BOOLEAN arg);

} // namespace LowLevel
