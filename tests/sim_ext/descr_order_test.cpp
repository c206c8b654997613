// Order through the descrambler: a long multiplex of scrambled and clear packets of
// several PIDs, both parities, fed in one go so that the engine takes it in many pieces.
// Every output must see exactly the original packets in the original order, each
// scrambled packet of an attached PID clear, whatever batches the cipher worked in.
#include "sim_ext_util.h"

using namespace simext;
using zotest::Bytes;
using zotest::hex;

namespace
{

struct CipherCase {
	const char *name;
	u32 type;
};
void PrintTo(const CipherCase &c, std::ostream *os)
{
	*os << c.name;
}

const CipherCase kCiphers[] = {
	{ "csa2", ZO_SIM_DESCR_CSA2 },
	{ "aes_cbc", ZO_SIM_DESCR_AES_CBC },
	{ "aes_ecb", ZO_SIM_DESCR_AES_ECB },
};

const Key16 kEven = key_from(hex("8899aabbccddeeff0011223344556677"));
const Key16 kOdd = key_from(hex("f0e1d2c3b4a5968778695a4b3c2d1e0f"));
const Key16 kIvEven = key_from(hex("000102030405060708090a0b0c0d0e0f"));
const Key16 kIvOdd = key_from(hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"));

constexpr uint16_t kVideo = 0x100, kAudio = 0x101; // scrambled, descrambler attached
constexpr uint16_t kForeign = 0x102;               // scrambled, no descrambler
constexpr uint16_t kClearA = 0x200, kClearB = 0x201;
constexpr size_t kPackets = 12000; // about 2.2 MB: more than the port's input ring
constexpr size_t kParityRun = 700; // stream packets between parity switches

// The clear multiplex and the same multiplex scrambled. The share of attached scrambled
// packets changes along the stream: dense stretches (full bitslice batches), sparse ones
// (a few packets per engine take) and none at all. Every payload starts with the packet's
// number, so that a packet out of place is seen; some packets carry an adaptation field,
// so that payloads end in a residue the block ciphers leave clear.
struct Mux {
	Bytes clear, scrambled, descrambled; // descrambled: what outputs after the cipher see
	size_t attachedScrambled = 0;
};

Mux make_mux(u32 type)
{
	Mux m;
	m.clear.resize(kPackets * zotest::kTsPacket);
	uint8_t cc[0x2000] = {};
	uint32_t rnd = 12345;
	for (size_t i = 0; i < kPackets; i++) {
		rnd = rnd * 1103515245u + 12345u;
		const uint32_t r = (rnd >> 10) % 100;
		const size_t stretch = (i / 1500) % 4; // 0 dense, 1 sparse, 2 none, 3 medium
		const uint32_t share = stretch == 0 ? 60 : stretch == 1 ? 3 : stretch == 2 ? 0 : 15;
		uint16_t pid;
		if (r < share)
			pid = r % 3 ? kVideo : kAudio;
		else if (r < share + 5)
			pid = kForeign;
		else
			pid = r % 2 ? kClearA : kClearB;
		uint8_t *p = &m.clear[i * zotest::kTsPacket];
		p[0] = 0x47;
		p[1] = static_cast<uint8_t>(pid >> 8);
		p[2] = static_cast<uint8_t>(pid & 0xFF);
		size_t off = 4;
		if (i % 7 == 3) {
			const uint8_t afLen = static_cast<uint8_t>(1 + i % 29);
			p[3] = static_cast<uint8_t>(0x30 | (cc[pid]++ & 0x0F));
			p[4] = afLen;
			p[5] = 0;
			for (size_t k = 6; k < 5u + afLen; k++)
				p[k] = 0xFF;
			off = 5u + afLen;
		} else {
			p[3] = static_cast<uint8_t>(0x10 | (cc[pid]++ & 0x0F));
		}
		for (size_t k = off; k < zotest::kTsPacket; k++)
			p[k] = static_cast<uint8_t>(i * 13 + k);
		for (size_t k = 0; k < 4 && off + k < zotest::kTsPacket; k++)
			p[off + k] = static_cast<uint8_t>(i >> (8 * k));
	}
	m.scrambled = m.clear;
	m.descrambled = m.clear;
	for (size_t i = 0; i < kPackets; i++) {
		uint8_t *p = &m.scrambled[i * zotest::kTsPacket];
		const uint16_t pid = zotest::packet_pid(p);
		if (pid != kVideo && pid != kAudio && pid != kForeign)
			continue;
		const bool odd = (i / kParityRun) % 2 == 1;
		scramble_packet(p, type, odd ? ZO_SIM_PARITY_ODD : ZO_SIM_PARITY_EVEN,
		                odd ? kOdd : kEven, odd ? kIvOdd : kIvEven);
		if (pid == kForeign)
			std::copy_n(p, zotest::kTsPacket, &m.descrambled[i * zotest::kTsPacket]);
		else
			m.attachedScrambled++;
	}
	return m;
}

class DescrOrder : public SimTest, public ::testing::WithParamInterface<CipherCase>
{
      protected:
	void SetUp() override
	{
		SimTest::SetUp();
		zo_sim_set_map_kind(ZO_SIM_BUF_RECORD, DMX_MAP_KERNEL);
	}
	// A record channel of every PID, started; before or after the descrambler.
	u32 record_all(u32 stage)
	{
		DmxRecAttr attr = {};
		attr.u32DmxId = 0;
		attr.u32RecBufSize = 4u << 20;
		attr.au32RecOption[ZO_SIM_REC_OPT_SELECT] = ZO_SIM_REC_SELECT_ALL_BUT_EXCLUDED;
		attr.au32RecOption[ZO_SIM_REC_OPT_STAGE] = stage;
		u32 h = 0;
		DmxBufDesc buf = {};
		EXPECT_EQ(ZO_DRV_DMX_CreateRecChn(&attr, &h, &buf, 0), 0);
		EXPECT_EQ(ZO_DRV_DMX_StartRecChn(h), 0);
		recBufs.push_back(buf);
		return h;
	}
	Bytes read_record(u32 h, size_t index)
	{
		Bytes out;
		for (;;) {
			DmxRecData d = {};
			if (ZO_DRV_DMX_AcquireRecData(h, &d, 0, 0) != 0)
				break;
			const uint8_t *p = rec_host(recBufs[index], d.u32DevAddr);
			out.insert(out.end(), p, p + d.u32Len);
			EXPECT_EQ(ZO_DRV_DMX_ReleaseRecData(h, &d), 0);
		}
		return out;
	}
	std::vector<DmxBufDesc> recBufs;
};

TEST_P(DescrOrder, MixedStreamComesOutInOrderAndClearOnEveryOutput)
{
	const u32 type = GetParam().type;
	const Mux m = make_mux(type);
	ASSERT_GT(m.attachedScrambled, 1000u);

	const u32 hKey = create_descrambler(type);
	set_key(hKey, ZO_SIM_PARITY_EVEN, kEven);
	set_key(hKey, ZO_SIM_PARITY_ODD, kOdd);
	set_iv(hKey, ZO_SIM_PARITY_EVEN, kIvEven);
	set_iv(hKey, ZO_SIM_PARITY_ODD, kIvOdd);
	const u32 hVideo = open_channel(0, kVideo, kChanRaw, 4u << 20);
	const u32 hAudio = open_channel(0, kAudio, kChanRaw, 4u << 20);
	const u32 hForeign = open_channel(0, kForeign, kChanRaw, 4u << 20);
	const u32 hClear = open_channel(0, kClearA, kChanRaw, 4u << 20);
	ASSERT_EQ(ZO_DRV_DMX_AttachDescrambler(hKey, hVideo), 0);
	ASSERT_EQ(ZO_DRV_DMX_AttachDescrambler(hKey, hAudio), 0);
	const u32 hReceived = record_all(ZO_SIM_REC_STAGE_RECEIVED);
	const u32 hDescrambled = record_all(ZO_SIM_REC_STAGE_DESCRAMBLED);

	feed(m.scrambled);

	// The record channels carry every PID: the total order of the stream.
	const Bytes received = read_record(hReceived, 0);
	EXPECT_TRUE(received == m.scrambled) << difference(received, m.scrambled);
	const Bytes descrambled = read_record(hDescrambled, 1);
	EXPECT_TRUE(descrambled == m.descrambled) << difference(descrambled, m.descrambled);
	const struct {
		u32 h;
		uint16_t pid;
	} outputs[] = {
		{ hVideo, kVideo }, { hAudio, kAudio }, { hForeign, kForeign }, { hClear, kClearA }
	};
	for (const auto &o : outputs) {
		SCOPED_TRACE("PID " + std::to_string(o.pid));
		Bytes want;
		for (size_t i = 0; i < m.descrambled.size(); i += zotest::kTsPacket) {
			if (zotest::packet_pid(&m.descrambled[i]) == o.pid)
				want.insert(want.end(), m.descrambled.begin() + i,
				            m.descrambled.begin() + i + zotest::kTsPacket);
		}
		ASSERT_FALSE(want.empty());
		const Bytes got = read_channel(o.h);
		EXPECT_TRUE(got == want) << difference(got, want);
	}
	ZoSimDescrChannel video = {}, audio = {};
	zo_sim_descr_channel(hVideo, &video);
	zo_sim_descr_channel(hAudio, &audio);
	EXPECT_EQ(video.u32Descrambled + audio.u32Descrambled, m.attachedScrambled);
	EXPECT_EQ(video.u32LeftScrambled + audio.u32LeftScrambled, 0u);
}

INSTANTIATE_TEST_SUITE_P(Ciphers, DescrOrder, ::testing::ValuesIn(kCiphers),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
