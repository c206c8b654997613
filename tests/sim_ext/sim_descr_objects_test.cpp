// Descrambler objects of the simulated driver: handles, keys, attachment to channels and
// which packets the engine descrambles.
#include "sim_ext_util.h"

using namespace simext;
using zotest::Bytes;
using zotest::hex;

namespace
{

// Tests also use kPid + 1 and kPid + 5 as neighbouring PIDs, so those sums must stay below the
// 13-bit limit of 0x2000 if this value changes.
constexpr u32 kPid = 0x234;
const Key16 kKey = key_from(hex("00112233445566778899aabbccddeeff"));

// Builds n packets of one PID with continuity counters from 0 and returns them scrambled. The
// clear packets are appended to clearOut when it is given; earlier contents stay. No IV is passed
// on, so CBC callers depend on scramble_packet's default matching a descrambler whose IV was never
// set.
Bytes scrambled_packets(u32 pid, u32 n, u32 type, u32 parity, const Key16 &key, Bytes *clearOut)
{
	Bytes ts;
	uint8_t cc = 0;
	for (u32 i = 0; i < n; i++) {
		uint8_t payload[184];
		// The packet index shifts the pattern, so packet 2 starts 14, 15, 16, and a swapped or
		// repeated packet shows up in a comparison.
		for (size_t k = 0; k < sizeof(payload); k++)
			payload[k] = static_cast<uint8_t>(i * 7 + k);
		Bytes p = zotest::make_packet(static_cast<uint16_t>(pid), false, cc++, payload,
		                              sizeof(payload));
		// The clear copy has to be taken here, because scramble_packet rewrites p in place.
		if (clearOut)
			clearOut->insert(clearOut->end(), p.begin(), p.end());
		scramble_packet(p.data(), type, parity, key);
		ts.insert(ts.end(), p.begin(), p.end());
	}
	return ts;
}

using DescrApi = SimTest;

// Uses up every descrambler of demux 1, checks the refusal that follows, then frees one place and
// takes it again to see that the old handle stays dead.
TEST_F(DescrApi, HandlesAreNonZeroDistinctAndCountedPerDemux)
{
	DmxCapability cap = {};
	zo_sim_default_capability(&cap);
	ASSERT_GT(cap.u32KeyNum, 1u);
	u32 freeCount = 0;
	ASSERT_EQ(ZO_DRV_DMX_GetFreeDescramblerKeyCount(1, &freeCount), 0);
	EXPECT_EQ(freeCount, cap.u32KeyNum);

	std::vector<u32> handles;
	for (u32 i = 0; i < cap.u32KeyNum; i++)
		handles.push_back(create_descrambler(ZO_SIM_DESCR_AES_ECB, 1));
	for (size_t i = 0; i < handles.size(); i++) {
		EXPECT_NE(handles[i], 0u);
		for (size_t j = 0; j < i; j++)
			EXPECT_NE(handles[i], handles[j]);
	}
	DescramblerAttr attr = { 0, ZO_SIM_DESCR_CSA2, 1 };
	// A recognisable start value shows that a refused creation leaves the caller's handle
	// untouched.
	u32 h = 0x5A5A5A5A;
	EXPECT_EQ(ZO_DRV_DMX_CreateDescrambler(1, &attr, &h, 0), ZO_SIM_E_NO_RESOURCE);
	EXPECT_EQ(h, 0x5A5A5A5Au);
	ASSERT_EQ(ZO_DRV_DMX_GetFreeDescramblerKeyCount(1, &freeCount), 0);
	EXPECT_EQ(freeCount, 0u);
	ASSERT_EQ(ZO_DRV_DMX_GetFreeDescramblerKeyCount(0, &freeCount), 0);
	EXPECT_EQ(freeCount, cap.u32KeyNum) << "demux 0 keeps its own descramblers";
	// The live count spans all demuxes; it equals one demux's share because demux 0 has created
	// none.
	EXPECT_EQ(zo_sim_descr_live(), cap.u32KeyNum);

	ASSERT_EQ(ZO_DRV_DMX_DestroyDescrambler(handles[3]), 0);
	ASSERT_EQ(ZO_DRV_DMX_GetFreeDescramblerKeyCount(1, &freeCount), 0);
	EXPECT_EQ(freeCount, 1u);
	// The destroyed handle is stale, also after its place is taken again.
	const u32 hNew = create_descrambler(ZO_SIM_DESCR_CSA2, 1);
	// Only one place was free, so the new descrambler sits where the destroyed one was. A
	// different handle value is what lets the driver refuse the stale handle instead of acting on
	// the new object.
	EXPECT_NE(hNew, handles[3]);
	EXPECT_EQ(ZO_DRV_DMX_DestroyDescrambler(handles[3]), ZO_SIM_E_BAD_HANDLE);
	EXPECT_EQ(ZO_DRV_DMX_SetDescramblerEvenKey(handles[3], kKey.data()), ZO_SIM_E_BAD_HANDLE);
	// Had the stale destroy or key call reached the new object, this query would fail or show it
	// changed.
	ZoSimDescrInfo di = {};
	ASSERT_EQ(zo_sim_descr_info(hNew, &di), 0);
	EXPECT_EQ(di.u32DescrType, ZO_SIM_DESCR_CSA2);
	EXPECT_EQ(di.u32DmxId, 1u);
}

TEST_F(DescrApi, CreationRefusesWhatItCannotServe)
{
	struct Case {
		u32 dmx;
		u32 type;
		bool nullAttr;
		bool nullHandle;
		s32 status;
	};
	// Each row spoils one argument and keeps the others valid: an unsupported type, a demux out of
	// range, a null attribute or a null handle pointer. Type 0 is a type the driver accepts.
	const Case cases[] = {
		{ 0, 1, false, false, ZO_SIM_E_INVALID }, { 0, 2, false, false, ZO_SIM_E_INVALID },
		{ 0, 7, false, false, ZO_SIM_E_INVALID }, { 99, 0, false, false, ZO_SIM_E_INVALID },
		{ 0, 0, true, false, ZO_SIM_E_INVALID },  { 0, 0, false, true, ZO_SIM_E_INVALID },
	};
	for (const Case &c : cases) {
		DescramblerAttr attr = { 0, c.type, 0 };
		u32 h = 77;
		EXPECT_EQ(ZO_DRV_DMX_CreateDescrambler(c.dmx, c.nullAttr ? nullptr : &attr,
		                                       c.nullHandle ? nullptr : &h, 0),
		          c.status)
		        << "dmx " << c.dmx << " type " << c.type;
		EXPECT_EQ(h, 77u);
	}
	// No refused call may leave a half-made descrambler behind.
	EXPECT_EQ(zo_sim_descr_live(), 0u);

	// After a reset the driver is no longer initialised, so even valid arguments get the
	// not-initialised status.
	zo_sim_reset();
	DescramblerAttr attr = { 0, 0, 0 };
	u32 h = 0;
	EXPECT_EQ(ZO_DRV_DMX_CreateDescrambler(0, &attr, &h, 0), ZO_SIM_E_NOT_INIT);
	u32 n = 0;
	EXPECT_EQ(ZO_DRV_DMX_GetFreeDescramblerKeyCount(0, &n), ZO_SIM_E_NOT_INIT);
}

TEST_F(DescrApi, KeysAreSixteenBytesPerParityAndKind)
{
	const u32 h = create_descrambler(ZO_SIM_DESCR_AES_CBC);
	// The four values run 01 to 10, 41 to 50, 81 to 90 and C1 to D0 in hex. They share no byte and
	// hold no zero, so a swapped slot or a short copy is noticed.
	Key16 k[4];
	for (u32 i = 0; i < 4; i++)
		for (u32 b = 0; b < 16; b++)
			k[i][b] = static_cast<uint8_t>(i * 0x40 + b + 1);
	// Setting only the even key and the odd IV first proves that the four set flags are
	// independent; index 0 is even, index 1 odd.
	ASSERT_EQ(ZO_DRV_DMX_SetDescramblerEvenKey(h, k[0].data()), 0);
	ASSERT_EQ(ZO_DRV_DMX_SetDescramblerOddIVKey(h, k[3].data()), 0);
	ZoSimDescrInfo di = {};
	ASSERT_EQ(zo_sim_descr_info(h, &di), 0);
	EXPECT_EQ(di.abKeySet[0], 1u);
	EXPECT_EQ(di.abKeySet[1], 0u);
	EXPECT_EQ(di.abIvSet[0], 0u);
	EXPECT_EQ(di.abIvSet[1], 1u);
	ASSERT_EQ(ZO_DRV_DMX_SetDescramblerOddKey(h, k[1].data()), 0);
	ASSERT_EQ(ZO_DRV_DMX_SetDescramblerEvenIVKey(h, k[2].data()), 0);
	ASSERT_EQ(zo_sim_descr_info(h, &di), 0);
	EXPECT_EQ(Bytes(di.au8Key[0], di.au8Key[0] + 16), Bytes(k[0].begin(), k[0].end()));
	EXPECT_EQ(Bytes(di.au8Key[1], di.au8Key[1] + 16), Bytes(k[1].begin(), k[1].end()));
	EXPECT_EQ(Bytes(di.au8Iv[0], di.au8Iv[0] + 16), Bytes(k[2].begin(), k[2].end()));
	EXPECT_EQ(Bytes(di.au8Iv[1], di.au8Iv[1] + 16), Bytes(k[3].begin(), k[3].end()));
	EXPECT_EQ(ZO_DRV_DMX_SetDescramblerEvenKey(h, nullptr), ZO_SIM_E_INVALID);
}

TEST_F(DescrApi, OneDescramblerPerChannelAndDestroyDetachesEverywhere)
{
	const u32 hA = open_channel(0, kPid), hB = open_channel(0, kPid + 1);
	const u32 k1 = create_descrambler(ZO_SIM_DESCR_CSA2), k2 = create_descrambler(0);
	// DMX_E_NO_KEY means that the channel exists but has no descrambler, and the output keeps its
	// old value. A handle with no channel behind it gives ZO_SIM_E_BAD_HANDLE instead, as checked
	// at the end.
	u32 got = 0xDEAD;
	EXPECT_EQ(ZO_DRV_DMX_GetDescramblerKeyHandle(hA, &got), DMX_E_NO_KEY);
	EXPECT_EQ(got, 0xDEADu);
	ASSERT_EQ(ZO_DRV_DMX_AttachDescrambler(k1, hA), 0);
	EXPECT_EQ(ZO_DRV_DMX_AttachDescrambler(k1, hA), 0) << "the same descrambler again";
	// A channel is not taken over: k1 must be detached before k2 can be attached.
	EXPECT_EQ(ZO_DRV_DMX_AttachDescrambler(k2, hA), ZO_SIM_E_BAD_STATE);
	ASSERT_EQ(ZO_DRV_DMX_AttachDescrambler(k1, hB), 0);
	ASSERT_EQ(ZO_DRV_DMX_GetDescramblerKeyHandle(hA, &got), 0);
	EXPECT_EQ(got, k1);
	ZoSimChannelInfo ci = {};
	ASSERT_EQ(zo_sim_channel_info(hB, &ci), 0);
	EXPECT_EQ(ci.hKey, k1);
	ZoSimDescrInfo di = {};
	ASSERT_EQ(zo_sim_descr_info(k1, &di), 0);
	// hA and hB make two; attaching k1 to hA a second time did not count again.
	EXPECT_EQ(di.u32Channels, 2u);

	EXPECT_EQ(ZO_DRV_DMX_DetachDescrambler(k2, hA), ZO_SIM_E_BAD_STATE) << "not k2's channel";
	ASSERT_EQ(ZO_DRV_DMX_DetachDescrambler(k1, hA), 0);
	EXPECT_EQ(ZO_DRV_DMX_GetDescramblerKeyHandle(hA, &got), DMX_E_NO_KEY);
	ASSERT_EQ(ZO_DRV_DMX_AttachDescrambler(k2, hA), 0);

	// Both are destroyed while still attached, k2 to hA and k1 to hB, so neither channel may keep
	// a handle to a dead descrambler.
	ASSERT_EQ(ZO_DRV_DMX_DestroyDescrambler(k2), 0);
	ASSERT_EQ(ZO_DRV_DMX_DestroyDescrambler(k1), 0);
	EXPECT_EQ(ZO_DRV_DMX_GetDescramblerKeyHandle(hA, &got), DMX_E_NO_KEY);
	EXPECT_EQ(ZO_DRV_DMX_GetDescramblerKeyHandle(hB, &got), DMX_E_NO_KEY);
	EXPECT_EQ(ZO_DRV_DMX_AttachDescrambler(k1, hA), ZO_SIM_E_BAD_HANDLE);
	EXPECT_EQ(ZO_DRV_DMX_GetDescramblerKeyHandle(0xA1000077, &got), ZO_SIM_E_BAD_HANDLE);
	EXPECT_EQ(ZO_DRV_DMX_GetDescramblerKeyHandle(hA, nullptr), ZO_SIM_E_INVALID);
	EXPECT_EQ(zo_sim_descr_live(), 0u);
}

// A destroyed channel takes its attachment with it; a channel whose PID changes is
// descrambled on its new PID and not on the old one.
TEST_F(DescrApi, AttachmentFollowsTheChannel)
{
	const u32 hKey = create_descrambler(ZO_SIM_DESCR_AES_ECB);
	set_key(hKey, ZO_SIM_PARITY_EVEN, kKey);
	const u32 h = open_channel(0, kPid);
	ASSERT_EQ(ZO_DRV_DMX_AttachDescrambler(hKey, h), 0);

	Bytes clearNew;
	const Bytes onNew =
	        scrambled_packets(kPid + 5, 3, ZO_SIM_DESCR_AES_ECB, 0, kKey, &clearNew);
	// The channel is closed around the PID change and opened again, and the descrambler is not
	// attached a second time: the attachment belongs to the channel handle, not to the PID.
	ASSERT_EQ(ZO_DRV_DMX_CloseChannel(h), 0);
	ASSERT_EQ(ZO_DRV_DMX_SetChannelPID(h, kPid + 5), 0);
	ASSERT_EQ(ZO_DRV_DMX_OpenChannel(h), 0);
	const u32 hOld = open_channel(0, kPid); // a plain channel on the old PID
	const Bytes onOld = scrambled_packets(kPid, 3, ZO_SIM_DESCR_AES_ECB, 0, kKey, nullptr);
	feed(onOld);
	feed(onNew);
	EXPECT_EQ(read_channel(h), clearNew);
	// An attachment that still followed the old PID would make these packets come out clear here.
	EXPECT_EQ(read_channel(hOld), onOld);

	ASSERT_EQ(ZO_DRV_DMX_DestroyChannel(h), 0);
	ZoSimDescrInfo di = {};
	ASSERT_EQ(zo_sim_descr_info(hKey, &di), 0);
	EXPECT_EQ(di.u32Channels, 0u);
	// Only the three packets on the new PID count, and the descrambler keeps its count after the
	// channel is gone.
	EXPECT_EQ(di.u32Descrambled, 3u);
	// Non-zero start values, so that a zero hKey must have been written by the call.
	ZoSimDescrChannel dc = { 1, 1, 1 };
	zo_sim_descr_channel(h, &dc);
	EXPECT_EQ(dc.hKey, 0u);

	// Channel handles have a fixed layout, so a new channel in the same place has the
	// same handle: it starts without a descrambler, and its packets stay scrambled.
	const u32 hAgain = open_channel(0, kPid + 5);
	ASSERT_EQ(hAgain, h);
	u32 got = 0;
	EXPECT_EQ(ZO_DRV_DMX_GetDescramblerKeyHandle(hAgain, &got), DMX_E_NO_KEY);
	feed(onNew);
	// hKey still lives and holds the right key, so only an inherited attachment could have cleared
	// these packets.
	EXPECT_EQ(read_channel(hAgain), onNew);
}

// A descrambler of demux 0 serves a channel of demux 1; demux 0, fed from the same port
// without an attached channel for that PID, still sees the packets scrambled, and counts
// them as left scrambled (in all and by its channel).
TEST_F(DescrApi, DescramblesOnTheAttachedChannelsDemuxOnly)
{
	// With both demuxes on the same port, one feed reaches each of them and the two results can be
	// compared.
	ASSERT_EQ(ZO_DRV_DMX_AttachPort(1, DMX_PORT_KIND_TUNER, kTuner), 0);
	const u32 hKey = create_descrambler(ZO_SIM_DESCR_DES_CBC, 0);
	set_key(hKey, ZO_SIM_PARITY_ODD, kKey);
	const u32 h1 = open_channel(1, kPid);
	const u32 h0 = open_channel(0, kPid);
	ASSERT_EQ(ZO_DRV_DMX_AttachDescrambler(hKey, h1), 0);
	Bytes clear;
	const Bytes ts = scrambled_packets(kPid, 4, ZO_SIM_DESCR_DES_CBC, 1, kKey, &clear);
	feed(ts);
	EXPECT_EQ(read_channel(h1), clear);
	EXPECT_EQ(read_channel(h0), ts);
	u64 done = 0, left = 0;
	zo_sim_descr_totals(&done, &left);
	EXPECT_EQ(done, 4u);
	EXPECT_EQ(left, 4u);
	// The same four packets count once per demux: descrambled on demux 1, left scrambled on demux
	// 0.
	ZoSimChannelInfo info = {};
	ASSERT_EQ(zo_sim_channel_info(h0, &info), 0);
	EXPECT_EQ(info.u32LeftScrambled, 4u);
	ASSERT_EQ(zo_sim_channel_info(h1, &info), 0);
	EXPECT_EQ(info.u32LeftScrambled, 0u);
	EXPECT_EQ(info.u32Descrambled, 4u);
}

// Packets the descrambler must not touch: clear ones, reserved bits 01, adaptation field
// only, and an adaptation field longer than the packet (left scrambled, counted).
TEST_F(DescrApi, OnlyScrambledPayloadIsTouched)
{
	const u32 hKey = create_descrambler(ZO_SIM_DESCR_AES_ECB);
	// Both parities get a key, so a packet that passes unchanged does so because of its header and
	// not for want of a key.
	set_key(hKey, ZO_SIM_PARITY_EVEN, kKey);
	set_key(hKey, ZO_SIM_PARITY_ODD, kKey);
	const u32 h = open_channel(0, kPid);
	ASSERT_EQ(ZO_DRV_DMX_AttachDescrambler(hKey, h), 0);

	uint8_t payload[184];
	for (size_t i = 0; i < sizeof(payload); i++)
		payload[i] = static_cast<uint8_t>(i);
	Bytes plain = zotest::make_packet(kPid, false, 0, payload, sizeof(payload));
	Bytes reserved = zotest::make_packet(kPid, false, 1, payload, sizeof(payload));
	// The top two bits of byte 3 are the scrambling control: the mask clears them and 0x40 sets
	// the reserved value 01. The other bits stay as they were.
	reserved[3] = static_cast<uint8_t>((reserved[3] & 0x3F) | 0x40);
	Bytes afOnly = zotest::make_pcr_packet(kPid, 2, 90000);
	afOnly[3] = static_cast<uint8_t>((afOnly[3] & 0x3F) | 0x80);
	Bytes badAf = zotest::make_packet(kPid, false, 3, payload, 100);
	badAf[3] = static_cast<uint8_t>((badAf[3] & 0x0F) | 0xB0); // even, AF + payload
	// Four header bytes, the length byte and 190 more make 195, past the packet's 188, so there is
	// no payload to find.
	badAf[4] = 190;
	// A short payload after an adaptation field: one whole AES block and a residue.
	Bytes shortPl = zotest::make_packet(kPid, false, 4, payload, 20);
	// The 20 payload bytes split into one block of 16, which is enciphered, and 4 that stay clear.
	const Bytes shortClear = shortPl;
	scramble_packet(shortPl.data(), ZO_SIM_DESCR_AES_ECB, 0, kKey);
	ASSERT_NE(shortPl, shortClear);

	Bytes ts;
	// This order fixes the indexes given to pkt below.
	for (const Bytes *p : { &plain, &reserved, &afOnly, &badAf, &shortPl })
		ts.insert(ts.end(), p->begin(), p->end());
	feed(ts);
	const Bytes out = read_channel(h);
	ASSERT_EQ(out.size(), 5 * 188u);
	auto pkt = [&](int i) { return Bytes(out.begin() + i * 188, out.begin() + (i + 1) * 188); };
	EXPECT_EQ(pkt(0), plain);
	EXPECT_EQ(pkt(1), reserved);
	Bytes afClear = afOnly;
	afClear[3] &= 0x3F;
	EXPECT_EQ(pkt(2), afClear) << "no payload: only the bits are cleared";
	EXPECT_EQ(pkt(3), badAf);
	EXPECT_EQ(pkt(4), shortClear);
	ZoSimDescrChannel dc = {};
	zo_sim_descr_channel(h, &dc);
	// The two are the packet with only an adaptation field, whose bits were cleared, and the short
	// one. The overlong adaptation field is the one left scrambled; the clear and the reserved
	// packet count as neither.
	EXPECT_EQ(dc.u32Descrambled, 2u);
	EXPECT_EQ(dc.u32LeftScrambled, 1u);
}

// The platform statistics events are kept in order for tests, and a reset forgets them.
TEST_F(DescrApi, StatisticsEventsAreRecordedInOrder)
{
	EXPECT_EQ(zo_sim_stat_event_count(), 0u);
	ASSERT_EQ(ZO_DRV_STAT_Event(8, 0), 0);
	ASSERT_EQ(ZO_DRV_STAT_Event(3, 0xABCD), 0);
	ASSERT_EQ(ZO_DRV_STAT_Event(8, 0), 0);
	ASSERT_EQ(zo_sim_stat_event_count(), 3u);
	// The first and last events are equal on purpose: repeats must be kept, not merged.
	const std::pair<u32, u32> want[] = { { 8, 0 }, { 3, 0xABCD }, { 8, 0 } };
	for (u32 i = 0; i < 3; i++) {
		u32 ev = 99, val = 99;
		ASSERT_EQ(zo_sim_stat_event(i, &ev, &val), 0);
		EXPECT_EQ(ev, want[i].first) << i;
		EXPECT_EQ(val, want[i].second) << i;
	}
	// Three events fill indexes 0 to 2, so 3 is the first one past the end.
	EXPECT_NE(zo_sim_stat_event(3, nullptr, nullptr), 0);
	zo_sim_reset();
	EXPECT_EQ(zo_sim_stat_event_count(), 0u);
}

} // namespace
