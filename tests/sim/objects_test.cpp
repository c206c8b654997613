// Driver objects: channel handle layout and look-up by PID, limits from the
// capability, refused attributes, filter attachment rules, PCR channels, stale
// handles, and what a new Init leaves.
#include "sim_fixture.h"

#include <cstring>

namespace simtest
{
namespace
{

class Objects : public SimTest
{
      protected:
	u32 create(u32 dmx, DmxChanAttr attr, s32 want = 0)
	{
		u32 h = 0;
		DmxBufDesc buf = {};
		EXPECT_EQ(ZO_DRV_DMX_CreateChannel(dmx, &attr, &h, &buf, 0), want);
		if (want == 0)
			channels_.push_back(h);
		return h;
	}
	static DmxChanAttr attr(u32 type = 0, u32 size = 0x4000)
	{
		return DmxChanAttr{ size, type, 3, 1, 0 };
	}
};

// Channel handles: 0xA1, a zero byte, the demux, the lowest free index. The own buffer
// is reported with the channel class's mapping kind and the size asked for.
TEST_F(Objects, ChannelHandlesAndFreeCounts)
{
	u32 free0 = 0;
	ASSERT_EQ(ZO_DRV_DMX_GetFreeChannelCount(2, &free0), 0);
	DmxChanAttr a = attr(0, 0x4000);
	u32 h = 0;
	DmxBufDesc buf = {};
	ASSERT_EQ(ZO_DRV_DMX_CreateChannel(2, &a, &h, &buf, 0), 0);
	channels_.push_back(h);
	EXPECT_EQ(h, 0xA1000200u);
	EXPECT_EQ(buf.u32Size, 0x4000u);
	EXPECT_NE(buf.u32DevAddr, 0u);
	EXPECT_EQ(buf.enMapKind, static_cast<u32>(DMX_MAP_MMZ));
	EXPECT_EQ(buf.pu8VirAddr, nullptr);
	const u32 h2 = create(2, attr());
	EXPECT_EQ(h2, 0xA1000201u);
	u32 n = 0;
	ASSERT_EQ(ZO_DRV_DMX_GetFreeChannelCount(2, &n), 0);
	EXPECT_EQ(n, free0 - 2);
	ASSERT_EQ(ZO_DRV_DMX_DestroyChannel(h), 0);
	EXPECT_EQ(create(2, attr()), 0xA1000200u) << "the lowest free index again";
	DmxChanAttr back = {};
	ASSERT_EQ(ZO_DRV_DMX_GetChannelAttr(h2, &back), 0);
	EXPECT_EQ(std::memcmp(&back, &a, sizeof(a)), 0);
	u32 pid = 0;
	ASSERT_EQ(ZO_DRV_DMX_GetChannelPID(h2, &pid), 0);
	EXPECT_EQ(pid, 0x1FFFu) << "no PID set yet";
}

// Look-up by PID: none is DMX_E_NO_CHANNEL (0 from the list form); channels with the
// PID set count whether open or not; the list holds at most 16, the result says all.
TEST_F(Objects, LookUpByPid)
{
	u32 h = 0;
	EXPECT_EQ(ZO_DRV_DMX_GetChannelHandle(0, 0x100, &h), DMX_E_NO_CHANNEL);
	u32 list[17] = {};
	EXPECT_EQ(ZO_DRV_DMX_GetChannelHandles(0, 0x100, list), 0);
	std::vector<u32> made;
	for (int i = 0; i < 17; i++) {
		made.push_back(create(0, attr()));
		ASSERT_EQ(ZO_DRV_DMX_SetChannelPID(made.back(), i == 0 ? 0x200 : 0x100), 0);
	}
	create(1, attr()); // another demux, PID not set
	ASSERT_EQ(ZO_DRV_DMX_GetChannelHandle(0, 0x100, &h), 0);
	EXPECT_EQ(h, made[1]);
	for (u32 &x : list)
		x = 0xDEADBEEF;
	EXPECT_EQ(ZO_DRV_DMX_GetChannelHandles(0, 0x100, list), 16);
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(list[i], made[static_cast<size_t>(i) + 1]);
	EXPECT_EQ(list[16], 0xDEADBEEFu) << "never more than 16 written";
	ASSERT_EQ(ZO_DRV_DMX_SetChannelPID(made[16], 0x101), 0);
	EXPECT_EQ(ZO_DRV_DMX_GetChannelHandles(0, 0x100, list), 15);
	EXPECT_EQ(ZO_DRV_DMX_GetChannelHandle(1, 0x100, &h), DMX_E_NO_CHANNEL);
	EXPECT_EQ(ZO_DRV_DMX_GetChannelHandles(0, 0x2000, list), 0);
}

// Attributes and arguments the driver refuses; nothing is made for them.
struct BadAttr {
	const char *name;
	DmxChanAttr attr;
	u32 dmx;
	u32 reserved;
};

class RefusedChannel : public Objects, public ::testing::WithParamInterface<BadAttr>
{
};

TEST_P(RefusedChannel, NothingIsMade)
{
	const BadAttr &b = GetParam();
	const u32 buffers = zo_sim_live_buffers();
	u32 h = 0x12345678;
	DmxBufDesc buf = {};
	EXPECT_EQ(ZO_DRV_DMX_CreateChannel(b.dmx, &b.attr, &h, &buf, b.reserved), ZO_SIM_E_INVALID);
	EXPECT_EQ(h, 0x12345678u);
	EXPECT_EQ(zo_sim_live_buffers(), buffers);
}

INSTANTIATE_TEST_SUITE_P(
        Cases, RefusedChannel,
        ::testing::Values(BadAttr{ "type6", { 0x4000, 6, 3, 1, 0 }, 0, 0 },
                          BadAttr{ "crc5", { 0x4000, 0, 5, 1, 0 }, 0, 0 },
                          BadAttr{ "output4", { 0x4000, 0, 3, 4, 0 }, 0, 0 },
                          BadAttr{ "size0", { 0, 0, 3, 1, 0 }, 0, 0 },
                          BadAttr{ "size187", { 187, 4, 3, 1, 0 }, 0, 0 },
                          BadAttr{ "size_over_64MiB", { (64u << 20) + 1, 0, 3, 1, 0 }, 0, 0 },
                          BadAttr{ "demux5", { 0x4000, 0, 3, 1, 0 }, 5, 0 },
                          BadAttr{ "reserved1", { 0x4000, 0, 3, 1, 0 }, 0, 1 }),
        [](const auto &i) { return std::string(i.param.name); });

// Limits of the capability: channels, filters and PCR channels per demux.
TEST_F(Objects, CapabilityLimits)
{
	init_in_setup_ = false;
	zo_sim_reset();
	DmxCapability cap;
	zo_sim_default_capability(&cap);
	cap.u32ChannelNum = 2;
	cap.u32FilterNum = 1;
	cap.u32PcrChnNum = 1;
	zo_sim_set_capability(&cap);
	init();
	create(0, attr());
	create(0, attr());
	create(0, attr(), ZO_SIM_E_NO_RESOURCE);
	DmxFilterAttr f = {};
	u32 hf = 0, hf2 = 0;
	ASSERT_EQ(ZO_DRV_DMX_CreateFilter(0, &f, &hf, 0), 0);
	filters_.push_back(hf);
	EXPECT_EQ(ZO_DRV_DMX_CreateFilter(0, &f, &hf2, 0), ZO_SIM_E_NO_RESOURCE);
	u32 n = 9;
	ASSERT_EQ(ZO_DRV_DMX_GetFreeFilterCount(0, &n), 0);
	EXPECT_EQ(n, 0u);
	u32 hp = 0, hp2 = 0;
	ASSERT_EQ(ZO_DRV_DMX_CreatePcrChannel(0, &hp, 0), 0);
	EXPECT_EQ(ZO_DRV_DMX_CreatePcrChannel(0, &hp2, 0), ZO_SIM_E_NO_RESOURCE);
	EXPECT_EQ(ZO_DRV_DMX_CreatePcrChannel(1, &hp2, 1), ZO_SIM_E_INVALID) << "reserved";
	EXPECT_EQ(ZO_DRV_DMX_DestroyPcrChannel(hp), 0);
	DmxCapability got;
	ASSERT_EQ(ZO_DRV_DMX_GetCapability(&got), 0);
	EXPECT_EQ(std::memcmp(&got, &cap, sizeof(cap)), 0);
}

// Filter attachment: one channel at a time, of the filter's own demux; detach only
// from that channel; the channel's destruction detaches; handles go stale and are
// never reused as they were.
TEST_F(Objects, FilterAttachment)
{
	const u32 c0 = create(0, attr());
	const u32 c0b = create(0, attr());
	const u32 c1 = create(1, attr());
	DmxFilterAttr f = {};
	f.u32FilterDepth = 17;
	u32 hf = 0;
	EXPECT_EQ(ZO_DRV_DMX_CreateFilter(0, &f, &hf, 0), ZO_SIM_E_INVALID);
	f.u32FilterDepth = 16;
	EXPECT_EQ(ZO_DRV_DMX_CreateFilter(0, &f, &hf, 7), ZO_SIM_E_INVALID);
	ASSERT_EQ(ZO_DRV_DMX_CreateFilter(0, &f, &hf, 0), 0);
	EXPECT_NE(hf, 0u);
	u32 hc = 0;
	EXPECT_EQ(ZO_DRV_DMX_GetFilterChannelHandle(hf, &hc), ZO_SIM_E_BAD_STATE);
	EXPECT_EQ(ZO_DRV_DMX_AttachFilter(hf, c1), ZO_SIM_E_INVALID) << "another demux";
	ASSERT_EQ(ZO_DRV_DMX_AttachFilter(hf, c0), 0);
	EXPECT_EQ(ZO_DRV_DMX_AttachFilter(hf, c0), 0) << "the same channel again";
	EXPECT_EQ(ZO_DRV_DMX_AttachFilter(hf, c0b), ZO_SIM_E_BAD_STATE);
	ASSERT_EQ(ZO_DRV_DMX_GetFilterChannelHandle(hf, &hc), 0);
	EXPECT_EQ(hc, c0);
	EXPECT_EQ(info(c0).u32FilterNum, 1u);
	EXPECT_EQ(info(c0).ahFilter[0], hf);
	EXPECT_EQ(ZO_DRV_DMX_DetachFilter(hf, c0b), ZO_SIM_E_BAD_STATE);
	ZoSimFilterInfo fi;
	ASSERT_EQ(zo_sim_filter_info(hf, &fi), 0);
	EXPECT_EQ(fi.hChannel, c0);
	EXPECT_EQ(fi.stAttr.u32FilterDepth, 16u);

	ASSERT_EQ(ZO_DRV_DMX_DestroyChannel(c0), 0);
	channels_.erase(channels_.begin());
	EXPECT_EQ(ZO_DRV_DMX_GetFilterChannelHandle(hf, &hc), ZO_SIM_E_BAD_STATE)
	        << "the channel's destruction detached it";
	ASSERT_EQ(ZO_DRV_DMX_DestroyFilter(hf), 0);
	EXPECT_EQ(ZO_DRV_DMX_DestroyFilter(hf), ZO_SIM_E_BAD_HANDLE);
	u32 again = 0;
	ASSERT_EQ(ZO_DRV_DMX_CreateFilter(0, &f, &again, 0), 0);
	filters_.push_back(again);
	EXPECT_NE(again, hf) << "the slot's new filter has a new handle";
	EXPECT_EQ(ZO_DRV_DMX_SetFilterAttr(hf, &f), ZO_SIM_E_BAD_HANDLE);
	EXPECT_EQ(ZO_DRV_DMX_AttachFilter(again, c0), ZO_SIM_E_BAD_HANDLE) << "destroyed channel";
}

// PCR synchronisation handles, stale PCR handles.
TEST_F(Objects, PcrChannelRules)
{
	u32 hp = 0;
	ASSERT_EQ(ZO_DRV_DMX_CreatePcrChannel(0, &hp, 0), 0);
	u32 pid = 0;
	ASSERT_EQ(ZO_DRV_DMX_PcrPidGet(hp, &pid), 0);
	EXPECT_EQ(pid, 0x1FFFu);
	EXPECT_EQ(ZO_DRV_DMX_PcrPidSet(hp, 0x2000), ZO_SIM_E_INVALID);
	EXPECT_EQ(ZO_DRV_DMX_PcrSyncDetach(hp), ZO_SIM_E_BAD_STATE);
	EXPECT_EQ(ZO_DRV_DMX_PcrSyncAttach(hp, 0), ZO_SIM_E_INVALID);
	ASSERT_EQ(ZO_DRV_DMX_PcrSyncAttach(hp, 0x77), 0);
	EXPECT_EQ(ZO_DRV_DMX_PcrSyncAttach(hp, 0x78), ZO_SIM_E_BAD_STATE);
	ZoSimPcrInfo pi;
	ASSERT_EQ(zo_sim_pcr_info(hp, &pi), 0);
	EXPECT_EQ(pi.hSync, 0x77u);
	ASSERT_EQ(ZO_DRV_DMX_PcrSyncDetach(hp), 0);
	u64 pcr = 1, scr = 1;
	ASSERT_EQ(ZO_DRV_DMX_PcrScrGet(hp, &pcr, &scr), 0);
	EXPECT_EQ(pcr, 0u) << "no PCR seen";
	EXPECT_EQ(ZO_DRV_DMX_PcrScrGet(hp, &pcr, nullptr), ZO_SIM_E_INVALID);
	ASSERT_EQ(ZO_DRV_DMX_DestroyPcrChannel(hp), 0);
	EXPECT_EQ(ZO_DRV_DMX_PcrScrGet(hp, &pcr, &scr), ZO_SIM_E_BAD_HANDLE);
	EXPECT_EQ(ZO_DRV_DMX_DestroyPcrChannel(hp), ZO_SIM_E_BAD_HANDLE);
}

// Attribute changes: the CRC mode may change; the size may not; the type may not while
// pieces are acquired, and changing it drops what the channel holds.
TEST_F(Objects, SetChannelAttr)
{
	ram_port();
	const u32 h = channel(0, 0x300, 0, 0x4000, 3);
	filter(h);
	u8 cc = 0;
	put(zotest::packetize_sections(0x300,
	                               { zotest::make_section(0x42, 1, Bytes(10, 1)),
	                                 zotest::make_section(0x42, 2, Bytes(10, 2)) },
	                               cc));
	DmxChanAttr a = {};
	ASSERT_EQ(ZO_DRV_DMX_GetChannelAttr(h, &a), 0);
	a.enCrcMode = 0;
	EXPECT_EQ(ZO_DRV_DMX_SetChannelAttr(h, &a), 0);
	EXPECT_EQ(info(h).u32PiecesPending, 2u) << "a CRC change keeps the data";
	DmxChanAttr bigger = a;
	bigger.u32BufSize *= 2;
	EXPECT_EQ(ZO_DRV_DMX_SetChannelAttr(h, &bigger), ZO_SIM_E_INVALID);
	DmxDataBuf d = {};
	u32 got = 0;
	ASSERT_EQ(ZO_DRV_DMX_AcquireBuf(h, 1, &got, &d, 0), 0);
	DmxChanAttr pes = a;
	pes.enChannelType = 1;
	EXPECT_EQ(ZO_DRV_DMX_SetChannelAttr(h, &pes), ZO_SIM_E_BAD_STATE);
	ASSERT_EQ(ZO_DRV_DMX_ReleaseBuf(h, 1, &d), 0);
	ASSERT_EQ(ZO_DRV_DMX_SetChannelAttr(h, &pes), 0);
	EXPECT_EQ(info(h).u32PiecesPending, 0u);
	EXPECT_EQ(info(h).stAttr.enChannelType, 1u);
}

// Before Init every call is refused; a new Init destroys every object of the run
// before it and frees their memory.
TEST_F(Objects, InitStartsAfresh)
{
	init_in_setup_ = false;
	zo_sim_reset();
	u32 h = 0, n = 0;
	DmxChanAttr a = attr();
	DmxBufDesc buf = {};
	EXPECT_EQ(ZO_DRV_DMX_CreateChannel(0, &a, &h, &buf, 0), ZO_SIM_E_NOT_INIT);
	EXPECT_EQ(ZO_DRV_DMX_GetFreeChannelCount(0, &n), ZO_SIM_E_NOT_INIT);
	EXPECT_EQ(ZO_DRV_DMX_OpenChannel(0xA1000000), ZO_SIM_E_NOT_INIT);
	EXPECT_EQ(ZO_DRV_DMX_GetDataHandle(&h, &n, 0), ZO_SIM_E_INVALID) << "room 0 first";
	n = 1;
	EXPECT_EQ(ZO_DRV_DMX_GetDataHandle(&h, &n, 0), ZO_SIM_E_NOT_INIT);
	u32 hp = 0;
	EXPECT_EQ(ZO_DRV_DMX_CreatePcrChannel(0, &hp, 0), ZO_SIM_E_NOT_INIT);

	init();
	const u32 hc = create(0, attr());
	u32 hf = 0;
	DmxFilterAttr f = {};
	ASSERT_EQ(ZO_DRV_DMX_CreateFilter(0, &f, &hf, 0), 0);
	ASSERT_EQ(ZO_DRV_DMX_CreatePcrChannel(0, &hp, 0), 0);
	ASSERT_EQ(ZO_DRV_DMX_Init(), 0);
	ZoSimLive live;
	zo_sim_live(&live);
	EXPECT_EQ(live.u32Channels, 0u);
	EXPECT_EQ(live.u32Filters, 0u);
	EXPECT_EQ(live.u32PcrChannels, 0u);
	EXPECT_EQ(ZO_DRV_DMX_GetChannelStatus(hc, &n), ZO_SIM_E_BAD_HANDLE);
	EXPECT_EQ(ZO_DRV_DMX_DestroyFilter(hf), ZO_SIM_E_BAD_HANDLE);
	EXPECT_EQ(ZO_DRV_DMX_DestroyPcrChannel(hp), ZO_SIM_E_BAD_HANDLE);
	channels_.clear();
	EXPECT_EQ(zo_sim_live_buffers(), 1u) << "the new pool only";
}

} // namespace
} // namespace simtest
