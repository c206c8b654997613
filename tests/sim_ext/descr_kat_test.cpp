// Known answers: published DVB-CSA2, AES-128 and DES vectors descrambled by the sim's
// engine, from scrambled packets fed at a tuner port to the raw output of a channel.
#include "sim_ext_util.h"

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace simext;
using zotest::Bytes;
using zotest::hex;

namespace
{

constexpr u32 kPid = 0x123;

struct CsaVector {
	Bytes cw, scrambled, clear;
};

std::vector<CsaVector> load_csa_vectors()
{
	std::ifstream in(zotest::data_path("dvb-csa2-vectors.txt"));
	std::vector<CsaVector> out;
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream ls(line);
		std::string tag, value;
		if (!(ls >> tag >> value) || tag[0] == '#')
			continue;
		if (tag == "cw")
			out.push_back({ hex(value), {}, {} });
		else if (tag == "scrambled" && !out.empty())
			out.back().scrambled = hex(value);
		else if (tag == "clear" && !out.empty())
			out.back().clear = hex(value);
	}
	return out;
}

// A payload-only packet of kPid carrying exactly 184 payload bytes, scrambling bits sc.
Bytes packet_with_payload(const Bytes &payload, u32 sc, uint8_t cc = 0)
{
	EXPECT_EQ(payload.size(), 184u);
	Bytes p(zotest::kTsPacket);
	p[0] = 0x47;
	p[1] = static_cast<uint8_t>(kPid >> 8);
	p[2] = static_cast<uint8_t>(kPid & 0xFF);
	p[3] = static_cast<uint8_t>((sc << 6) | 0x10 | (cc & 0x0F));
	std::copy_n(payload.begin(), std::min<size_t>(payload.size(), 184), p.begin() + 4);
	return p;
}

class DescrKat : public SimTest
{
      protected:
	void SetUp() override
	{
		SimTest::SetUp();
		hChan = open_channel(0, kPid);
	}
	// Feeds the packets and returns what the channel delivers.
	Bytes run(const Bytes &ts)
	{
		feed(ts);
		return read_channel(hChan);
	}
	u32 hChan = 0;
};

TEST_F(DescrKat, Csa2VectorsBothParitiesSingleAndBatched)
{
	const std::vector<CsaVector> vectors = load_csa_vectors();
	ASSERT_EQ(vectors.size(), 2u);
	for (const CsaVector &v : vectors) {
		ASSERT_EQ(v.cw.size(), 8u);
		ASSERT_EQ(v.scrambled.size(), 184u);
		ASSERT_EQ(v.clear.size(), 184u);
		for (u32 parity : { ZO_SIM_PARITY_EVEN, ZO_SIM_PARITY_ODD }) {
			SCOPED_TRACE("cw " + to_hex(v.cw.data(), 8) + " parity " +
			             std::to_string(parity));
			const u32 hKey = create_descrambler(ZO_SIM_DESCR_CSA2);
			ASSERT_EQ(ZO_DRV_DMX_AttachDescrambler(hKey, hChan), 0);
			set_key(hKey, parity, key_from(v.cw));
			// One packet alone (the single-packet path), five (a bitslice pass far
			// from full), then 300 in one feed (full batches and a partial last one).
			for (u32 n : { 1u, 5u, 300u }) {
				Bytes ts;
				for (u32 i = 0; i < n; i++) {
					const Bytes p =
					        packet_with_payload(v.scrambled, 2 | parity, i);
					ts.insert(ts.end(), p.begin(), p.end());
				}
				const Bytes out = run(ts);
				ASSERT_EQ(out.size(), n * 188u);
				for (u32 i = 0; i < n; i++) {
					const uint8_t *p = &out[i * 188];
					ASSERT_EQ(p[3] >> 6, 0)
					        << "scrambling bits not cleared, packet " << i;
					ASSERT_EQ(Bytes(p + 4, p + 188), v.clear) << "packet " << i;
				}
			}
			ASSERT_EQ(ZO_DRV_DMX_DestroyDescrambler(hKey), 0);
		}
	}
}

struct BlockCase {
	const char *name;
	u32 type;
	const char *key;
	const char *iv; // "" = no IV key set
	const char *plain;
	const char *cipher;
};
void PrintTo(const BlockCase &c, std::ostream *os)
{
	*os << c.name;
}

// FIPS-197 C.1, SP 800-38A F.1.1 and F.2.1, the classic DES example, FIPS 81 B1 and B2.
const BlockCase kBlockCases[] = {
	{ "aes_fips197", ZO_SIM_DESCR_AES_ECB, "000102030405060708090a0b0c0d0e0f", "",
	  "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a" },
	{ "aes_ecb_sp800_38a", ZO_SIM_DESCR_AES_ECB, "2b7e151628aed2a6abf7158809cf4f3c", "",
	  "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
	  "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
	  "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
	  "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4" },
	{ "aes_cbc_sp800_38a", ZO_SIM_DESCR_AES_CBC, "2b7e151628aed2a6abf7158809cf4f3c",
	  "000102030405060708090a0b0c0d0e0f",
	  "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
	  "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
	  "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
	  "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7" },
	{ "des_classic", ZO_SIM_DESCR_DES_ECB, "133457799bbcdff1", "", "0123456789abcdef",
	  "85e813540f0ab405" },
	{ "des_ecb_fips81", ZO_SIM_DESCR_DES_ECB, "0123456789abcdef", "",
	  "4e6f77206973207468652074696d6520666f7220616c6c20",
	  "3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53" },
	{ "des_cbc_fips81", ZO_SIM_DESCR_DES_CBC, "0123456789abcdef", "1234567890abcdef",
	  "4e6f77206973207468652074696d6520666f7220616c6c20",
	  "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6" },
};

class BlockKat : public DescrKat, public ::testing::WithParamInterface<BlockCase>
{
};

// The vector's ciphertext starts the payload; the rest of the 184 bytes is a pattern
// that was never scrambled. The blocks before the residue are decrypted independently
// of what follows them (ECB) or from the IV forward (CBC), so the vector's plaintext
// must come back at the start, and the residue after the last whole block must be left
// exactly as it was.
TEST_P(BlockKat, DescramblesPublishedVectorAndLeavesResidue)
{
	const BlockCase &c = GetParam();
	const Bytes cipher = hex(c.cipher), plain = hex(c.plain);
	Bytes payload(184);
	for (size_t i = 0; i < payload.size(); i++)
		payload[i] = static_cast<uint8_t>(0xA0 ^ i);
	std::copy(cipher.begin(), cipher.end(), payload.begin());
	const bool aes = c.type == ZO_SIM_DESCR_AES_ECB || c.type == ZO_SIM_DESCR_AES_CBC;
	const size_t whole = aes ? 176 : 184; // 11 AES blocks and an 8-byte residue; 23 DES blocks

	for (u32 parity : { ZO_SIM_PARITY_EVEN, ZO_SIM_PARITY_ODD }) {
		const u32 hKey = create_descrambler(c.type);
		ASSERT_EQ(ZO_DRV_DMX_AttachDescrambler(hKey, hChan), 0);
		set_key(hKey, parity, key_from(hex(c.key)));
		if (*c.iv)
			set_iv(hKey, parity, key_from(hex(c.iv)));
		const Bytes out = run(packet_with_payload(payload, 2 | parity));
		ASSERT_EQ(out.size(), 188u);
		EXPECT_EQ(out[3] >> 6, 0);
		EXPECT_EQ(to_hex(&out[4], plain.size()), to_hex(plain.data(), plain.size()));
		EXPECT_EQ(Bytes(out.begin() + 4 + whole, out.end()),
		          Bytes(payload.begin() + whole, payload.end()));
		ASSERT_EQ(ZO_DRV_DMX_DestroyDescrambler(hKey), 0);
	}
}

INSTANTIATE_TEST_SUITE_P(Vectors, BlockKat, ::testing::ValuesIn(kBlockCases),
                         [](const auto &info) { return std::string(info.param.name); });

// CBC without an IV key starts from an all-zero IV: the first block of SP 800-38A's CBC
// ciphertext then decrypts to plaintext XOR IV, i.e. the ECB result XOR nothing.
TEST_F(DescrKat, AesCbcWithoutIvKeyUsesZeroIv)
{
	const Bytes cipher = hex("7649abac8119b246cee98e9b12e9197d");
	Bytes payload(184, 0x55);
	std::copy(cipher.begin(), cipher.end(), payload.begin());
	const u32 hKey = create_descrambler(ZO_SIM_DESCR_AES_CBC);
	ASSERT_EQ(ZO_DRV_DMX_AttachDescrambler(hKey, hChan), 0);
	set_key(hKey, ZO_SIM_PARITY_EVEN, key_from(hex("2b7e151628aed2a6abf7158809cf4f3c")));
	const Bytes out = run(packet_with_payload(payload, 2));
	ASSERT_EQ(out.size(), 188u);
	// P1 = D(C1) ^ IV with IV = 000102..0f gives 6bc1bee2...; with a zero IV it is
	// 6bc1bee2... ^ 000102...0f.
	Bytes expect = hex("6bc1bee22e409f96e93d7e117393172a");
	for (size_t i = 0; i < expect.size(); i++)
		expect[i] ^= static_cast<uint8_t>(i);
	EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 20), expect);
}

} // namespace
