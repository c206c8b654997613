// CRC-32/MPEG-2 in three forms and the choice between them at run time; see sim_crc.h.
#include "sim_crc.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZO_CRC_HAVE_X86_CLMUL 1
#else
#define ZO_CRC_HAVE_X86_CLMUL 0
#endif

namespace zosim
{

namespace
{

constexpr u32 kPoly = 0x04C11DB7u;
constexpr u32 kTopBit = 0x80000000u;
constexpr u32 kSlices = 8;
constexpr u32 kByteValues = 256;

constexpr u32 crc_shift1(u32 c)
{
	return (c & kTopBit) ? (c << 1) ^ kPoly : c << 1;
}

// t[k][b]: what byte b followed by k zero bytes contributes to the register.
struct CrcTables {
	u32 t[kSlices][kByteValues];
};

constexpr CrcTables make_tables()
{
	CrcTables s = {};
	for (u32 b = 0; b < kByteValues; b++) {
		u32 c = b << 24;
		for (int i = 0; i < 8; i++)
			c = crc_shift1(c);
		s.t[0][b] = c;
	}
	for (u32 k = 1; k < kSlices; k++)
		for (u32 b = 0; b < kByteValues; b++) {
			const u32 prev = s.t[k - 1][b];
			s.t[k][b] = (prev << 8) ^ s.t[0][prev >> 24];
		}
	return s;
}

constexpr CrcTables kTables = make_tables();

inline u32 load_be32(const u8 *p)
{
	return static_cast<u32>(p[0]) << 24 | static_cast<u32>(p[1]) << 16 |
	       static_cast<u32>(p[2]) << 8 | p[3];
}

u32 crc_bitwise(u32 c, const u8 *p, u32 n)
{
	for (u32 i = 0; i < n; i++) {
		c ^= static_cast<u32>(p[i]) << 24;
		for (int b = 0; b < 8; b++)
			c = crc_shift1(c);
	}
	return c;
}

inline u32 crc_table(u32 c, const u8 *p, u32 n)
{
	const u32 *t0 = kTables.t[0];
	for (u32 i = 0; i < n; i++)
		c = (c << 8) ^ t0[(c >> 24) ^ p[i]];
	return c;
}

u32 crc_slice8(u32 c, const u8 *p, u32 n)
{
	const auto &t = kTables.t;
	while (n >= kSlices) {
		const u32 hi = c ^ load_be32(p);
		const u32 lo = load_be32(p + 4);
		c = t[7][hi >> 24] ^ t[6][(hi >> 16) & 0xFF] ^ t[5][(hi >> 8) & 0xFF] ^
		    t[4][hi & 0xFF] ^ t[3][lo >> 24] ^ t[2][(lo >> 16) & 0xFF] ^
		    t[1][(lo >> 8) & 0xFF] ^ t[0][lo & 0xFF];
		p += kSlices;
		n -= kSlices;
	}
	return crc_table(c, p, n);
}

#if ZO_CRC_HAVE_X86_CLMUL

// x^n mod P, for the folding constants.
constexpr u64 xpow_mod(u32 n)
{
	u32 r = 1;
	for (u32 i = 0; i < n; i++)
		r = crc_shift1(r);
	return r;
}

constexpr u32 kBlock = 16;               // bytes in one 128-bit lane
constexpr u32 kLanes = 4;                // lanes folded side by side
constexpr u32 kStride = kBlock * kLanes; // 64 bytes per folding step
constexpr u32 kClmulMin = kStride;       // shorter buffers go to slicing-by-8

// Folding a 128-bit lane X = H x^64 + L forward by d bits: H (x^(d+64) mod P) +
// L (x^d mod P), congruent to X x^d and at most 96 bits long, so the next block's
// bytes are simply added (XOR) to it.
constexpr u64 kFold128Hi = xpow_mod(128 + 64), kFold128Lo = xpow_mod(128);
constexpr u64 kFold512Hi = xpow_mod(512 + 64), kFold512Lo = xpow_mod(512);

#define ZO_CRC_CLMUL_TARGET __attribute__((target("pclmul,ssse3")))

ZO_CRC_CLMUL_TARGET inline __m128i clmul_fold(__m128i x, __m128i k)
{
	return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

// A block of 16 bytes as a polynomial: the first byte holds the highest coefficients.
ZO_CRC_CLMUL_TARGET inline __m128i load_block(const u8 *p, __m128i bswap)
{
	return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), bswap);
}

ZO_CRC_CLMUL_TARGET u32 crc_clmul(u32 c, const u8 *p, u32 n)
{
	if (n < kClmulMin)
		return crc_slice8(c, p, n);
	const __m128i bswap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
	const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kFold512Hi),
	                                    static_cast<long long>(kFold512Lo));
	const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128Hi),
	                                    static_cast<long long>(kFold128Lo));

	// The register's start value goes into the first 32 bits of the message.
	__m128i a0 =
	        _mm_xor_si128(load_block(p, bswap), _mm_set_epi32(static_cast<int>(c), 0, 0, 0));
	__m128i a1 = load_block(p + kBlock, bswap);
	__m128i a2 = load_block(p + 2 * kBlock, bswap);
	__m128i a3 = load_block(p + 3 * kBlock, bswap);
	p += kStride;
	n -= kStride;
	while (n >= kStride) {
		a0 = _mm_xor_si128(clmul_fold(a0, k512), load_block(p, bswap));
		a1 = _mm_xor_si128(clmul_fold(a1, k512), load_block(p + kBlock, bswap));
		a2 = _mm_xor_si128(clmul_fold(a2, k512), load_block(p + 2 * kBlock, bswap));
		a3 = _mm_xor_si128(clmul_fold(a3, k512), load_block(p + 3 * kBlock, bswap));
		p += kStride;
		n -= kStride;
	}
	__m128i a = _mm_xor_si128(clmul_fold(a0, k128), a1);
	a = _mm_xor_si128(clmul_fold(a, k128), a2);
	a = _mm_xor_si128(clmul_fold(a, k128), a3);
	while (n >= kBlock) {
		a = _mm_xor_si128(clmul_fold(a, k128), load_block(p, bswap));
		p += kBlock;
		n -= kBlock;
	}
	// The 128 bits left are congruent to everything so far: their CRC from a zero
	// register is the register, and the tail follows.
	u8 rest[kBlock];
	_mm_storeu_si128(reinterpret_cast<__m128i *>(rest), _mm_shuffle_epi8(a, bswap));
	return crc_slice8(crc_slice8(0, rest, kBlock), p, n);
}

bool cpu_has_clmul()
{
	__builtin_cpu_init();
	return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}

#else

u32 crc_clmul(u32 c, const u8 *p, u32 n)
{
	return crc_slice8(c, p, n);
}

bool cpu_has_clmul()
{
	return false;
}

#endif

// The implementation chosen, plus one; 0 until the first call chose it. Written with
// the same value by whichever thread gets there first.
u8 g_chosen;

CrcImpl chosen()
{
	u8 v = __atomic_load_n(&g_chosen, __ATOMIC_RELAXED);
	if (!v) {
		v = static_cast<u8>(cpu_has_clmul() ? CrcImpl::Clmul : CrcImpl::Slice8) + 1;
		__atomic_store_n(&g_chosen, v, __ATOMIC_RELAXED);
	}
	return static_cast<CrcImpl>(v - 1);
}

} // namespace

u32 crc32_mpeg_update_with(CrcImpl impl, u32 crc, const u8 *p, u32 n)
{
	switch (impl) {
	case CrcImpl::Bitwise:
		return crc_bitwise(crc, p, n);
	case CrcImpl::Table:
		return crc_table(crc, p, n);
	case CrcImpl::Clmul:
		// Without the instructions, the slicing path gives the same value.
		return chosen() == CrcImpl::Clmul ? crc_clmul(crc, p, n) : crc_slice8(crc, p, n);
	case CrcImpl::Slice8:
	default:
		return crc_slice8(crc, p, n);
	}
}

u32 crc32_mpeg_update(u32 crc, const u8 *p, u32 n)
{
	return chosen() == CrcImpl::Clmul ? crc_clmul(crc, p, n) : crc_slice8(crc, p, n);
}

bool crc32_have_clmul()
{
	return chosen() == CrcImpl::Clmul;
}

CrcImpl crc32_impl()
{
	return chosen();
}

} // namespace zosim
