// Round trips: the committed sample scrambled here with libdvbcsa or nettle, fed at a
// tuner port, and read back clear on raw, PES and section outputs.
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
	{ "csa2", ZO_SIM_DESCR_CSA2 },       { "aes_ecb", ZO_SIM_DESCR_AES_ECB },
	{ "aes_cbc", ZO_SIM_DESCR_AES_CBC }, { "des_ecb", ZO_SIM_DESCR_DES_ECB },
	{ "des_cbc", ZO_SIM_DESCR_DES_CBC },
};

const Key16 kEven = key_from(hex("0f1e2d3c4b5a69788796a5b4c3d2e1f0"));
const Key16 kOdd = key_from(hex("11223344556677889900aabbccddeeff"));
const Key16 kIvEven = key_from(hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"));
const Key16 kIvOdd = key_from(hex("5f5e5d5c5b5a59585756555453525150"));

class Roundtrip : public SimTest, public ::testing::WithParamInterface<CipherCase>
{
      protected:
	void SetUp() override
	{
		SimTest::SetUp();
		clear = zotest::load_sample();
		ASSERT_FALSE(clear.empty());
		info = zotest::sample_info(clear);
		ASSERT_NE(info.video_pid, 0);
		ASSERT_NE(info.pmt_pid, 0);
	}
	u32 keyed(u32 type, bool even, bool odd)
	{
		const u32 h = create_descrambler(type);
		if (even) {
			set_key(h, ZO_SIM_PARITY_EVEN, kEven);
			set_iv(h, ZO_SIM_PARITY_EVEN, kIvEven);
		}
		if (odd) {
			set_key(h, ZO_SIM_PARITY_ODD, kOdd);
			set_iv(h, ZO_SIM_PARITY_ODD, kIvOdd);
		}
		return h;
	}
	Bytes clear;
	zotest::SampleInfo info;
};

// Video, audio and PMT scrambled; raw channels of video and audio give back the clear
// packets, a PES channel the clear PES packets, a section channel the clear PMT sections.
TEST_P(Roundtrip, EveryOutputSeesTheClearStream)
{
	const u32 type = GetParam().type;
	Bytes ts = clear;
	for (u16 pid : { info.video_pid, info.audio_pid, info.pmt_pid })
		scramble(ts, pid, type, ZO_SIM_PARITY_EVEN, kEven, kIvEven);
	ASSERT_NE(ts, clear);

	const u32 hVideo = open_channel(0, info.video_pid);
	const u32 hAudio = open_channel(0, info.audio_pid, kChanRaw);
	const u32 hPmt = open_channel(0, info.pmt_pid, kChanSection);
	const u32 hKey = keyed(type, true, false);
	for (u32 h : { hVideo, hAudio, hPmt })
		ASSERT_EQ(ZO_DRV_DMX_AttachDescrambler(hKey, h), 0);
	// A second demux on the same port with a PES channel of the video PID, attached too.
	ASSERT_EQ(ZO_DRV_DMX_AttachPort(1, DMX_PORT_KIND_TUNER, kTuner), 0);
	const u32 hPes = open_channel(1, info.video_pid, 1, 4u << 20);
	ASSERT_EQ(ZO_DRV_DMX_AttachDescrambler(hKey, hPes), 0);

	feed(ts);

	EXPECT_EQ(read_channel(hVideo), packets_of(clear, info.video_pid));
	EXPECT_EQ(read_channel(hAudio), packets_of(clear, info.audio_pid));
	const std::vector<Bytes> sections = read_pieces(hPmt);
	EXPECT_EQ(sections, zotest::parse_sections(clear, info.pmt_pid));
	// The last video PES packet is unbounded (length 0): only the next packet start
	// would complete it, and the stream ends before one comes.
	std::vector<Bytes> pesList = zotest::parse_pes(clear, info.video_pid);
	ASSERT_GT(pesList.size(), 1u);
	if (pesList.back()[4] == 0 && pesList.back()[5] == 0)
		pesList.pop_back();
	Bytes pes;
	for (const Bytes &p : pesList)
		pes.insert(pes.end(), p.begin(), p.end());
	const Bytes gotPes = read_channel(hPes);
	EXPECT_TRUE(gotPes == pes) << difference(gotPes, pes);

	const size_t videoPackets = count_scrambled(ts, info.video_pid);
	ASSERT_GT(videoPackets, 0u);
	ZoSimDescrChannel dc = {};
	zo_sim_descr_channel(hVideo, &dc);
	EXPECT_EQ(dc.hKey, hKey);
	EXPECT_EQ(dc.u32Descrambled, videoPackets);
	EXPECT_EQ(dc.u32LeftScrambled, 0u);
	zo_sim_descr_channel(hPes, &dc);
	EXPECT_EQ(dc.u32Descrambled, videoPackets);
	u32 flag = 1;
	ASSERT_EQ(ZO_DRV_DMX_GetScrambledFlag(hVideo, &flag), 0);
	EXPECT_EQ(flag, 0u);
}

// The stream switches from even to odd parity halfway; both keys are loaded, and every
// packet comes back clear, whichever parity it had.
TEST_P(Roundtrip, ParitySwitchIsFollowedPacketForPacket)
{
	const u32 type = GetParam().type;
	const u16 pid = info.video_pid;
	Bytes ts = clear;
	const size_t total = zotest::count_packets(clear, pid);
	size_t seen = 0;
	for (size_t i = 0; i < ts.size(); i += 188) {
		if (zotest::packet_pid(&ts[i]) != pid)
			continue;
		const bool odd = seen++ >= total / 2;
		scramble_packet(&ts[i], type, odd ? ZO_SIM_PARITY_ODD : ZO_SIM_PARITY_EVEN,
		                odd ? kOdd : kEven, odd ? kIvOdd : kIvEven);
	}
	const u32 h = open_channel(0, pid);
	const u32 hKey = keyed(type, true, true);
	ASSERT_EQ(ZO_DRV_DMX_AttachDescrambler(hKey, h), 0);
	feed(ts);
	const Bytes out = read_channel(h), want = packets_of(clear, pid);
	ASSERT_EQ(out.size(), want.size());
	for (size_t i = 0; i < out.size(); i += 188)
		ASSERT_EQ(Bytes(out.begin() + i, out.begin() + i + 188),
		          Bytes(want.begin() + i, want.begin() + i + 188))
		        << "packet " << i / 188 << " of " << total;
}

// Odd packets while only the even key is set pass unchanged, keep their bits, are counted
// as left scrambled and raise the channel's scrambled flag; even ones are descrambled.
TEST_P(Roundtrip, PacketWithKeyOfOtherParityOnlyStaysScrambled)
{
	const u32 type = GetParam().type;
	const u16 pid = info.audio_pid;
	Bytes ts = clear;
	scramble(ts, pid, type, ZO_SIM_PARITY_ODD, kOdd, kIvOdd);
	const u32 h = open_channel(0, pid);
	const u32 hKey = keyed(type, true, false);
	ASSERT_EQ(ZO_DRV_DMX_AttachDescrambler(hKey, h), 0);
	feed(ts);
	Bytes scrambledOnly;
	for (size_t i = 0; i < ts.size(); i += 188) {
		if (zotest::packet_pid(&ts[i]) == pid)
			scrambledOnly.insert(scrambledOnly.end(), ts.begin() + i,
			                     ts.begin() + i + 188);
	}
	EXPECT_EQ(read_channel(h), scrambledOnly);
	ZoSimDescrChannel dc = {};
	zo_sim_descr_channel(h, &dc);
	EXPECT_EQ(dc.u32Descrambled, 0u);
	EXPECT_EQ(dc.u32LeftScrambled, count_scrambled(ts, pid));
	ASSERT_GT(dc.u32LeftScrambled, 0u);
	u32 flag = 0;
	ASSERT_EQ(ZO_DRV_DMX_GetScrambledFlag(h, &flag), 0);
	EXPECT_NE(flag, 0u);

	// Now the odd key arrives: the same stream comes out clear.
	set_key(hKey, ZO_SIM_PARITY_ODD, kOdd);
	set_iv(hKey, ZO_SIM_PARITY_ODD, kIvOdd);
	feed(ts);
	EXPECT_EQ(read_channel(h), packets_of(clear, pid));
}

INSTANTIATE_TEST_SUITE_P(Ciphers, Roundtrip, ::testing::ValuesIn(kCiphers),
                         [](const auto &i) { return std::string(i.param.name); });

} // namespace
