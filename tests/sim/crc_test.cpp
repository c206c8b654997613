// CRC-32/MPEG-2 of the sim: every implementation (and the one chosen at run time)
// against a bitwise reference written here, over a table of lengths and start offsets
// that cover empty and one-byte buffers, every remainder of the 8-byte and 16-byte
// steps, the 64-byte folding threshold on both sides and long buffers; with several
// start values of the register, and split into two calls.
#include <sim_crc.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace
{

using zosim::CrcImpl;

uint32_t reference(uint32_t crc, const uint8_t *p, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		crc ^= static_cast<uint32_t>(p[i]) << 24;
		for (int b = 0; b < 8; b++)
			crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
	}
	return crc;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
	std::mt19937 rng(seed);
	std::vector<uint8_t> v(n);
	for (uint8_t &b : v)
		b = static_cast<uint8_t>(rng());
	return v;
}

struct Impl {
	const char *name;
	CrcImpl impl;
};

const Impl kImpls[] = {
	{ "bitwise", CrcImpl::Bitwise },
	{ "table", CrcImpl::Table },
	{ "slice8", CrcImpl::Slice8 },
	{ "clmul", CrcImpl::Clmul },
};

const size_t kLengths[] = { 0,   1,   2,   3,   4,   5,   7,   8,    9,    15,   16,   17,
	                    31,  32,  33,  47,  48,  63,  64,  65,   79,   80,   127,  128,
	                    129, 188, 191, 192, 255, 256, 257, 1021, 1024, 4093, 4096, 65539 };
const size_t kOffsets[] = { 0, 1, 2, 3, 5, 7, 8, 13, 15 };
const uint32_t kStarts[] = { 0xFFFFFFFFu, 0u, 0x80000001u, 0x12345678u };

TEST(SimCrc, EveryImplementationEqualsTheBitwiseReference)
{
	const std::vector<uint8_t> buf = random_bytes(65539 + 16, 1);
	for (size_t len : kLengths)
		for (size_t off : kOffsets)
			for (uint32_t start : kStarts) {
				const uint8_t *p = buf.data() + off;
				const uint32_t n = static_cast<uint32_t>(len);
				const uint32_t want = reference(start, p, len);
				for (const Impl &im : kImpls)
					ASSERT_EQ(
					        zosim::crc32_mpeg_update_with(im.impl, start, p, n),
					        want)
					        << im.name << " length " << len << " offset " << off
					        << " start " << std::hex << start;
				// The one chosen at run time.
				ASSERT_EQ(zosim::crc32_mpeg_update(start, p, n), want)
				        << "length " << len << " offset " << off;
			}
}

// Runs of equal bytes (all zero, all one bits) are where a wrong folding constant or a
// lost register start shows up least in random data.
TEST(SimCrc, UniformBuffersAndSplitCallsEqualTheReference)
{
	for (uint8_t fill : { uint8_t(0x00), uint8_t(0xFF), uint8_t(0x47) }) {
		const std::vector<uint8_t> buf(4096 + 64, fill);
		for (const Impl &im : kImpls)
			for (size_t len : kLengths) {
				if (len > buf.size())
					continue;
				const uint32_t n = static_cast<uint32_t>(len);
				EXPECT_EQ(zosim::crc32_mpeg_update_with(im.impl, 0xFFFFFFFFu,
				                                        buf.data(), n),
				          reference(0xFFFFFFFFu, buf.data(), len))
				        << im.name << " fill " << int(fill) << " length " << len;
			}
	}
	// Continuing the register across calls gives the CRC of the whole.
	const std::vector<uint8_t> buf = random_bytes(3000, 2);
	const uint32_t whole = reference(0xFFFFFFFFu, buf.data(), buf.size());
	for (size_t cut : { size_t(0), size_t(1), size_t(63), size_t(64), size_t(100), size_t(1500),
	                    size_t(2999), size_t(3000) }) {
		const uint32_t first = zosim::crc32_mpeg_update(0xFFFFFFFFu, buf.data(),
		                                                static_cast<uint32_t>(cut));
		EXPECT_EQ(zosim::crc32_mpeg_update(first, buf.data() + cut,
		                                   static_cast<uint32_t>(buf.size() - cut)),
		          whole)
		        << "cut at " << cut;
	}
}

// The check value of the catalogue of CRC parameters, and a right section read back as 0.
TEST(SimCrc, CheckValueAndSectionWithItsCrcField)
{
	const std::string check = "123456789";
	const auto *p = reinterpret_cast<const uint8_t *>(check.data());
	for (const Impl &im : kImpls)
		EXPECT_EQ(zosim::crc32_mpeg_update_with(im.impl, 0xFFFFFFFFu, p, 9), 0x0376E6E7u)
		        << im.name;

	for (size_t body : { size_t(9), size_t(200), size_t(1021) }) {
		std::vector<uint8_t> sec = random_bytes(body, 3);
		const uint32_t crc = reference(0xFFFFFFFFu, sec.data(), sec.size());
		for (int sh = 24; sh >= 0; sh -= 8)
			sec.push_back(static_cast<uint8_t>(crc >> sh));
		EXPECT_EQ(zosim::crc32_mpeg(sec.data(), static_cast<uint32_t>(sec.size())), 0u)
		        << "section of " << sec.size() << " bytes";
		sec[sec.size() / 2] ^= 0x10;
		EXPECT_NE(zosim::crc32_mpeg(sec.data(), static_cast<uint32_t>(sec.size())), 0u)
		        << "corrupted section of " << sec.size() << " bytes";
	}
}

} // namespace
