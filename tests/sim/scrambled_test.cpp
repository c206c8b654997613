// Scrambled packets that no key descrambles are counted where a reader sees them: by the
// channel that received them (its "left scrambled" figure) and in the global counter,
// whether a descrambler without a usable key is attached to their PID or none is.
#include "sim_fixture.h"

#include <zo_sim_ext.h>

namespace simtest
{
namespace
{

constexpr u16 kPidA = 0x0321; // no descrambler
constexpr u16 kPidB = 0x0322; // a descrambler without keys
constexpr u16 kPidC = 0x0323; // nobody listens
constexpr u32 kChanRaw = 4;
constexpr u32 kDmx = 0;

// Packets of one PID with the given scrambling control bits, in this order.
Bytes packets(u16 pid, std::initializer_list<u8> tscs, u8 &cc)
{
	Bytes ts;
	const Bytes pl(184, 0x5A);
	for (u8 tsc : tscs) {
		const Bytes p = zotest::make_packet(pid, false, cc, pl.data(), pl.size(), tsc);
		cc = static_cast<u8>((cc + 1) & 0x0F);
		ts.insert(ts.end(), p.begin(), p.end());
	}
	return ts;
}

class Scrambled : public SimTest
{
      protected:
	void SetUp() override
	{
		SimTest::SetUp();
		ram_port(kDmx);
	}

	// The stream of every case: on PID A three clear packets, four even and two odd
	// scrambled ones and one with the reserved value (not scrambled); five scrambled
	// packets on PID B and two on PID C.
	Bytes stream()
	{
		Bytes ts = packets(kPidA, { 0, 2, 2, 0, 3, 2, 1, 3, 0, 2 }, cc_[0]);
		const Bytes b = packets(kPidB, { 2, 2, 3, 2, 3 }, cc_[1]);
		const Bytes c = packets(kPidC, { 2, 3 }, cc_[2]);
		ts.insert(ts.end(), b.begin(), b.end());
		ts.insert(ts.end(), c.begin(), c.end());
		return ts;
	}
	static constexpr u32 kLeftA = 6;
	static constexpr u32 kLeftB = 5;
	static constexpr u32 kLeftC = 2;

	u8 cc_[3] = {};
};

TEST_F(Scrambled, CountedByTheChannelAndInAll)
{
	const u32 hA = channel(kDmx, kPidA, kChanRaw);
	const u32 hAClosed = channel(kDmx, kPidA, kChanRaw);
	ASSERT_EQ(ZO_DRV_DMX_CloseChannel(hAClosed), 0);
	const u32 hB = channel(kDmx, kPidB, kChanRaw);
	DescramblerAttr attr = { 0, ZO_SIM_DESCR_CSA2, 0 };
	u32 hKey = 0;
	ASSERT_EQ(ZO_DRV_DMX_CreateDescrambler(kDmx, &attr, &hKey, 0), 0);
	ASSERT_EQ(ZO_DRV_DMX_AttachDescrambler(hKey, hB), 0);

	put(stream());
	EXPECT_EQ(info(hA).u32LeftScrambled, kLeftA) << "no descrambler: the channel counts";
	EXPECT_EQ(info(hA).hKey, 0u);
	EXPECT_EQ(info(hAClosed).u32LeftScrambled, 0u) << "a closed channel receives nothing";
	EXPECT_EQ(info(hB).u32LeftScrambled, kLeftB) << "counted by the keyless descrambler";
	EXPECT_EQ(info(hB).hKey, hKey);
	EXPECT_EQ(counters().u64LeftScrambled, kLeftA + kLeftB + kLeftC)
	        << "every scrambled packet no key descrambled, counted once";
	EXPECT_EQ(counters().u64Descrambled, 0u);

	// The descrambler read-out stays that of the attachment: nothing for hA.
	ZoSimDescrChannel dc = { 1, 1, 1 };
	zo_sim_descr_channel(hA, &dc);
	EXPECT_EQ(dc.hKey, 0u);
	EXPECT_EQ(dc.u32LeftScrambled, 0u);
	zo_sim_descr_channel(hB, &dc);
	EXPECT_EQ(dc.u32LeftScrambled, kLeftB);

	// Packets of hB were counted once, by the attachment: detached, it starts from
	// what it received since.
	ASSERT_EQ(ZO_DRV_DMX_DetachDescrambler(hKey, hB), 0);
	EXPECT_EQ(info(hB).u32LeftScrambled, 0u);
	put(stream());
	EXPECT_EQ(info(hB).u32LeftScrambled, kLeftB);
	EXPECT_EQ(info(hA).u32LeftScrambled, 2 * kLeftA);
	EXPECT_EQ(counters().u64LeftScrambled, 2 * (kLeftA + kLeftB + kLeftC));
	ASSERT_EQ(ZO_DRV_DMX_DestroyDescrambler(hKey), 0);
}

// Packets a key descrambles are not left scrambled; a channel made anew after its
// predecessor was destroyed starts from 0.
TEST_F(Scrambled, DescrambledOrDestroyedChannelsCountNothingMore)
{
	const u32 hA = channel(kDmx, kPidA, kChanRaw);
	const u32 hB = channel(kDmx, kPidB, kChanRaw);
	DescramblerAttr attr = { 0, ZO_SIM_DESCR_CSA2, 0 };
	u32 hKey = 0;
	ASSERT_EQ(ZO_DRV_DMX_CreateDescrambler(kDmx, &attr, &hKey, 0), 0);
	const u8 key[DMX_KEY_BYTES] = { 1, 2, 3, 6, 4, 5, 6, 15 };
	ASSERT_EQ(ZO_DRV_DMX_SetDescramblerEvenKey(hKey, key), 0);
	ASSERT_EQ(ZO_DRV_DMX_SetDescramblerOddKey(hKey, key), 0);
	ASSERT_EQ(ZO_DRV_DMX_AttachDescrambler(hKey, hB), 0);
	put(stream());
	EXPECT_EQ(info(hB).u32LeftScrambled, 0u);
	EXPECT_EQ(info(hB).u32Descrambled, kLeftB);
	EXPECT_EQ(counters().u64LeftScrambled, kLeftA + kLeftC);
	ASSERT_EQ(ZO_DRV_DMX_DestroyDescrambler(hKey), 0);

	ASSERT_EQ(info(hA).u32LeftScrambled, kLeftA);
	ASSERT_EQ(ZO_DRV_DMX_DestroyChannel(hA), 0);
	const u32 hNew = channel(kDmx, kPidA, kChanRaw);
	ASSERT_EQ(hNew, hA) << "the slot is used again";
	EXPECT_EQ(info(hNew).u32LeftScrambled, 0u);
	put(stream());
	EXPECT_EQ(info(hNew).u32LeftScrambled, kLeftA);
}

} // namespace
} // namespace simtest
