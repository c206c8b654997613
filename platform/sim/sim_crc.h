// CRC-32/MPEG-2 of the simulated demux: polynomial 0x04C11DB7, most significant bit
// first, no reflection, no final XOR; the register starts at 0xFFFFFFFF for a section,
// and the CRC over a whole section including its CRC_32 field is 0 when it is right.
//
// Three ways of computing the same value: a byte at a time through one table, eight
// bytes at a time through eight tables (slicing-by-8), and, where the CPU has a
// carry-less multiply (x86 PCLMULQDQ with SSSE3), 64 bytes at a time by folding. The
// fastest one the CPU offers is chosen at run time, once; on ARMv7 that is slicing-by-8.
// A bitwise form serves as the reference for tests and benchmarks.
//
// Kernel-style code: no allocation, no standard library, no lock. (A kernel build of
// the engine would take the kernel's own crc32_be(), which computes the same.)
#ifndef ZODEMUX_SIM_CRC_H
#define ZODEMUX_SIM_CRC_H

#include <zodemux/zo_types.h>

namespace zosim
{

constexpr u32 kCrc32MpegInit = 0xFFFFFFFFu;

enum class CrcImpl : u8 {
	Bitwise, // one bit at a time: the reference
	Table,   // one byte at a time through a 256-entry table
	Slice8,  // eight bytes at a time through eight tables
	Clmul,   // carry-less multiply folding; only where crc32_have_clmul()
};

// The register after n more bytes, by the implementation chosen at run time.
u32 crc32_mpeg_update(u32 crc, const u8 *p, u32 n);

// The CRC of a section (register started at kCrc32MpegInit).
inline u32 crc32_mpeg(const u8 *p, u32 n)
{
	return crc32_mpeg_update(kCrc32MpegInit, p, n);
}

// The same by a given implementation (tests and benchmarks). CrcImpl::Clmul where
// crc32_have_clmul() is false runs slicing-by-8.
u32 crc32_mpeg_update_with(CrcImpl impl, u32 crc, const u8 *p, u32 n);

// Whether this CPU has the carry-less multiply path, and the implementation chosen.
bool crc32_have_clmul();
CrcImpl crc32_impl();

} // namespace zosim

#endif
