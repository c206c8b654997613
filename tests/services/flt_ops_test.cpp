// The life of one filter: create, change, read, start, stop; channel sharing by demux
// and PID; refusals and what each failure leaves in the table and in the driver.
#include "flt_harness.h"

#include <ostream>

#include <algorithm>
#include <cstdio>
#include <string>

#include "zo_record.h"

using namespace flt;

namespace
{

// The fixture adds one helper to ServiceTest, and the three parameterised failure suites below
// derive from it, so they share its setup and the helper.
class FilterOps : public ServiceTest
{
      protected:
	// Reads the filter back from the driver through the handle in the slot, so a test compares
	// what the driver holds and not what the table remembers. The slot must hold a live filter
	// handle, or the expectation inside fails.
	DmxFilterAttr driver_filter(s32 id)
	{
		DmxFilterAttr f;
		// The 0xEE fill makes a field that the driver call left unwritten differ from the zeros
		// and match bytes the tests expect.
		std::memset(&f, 0xEE, sizeof(f));
		EXPECT_EQ(ZO_UNF_DMX_GetFilterAttr(g_FltAttrArr[id].hFilter, &f), 0);
		return f;
	}
};

// This is a plain TEST, so the fixture's setup does not run before it. It needs a suite name of
// its own because GoogleTest does not allow TEST and TEST_F to be mixed in one suite.
TEST(FilterOpsClosed, EveryOperationRefusedBeforeInit)
{
	zo_klog_clear();
	FltAttr a = section_attr(0, 0x100);
	FltAttr out;
	EXPECT_EQ(ZO_FILTER_Creat(&a, 1), -1);
	EXPECT_EQ(ZO_FILTER_SetAttr(1, &a), -1);
	EXPECT_EQ(ZO_FILTER_GetAttr(1, &out), -1);
	EXPECT_EQ(ZO_FILTER_Start(1), -1);
	EXPECT_EQ(ZO_FILTER_Stop(1), -1);
	// Five lines, one for each refused call above. IsEnable comes after the count because it
	// answers 0 instead of returning an error.
	EXPECT_EQ(klog("filter is not exist!\n", kErr), 5u);
	EXPECT_EQ(ZO_FILTER_IsEnable(1), 0);
	// The refusal has to come before any driver call, so the simulator has counted nothing.
	EXPECT_EQ(zo_sim_total_calls(), 0u);
}

TEST_F(FilterOps, IdsOutsideTheTableAreRefused)
{
	FltAttr a = section_attr(0, 0x100);
	FltAttr out;
	// The pattern and its copy in before let the memcmp after the loop show that a refused GetAttr
	// writes nothing to the caller's structure.
	std::memset(&out, 0x5A, sizeof(out));
	const FltAttr before = out;
	// The table has slots 0 to 191, so -1 and 192 are its nearest neighbours on either side. The
	// two far values would expose a check that covers just one end or loses the sign.
	for (s32 id : { -1, 192, 1000, INT32_MIN }) {
		SCOPED_TRACE(id);
		zo_klog_clear();
		const std::string msg = "invalid fltid:" + std::to_string(id) + "!\n";
		EXPECT_EQ(ZO_FILTER_Creat(&a, id), -1);
		EXPECT_EQ(ZO_FILTER_SetAttr(id, &a), -1);
		EXPECT_EQ(ZO_FILTER_GetAttr(id, &out), -1);
		EXPECT_EQ(ZO_FILTER_Start(id), -1);
		EXPECT_EQ(ZO_FILTER_Stop(id), -1);
		EXPECT_EQ(klog(msg.c_str(), kErr), 5u);
		EXPECT_EQ(ZO_FILTER_IsEnable(id), 0);
	}
	EXPECT_EQ(std::memcmp(&out, &before, sizeof(out)), 0);
	EXPECT_EQ(live().u32Filters, 0u);
	EXPECT_EQ(live().u32Channels, 0u);
}

TEST_F(FilterOps, AttributeChecks)
{
	u8 buf[16];
	struct Case {
		const char *what;
		std::function<void(FltAttr &)> change;
		const char *msg; // nullptr: accepted
	};
	// Each row changes one valid attribute set and names the message expected for it. Depth 16 is
	// the largest accepted. The depth message prints in hexadecimal, so a depth of 17 appears in
	// it as 11.
	const Case cases[] = {
		{ "valid", [](FltAttr &) {}, nullptr },
		{ "copy mode without buffer",
		  [](FltAttr &a) {
		          // Copy mode needs both a buffer and a size. This row gives a size without a
		          // pointer and the next gives a pointer without setting a size; both must end in
		          // the same message.
		          a.u32DirectMode = 0;
		          a.u32UserBufSize = 16;
		  },
		  "error buffer\n" },
		{ "copy mode with empty buffer",
		  [&](FltAttr &a) {
		          a.u32DirectMode = 0;
		          a.pu8UserBuf = buf;
		  },
		  "error buffer\n" },
		{ "copy mode with buffer",
		  [&](FltAttr &a) {
		          a.u32DirectMode = 0;
		          a.pu8UserBuf = buf;
		          a.u32UserBufSize = sizeof(buf);
		  },
		  nullptr },
		{ "type 2", [](FltAttr &a) { a.u32FltType = 2; }, "error filter type:2!\n" },
		{ "crc flag 3", [](FltAttr &a) { a.u32CrcFlag = 3; }, "error u32CrcFlag flag:3\n" },
		{ "depth 16", [](FltAttr &a) { a.u32FilterDepth = 16; }, nullptr },
		{ "depth 17", [](FltAttr &a) { a.u32FilterDepth = 17; },
		  "error filter depth:11\n" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		zo_klog_clear();
		FltAttr a = section_attr(0, 0x100);
		c.change(a);
		EXPECT_EQ(CheckFltAttr(&a), c.msg ? -1 : 0);
		if (c.msg) {
			EXPECT_EQ(klog(c.msg, kErr), 1u);
			// Clearing here drops the line from the direct CheckFltAttr call, so that the count
			// and the indexes below refer to ZO_FILTER_Creat alone.
			zo_klog_clear();
			EXPECT_EQ(ZO_FILTER_Creat(&a, 3), -1);
			// Create logs two lines in a fixed order: first the reason from the attribute check,
			// then its own "invalid param!". The entries are read by index so that a swapped order
			// fails.
			EXPECT_EQ(zo_klog_count(), 2u);
			char text[128];
			EXPECT_EQ(zo_klog_get(0, text, sizeof(text)), kErr);
			EXPECT_STREQ(text, c.msg);
			EXPECT_EQ(zo_klog_get(1, text, sizeof(text)), kErr);
			EXPECT_STREQ(text, "invalid param!\n");
			EXPECT_EQ(g_FltAttrArr[3].bCreated, 0u);
		}
	}
	EXPECT_EQ(CheckFltAttr(nullptr), -1);
	EXPECT_EQ(live().u32Filters, 0u);
}

TEST_F(FilterOps, CreateMakesFilterAndClosedChannelAsAsked)
{
	struct Case {
		u32 type, crc_flag, crc_mode;
	};
	// The columns are filter type, CRC flag and the channel CRC mode expected from it. For section
	// filters flag 0 gives mode 0, flag 1 gives mode 1, but flag 2 gives mode 3, so the flag
	// cannot be handed to the driver as it is.
	const Case cases[] = { { 0, 0, 0 }, { 0, 1, 1 }, { 0, 2, 3 }, { 1, 0, 0 } };
	s32 id = 10;
	for (const Case &c : cases) {
		SCOPED_TRACE(id);
		// Adding the id gives PIDs 0x20A to 0x20D. With a PID each, no filter finds a channel to
		// share, which is why four channels are expected at the end.
		FltAttr a = section_attr(0, 0x200 + id, { 0x42, 0x12, 0x34 }, { 0x00, 0x0F, 0xFF },
		                         { 0, 1, 0 });
		a.u32FltType = c.type;
		a.u32CrcFlag = c.crc_flag;
		a.u32TimeoutMs = 500;
		ASSERT_EQ(ZO_FILTER_Creat(&a, id), 0);
		const FltSlot &s = g_FltAttrArr[id];
		EXPECT_EQ(s.bCreated, 1u);
		EXPECT_EQ(s.bStarted, 0u);
		EXPECT_EQ(std::memcmp(&s.stAttr, &a, sizeof(a)), 0);
		const ZoSimChannelInfo info = channel_info(s.hChannel);
		ASSERT_EQ(info.bExists, 1u);
		EXPECT_EQ(info.u32Pid, 0x200u + id);
		// Create leaves the channel closed; opening it is the work of ZO_FILTER_Start.
		EXPECT_EQ(info.bOpen, 0u);
		EXPECT_EQ(info.stAttr.u32BufSize, 0x80000u);
		EXPECT_EQ(info.stAttr.enChannelType, c.type);
		EXPECT_EQ(info.stAttr.enCrcMode, c.type == 0 ? c.crc_mode : 0u);
		EXPECT_EQ(info.stAttr.enOutputMode, 1u);
		EXPECT_EQ(info.u32FilterNum, 0u) << "created, not attached";
		const DmxFilterAttr f = driver_filter(id);
		EXPECT_EQ(f.u32FilterDepth, 3u);
		// The arrays are 16 bytes long with three set, so the comparisons also require positions 3
		// to 15 to be zero in the driver.
		const u8 match[16] = { 0x42, 0x12, 0x34 }, mask[16] = { 0x00, 0x0F, 0xFF },
		         neg[16] = { 0, 1, 0 };
		EXPECT_EQ(std::memcmp(f.au8Match, match, 16), 0);
		EXPECT_EQ(std::memcmp(f.au8Mask, mask, 16), 0);
		EXPECT_EQ(std::memcmp(f.au8Negate, neg, 16), 0);
		id++;
	}
	EXPECT_EQ(live().u32Channels, 4u);
	EXPECT_EQ(live().u32Filters, 4u);
}

TEST_F(FilterOps, DriverFilterGetsOnlyTheBytesInUse)
{
	FltAttr a = section_attr(0, 0x300, { 0x4E, 0x01 }, { 0x00, 0x00 });
	std::memset(a.au8Match + 2, 0x77, 14); // beyond the depth: not handed on
	std::memset(a.au8Mask + 2, 0x77, 14);
	std::memset(a.au8Negate + 2, 0x77, 14);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 0), 0);
	const DmxFilterAttr f = driver_filter(0);
	EXPECT_EQ(f.u32FilterDepth, 2u);
	// Depth 2 leaves positions 2 to 15 unused. Zero there means neither the caller's 0x77 nor the
	// helper's 0xEE fill came through.
	for (u32 k = 2; k < 16; k++) {
		EXPECT_EQ(f.au8Match[k], 0u);
		EXPECT_EQ(f.au8Mask[k], 0u);
		EXPECT_EQ(f.au8Negate[k], 0u);
	}
}

// A channel already on the PID is shared by a filter whose kind it carries: section
// filters share section and ECM/EMM channels, PES filters PES channels. Any other
// channel is left alone and the filter gets a new channel of its own kind.
TEST_F(FilterOps, ExistingChannelIsSharedByFiltersOfItsKind)
{
	struct Kind {
		const char *name;
		u32 flt_type;
		u32 chan_type; // type of a channel made for the filter
		// Types of an already present channel that the filter must join instead of getting a new
		// one.
		std::initializer_list<u32> shared_types;
	};
	const Kind kinds[] = { { "section filter", 0, 0, { 0, 5 } },
		               { "PES filter", 1, 1, { 1 } } };
	// The id runs on through both loops, from 64 to 75, so each of the twelve combinations has a
	// slot of its own and no create replaces an earlier filter.
	s32 id = 64;
	for (const Kind &k : kinds) {
		for (u32 type = 0; type <= 5; type++, id++) {
			SCOPED_TRACE(testing::Message() << k.name << " on channel type " << type);
			// Section rows use PIDs 0x400 to 0x405 and PES rows 0x410 to 0x415. A repeated PID
			// would let a filter find the channel of an earlier round and spoil the sharing
			// result.
			const u32 pid = 0x400 + 0x10 * k.flt_type + type;
			DmxChanAttr ca;
			ASSERT_EQ(ZO_UNF_DMX_GetChannelDefaultAttr(&ca), 0);
			ca.enChannelType = type;
			u32 h = 0;
			// The channel is made directly through the driver interface, on the same demux 1 as
			// the filter, so the table knows nothing of it and create has to find it by demux and
			// PID.
			ASSERT_EQ(ZO_UNF_DMX_CreateChannel(1, &ca, &h), 0);
			ASSERT_EQ(ZO_UNF_DMX_SetChannelPID(h, pid), 0);
			// Counted after the prepared channel exists, so the difference checked below is what
			// create itself added: 0 when shared, 1 when not.
			const u32 channels = live().u32Channels;

			FltAttr a = section_attr(1, pid);
			a.u32FltType = k.flt_type;
			ASSERT_EQ(ZO_FILTER_Creat(&a, id), 0);
			const bool shared = std::find(k.shared_types.begin(), k.shared_types.end(),
			                              type) != k.shared_types.end();
			// Compares two truth values, so it fails both when a fitting channel is passed over
			// and when an unfitting one is taken. A section filter must join type 5, for example,
			// but not type 1.
			EXPECT_EQ(g_FltAttrArr[id].hChannel == h, shared);
			EXPECT_EQ(live().u32Channels, channels + (shared ? 0 : 1));
			const ZoSimChannelInfo mine = channel_info(g_FltAttrArr[id].hChannel);
			EXPECT_EQ(mine.u32Pid, pid);
			if (shared) {
				// The shared channel keeps its own attributes.
				EXPECT_EQ(mine.stAttr.u32BufSize, ca.u32BufSize);
			} else {
				EXPECT_EQ(mine.stAttr.enChannelType, k.chan_type);
			}
		}
	}
}

// Section and PES filters on one PID of one demux, created in either order: each kind
// gets a channel that carries it, and filters of the same kind still share theirs,
// even when the channel of the other kind comes first in the driver's list. Stopping
// them all leaves nothing.
TEST_F(FilterOps, SectionAndPesFiltersOnOnePidGetChannelsOfTheirKind)
{
	// Both rounds use the same ids and the same PID, so the second round depends on the first
	// having torn everything down.
	for (bool pes_first : { true, false }) {
		SCOPED_TRACE(pes_first ? "PES filter first" : "section filter first");
		const FltAttr sec = section_attr(0, 0x420, { 0x42 });
		const FltAttr pes = pes_attr(0, 0x420);
		const FltAttr &first = pes_first ? pes : sec;
		const FltAttr &second = pes_first ? sec : pes;
		ASSERT_EQ(ZO_FILTER_Creat(&first, 1), 0);
		ASSERT_EQ(ZO_FILTER_Start(1), 0);
		ASSERT_EQ(ZO_FILTER_Creat(&second, 2), 0);
		ASSERT_EQ(ZO_FILTER_Start(2), 0);
		// Both channels are on the PID by now. Slots 3 and 4 want different kinds, so whichever
		// channel the driver names first, one of the two creates has to look past it.
		ASSERT_EQ(ZO_FILTER_Creat(&first, 3), 0);
		ASSERT_EQ(ZO_FILTER_Start(3), 0);
		ASSERT_EQ(ZO_FILTER_Creat(&second, 4), 0);
		ASSERT_EQ(ZO_FILTER_Start(4), 0);
		EXPECT_NE(slot_channel(1), slot_channel(2));
		EXPECT_EQ(slot_channel(3), slot_channel(1));
		EXPECT_EQ(slot_channel(4), slot_channel(2));
		EXPECT_EQ(live().u32Channels, 2u);
		for (s32 id : { 1, 2 }) {
			const ZoSimChannelInfo info = channel_info(slot_channel(id));
			// Comparing the two fields directly works because a section filter and its channel are
			// both type 0, and a PES filter and its channel both type 1.
			EXPECT_EQ(info.stAttr.enChannelType, g_FltAttrArr[id].stAttr.u32FltType);
			EXPECT_EQ(info.u32Pid, 0x420u);
			EXPECT_EQ(info.bOpen, 1u);
		}
		for (s32 id : { 1, 2, 3, 4 })
			ASSERT_EQ(ZO_FILTER_Stop(id), 0);
		EXPECT_EQ(live().u32Channels, 0u);
		EXPECT_EQ(live().u32Filters, 0u);
	}
}

// Looking past a channel of the other kind needs the driver's list of the PID's
// channels; when that list cannot be had, the create fails and leaves nothing.
TEST_F(FilterOps, CreateFailsWhenTheChannelsOfThePidCannotBeListed)
{
	const FltAttr pes = pes_attr(0, 0x430);
	ASSERT_EQ(ZO_FILTER_Creat(&pes, 1), 0);
	// The snapshot holds the PES filter and its channel; the failed create must leave both counts
	// as they are here.
	const ZoSimLive before = live();
	zo_klog_clear();
	// Makes the next call of the named driver function fail once. The failure is set on the ZO_DRV
	// name while the log names the ZO_UNF function, and the injected status is printed as
	// 801600ff.
	zo_sim_fail_next("ZO_DRV_DMX_GetChannelHandles", 1, ZO_SIM_E_INJECTED);
	const FltAttr sec = section_attr(0, 0x430);
	EXPECT_EQ(ZO_FILTER_Creat(&sec, 2), -1);
	EXPECT_EQ(klog("ZO_UNF_DMX_GetChannelHandles error:801600ff !\n", kErr), 1u);
	EXPECT_EQ(live().u32Channels, before.u32Channels);
	EXPECT_EQ(live().u32Filters, before.u32Filters);
	EXPECT_EQ(g_FltAttrArr[2].bCreated, 0u);
	// The same call again finds the way.
	ASSERT_EQ(ZO_FILTER_Creat(&sec, 2), 0);
	EXPECT_NE(slot_channel(2), slot_channel(1));
}

TEST_F(FilterOps, StartOpensStopTearsDown)
{
	FltAttr a = section_attr(0, 0x500);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 5), 0);
	// The handle is kept aside because the stop resets the slot's handles, and the channel has to
	// be looked up afterwards to show that it is gone.
	const u32 h = g_FltAttrArr[5].hChannel;
	EXPECT_EQ(ZO_FILTER_IsEnable(5), 0);
	ASSERT_EQ(ZO_FILTER_Start(5), 0);
	EXPECT_EQ(ZO_FILTER_IsEnable(5), 1);
	EXPECT_EQ(channel_info(h).bOpen, 1u);
	EXPECT_EQ(channel_info(h).u32FilterNum, 1u);

	// A second start logs an error line but returns 0, so a caller cannot tell it from a first
	// start by the result. A second stop behaves the same way below.
	EXPECT_EQ(ZO_FILTER_Start(5), 0);
	EXPECT_EQ(klog("filter already started!\n", kErr), 1u);

	ASSERT_EQ(ZO_FILTER_Stop(5), 0);
	EXPECT_EQ(ZO_FILTER_IsEnable(5), 0);
	EXPECT_EQ(channel_info(h).bExists, 0u);
	EXPECT_EQ(live().u32Filters, 0u);
	EXPECT_EQ(g_FltAttrArr[5].bCreated, 0u);
	EXPECT_EQ(g_FltAttrArr[5].hChannel, FLT_NO_HANDLE);
	EXPECT_EQ(g_FltAttrArr[5].hFilter, FLT_NO_HANDLE);

	EXPECT_EQ(ZO_FILTER_Stop(5), 0);
	EXPECT_EQ(klog("filter already stoped!\n", kErr), 1u);

	// Started again without a create: marked started, nothing to attach.
	zo_klog_clear();
	// After a stop the slot has no filter or channel, so this start fails, and it does so without
	// a log line.
	EXPECT_EQ(ZO_FILTER_Start(5), -1);
	EXPECT_EQ(zo_klog_count(), 0u);
	EXPECT_EQ(ZO_FILTER_IsEnable(5), 0) << "not created";
	// The failed start left its mark, so this stop does not end as "already stoped" with 0. It
	// goes on with a slot that holds nothing and returns -1.
	EXPECT_EQ(ZO_FILTER_Stop(5), -1);
}

TEST_F(FilterOps, FiltersOnOnePidShareOneChannel)
{
	// The three filters differ in their match bytes but agree in demux and PID, and that is enough
	// to share a channel.
	FltAttr a = section_attr(2, 0x600, { 0x02 });
	FltAttr b = section_attr(2, 0x600, { 0x42 });
	FltAttr c = section_attr(2, 0x600);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 130), 0);
	ASSERT_EQ(ZO_FILTER_Creat(&b, 131), 0);
	ASSERT_EQ(ZO_FILTER_Creat(&c, 132), 0); // created, never started
	const u32 h = g_FltAttrArr[130].hChannel;
	EXPECT_EQ(g_FltAttrArr[131].hChannel, h);
	EXPECT_EQ(g_FltAttrArr[132].hChannel, h);
	EXPECT_EQ(live().u32Channels, 1u);
	EXPECT_EQ(live().u32Filters, 3u);

	ASSERT_EQ(ZO_FILTER_Start(130), 0);
	ASSERT_EQ(ZO_FILTER_Start(131), 0);
	// Three slots name the channel but two are attached, because attaching happens at start and
	// slot 132 is never started.
	EXPECT_EQ(channel_info(h).u32FilterNum, 2u);

	ASSERT_EQ(ZO_FILTER_Stop(130), 0);
	EXPECT_EQ(channel_info(h).bExists, 1u);
	EXPECT_EQ(channel_info(h).bOpen, 1u);
	EXPECT_EQ(channel_info(h).u32FilterNum, 1u);

	// The created, unstarted slot 132 does not keep the channel.
	ASSERT_EQ(ZO_FILTER_Stop(131), 0);
	EXPECT_EQ(channel_info(h).bExists, 0u);
	EXPECT_EQ(live().u32Channels, 0u);
	EXPECT_EQ(live().u32Filters, 1u) << "only slot 132's unattached filter remains";
}

TEST_F(FilterOps, UsersOutsideTheDemuxRangeKeepTheChannel)
{
	// Slot 10 filters on demux 1 although its id lies in demux 0's range.
	FltAttr a = section_attr(1, 0x700);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 10), 0);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 70), 0);
	ASSERT_EQ(ZO_FILTER_Start(10), 0);
	ASSERT_EQ(ZO_FILTER_Start(70), 0);
	const u32 h = g_FltAttrArr[70].hChannel;
	ASSERT_EQ(g_FltAttrArr[10].hChannel, h);
	// The search for remaining users has to find slot 10 although it lies outside the demux's own
	// id range. Otherwise the channel would be closed under a running filter.
	ASSERT_EQ(ZO_FILTER_Stop(70), 0);
	EXPECT_EQ(channel_info(h).bOpen, 1u) << "slot 10 still uses it";
	ASSERT_EQ(ZO_FILTER_Stop(10), 0);
	EXPECT_EQ(channel_info(h).bExists, 0u);
}

TEST_F(FilterOps, CreateOverARunningFilterStopsItFirst)
{
	FltAttr a = section_attr(0, 0x710);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 7), 0);
	ASSERT_EQ(ZO_FILTER_Start(7), 0);
	const u32 old_channel = g_FltAttrArr[7].hChannel;

	FltAttr b = section_attr(0, 0x711);
	ASSERT_EQ(ZO_FILTER_Creat(&b, 7), 0);
	// The old channel is gone (its handle may serve the new one).
	EXPECT_EQ(channel_info(old_channel).u32Pid == 0x710u && channel_info(old_channel).bExists,
	          false);
	EXPECT_EQ(live().u32Filters, 1u);
	EXPECT_EQ(live().u32Channels, 1u);
	ASSERT_EQ(ZO_FILTER_Start(7), 0);
	EXPECT_EQ(channel_info(g_FltAttrArr[7].hChannel).u32Pid, 0x711u);
	ASSERT_EQ(ZO_FILTER_Stop(7), 0);
	EXPECT_EQ(live().u32Filters, 0u);
	EXPECT_EQ(live().u32Channels, 0u);
}

// Created twice without a start: the first driver filter does not stay behind.
TEST_F(FilterOps, CreateOverAnUnstartedFilterDropsItsDriverFilter)
{
	FltAttr a = section_attr(0, 0x710);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 7), 0);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 7), 0);
	EXPECT_EQ(live().u32Filters, 1u);
	EXPECT_EQ(live().u32Channels, 1u);
	// The start and stop show that the replaced slot still works, and that nothing of the first
	// create is left once it has stopped.
	ASSERT_EQ(ZO_FILTER_Start(7), 0);
	ASSERT_EQ(ZO_FILTER_Stop(7), 0);
	EXPECT_EQ(live().u32Filters, 0u);
	EXPECT_EQ(live().u32Channels, 0u);
}

// Created again on another PID before a start: the first filter's channel goes too.
TEST_F(FilterOps, CreateOverAnUnstartedFilterOnAnotherPidDropsItsChannel)
{
	FltAttr a = section_attr(0, 0x710);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 7), 0);
	FltAttr b = section_attr(0, 0x711);
	ASSERT_EQ(ZO_FILTER_Creat(&b, 7), 0);
	EXPECT_EQ(live().u32Filters, 1u);
	EXPECT_EQ(live().u32Channels, 1u);
	EXPECT_EQ(channel_info(g_FltAttrArr[7].hChannel).u32Pid, 0x711u);
	ASSERT_EQ(ZO_FILTER_Start(7), 0);
	ASSERT_EQ(ZO_FILTER_Stop(7), 0);
	EXPECT_EQ(live().u32Filters, 0u);
	EXPECT_EQ(live().u32Channels, 0u);
}

// An unstarted filter does not keep its shared channel alive; when it starts later it
// gets a channel on its own PID, never whatever channel took over the old handle.
TEST_F(FilterOps, UnstartedSharerGetsItsOwnChannelAfterTheSharedOneIsGone)
{
	FltAttr a = section_attr(0, 0x710);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 1), 0);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 2), 0);
	ASSERT_EQ(g_FltAttrArr[1].hChannel, g_FltAttrArr[2].hChannel);
	// Starting and stopping slot 1 destroys the shared channel while slot 2, created but not
	// started, was set up with that same handle.
	ASSERT_EQ(ZO_FILTER_Start(1), 0);
	ASSERT_EQ(ZO_FILTER_Stop(1), 0);
	EXPECT_EQ(live().u32Channels, 0u);

	FltAttr c = section_attr(0, 0x711);
	// A new channel on another PID may now be given the freed handle. Slot 3 is created and
	// started first so that slot 2 would attach to the wrong channel if it relied on its old
	// handle.
	ASSERT_EQ(ZO_FILTER_Creat(&c, 3), 0);
	ASSERT_EQ(ZO_FILTER_Start(3), 0);
	ASSERT_EQ(ZO_FILTER_Start(2), 0);
	EXPECT_NE(g_FltAttrArr[2].hChannel, g_FltAttrArr[3].hChannel);
	EXPECT_EQ(channel_info(g_FltAttrArr[2].hChannel).u32Pid, 0x710u);
	EXPECT_EQ(live().u32Channels, 2u);

	// Stopping slot 2 must take down the channel it got at its late start and leave slot 3's
	// channel open, so slot 3's handle is kept for the check.
	const u32 h_c = g_FltAttrArr[3].hChannel;
	ASSERT_EQ(ZO_FILTER_Stop(2), 0);
	EXPECT_TRUE(channel_info(h_c).bExists);
	EXPECT_TRUE(channel_info(h_c).bOpen);
	EXPECT_EQ(channel_info(h_c).u32Pid, 0x711u);
	ASSERT_EQ(ZO_FILTER_Stop(3), 0);
	EXPECT_EQ(live().u32Filters, 0u);
	EXPECT_EQ(live().u32Channels, 0u);
}

// A driver call that fails inside Create, what is logged, and what must be undone.
struct CreateFailure {
	const char *func;
	const char *msg_prefix;
	// When set, slot 1 first puts a channel on the PID, so the create under test meets a channel
	// to examine for sharing.
	bool pre_existing_channel;
};

// GoogleTest finds this overload through the argument's type and uses it to show the function name
// in its output; without it the structure would be printed as raw bytes.
void PrintTo(const CreateFailure &c, std::ostream *os)
{
	*os << c.func;
}

class CreateFailures : public FilterOps, public ::testing::WithParamInterface<CreateFailure>
{
};

TEST_P(CreateFailures, UndoWhatThisCallMade)
{
	const CreateFailure &c = GetParam();
	u32 h_existing = 0;
	if (c.pre_existing_channel) {
		FltAttr first = section_attr(0, 0x800);
		ASSERT_EQ(ZO_FILTER_Creat(&first, 1), 0);
		h_existing = g_FltAttrArr[1].hChannel;
	}
	const ZoSimLive before = live();
	// Cleared after the preparation, so that the message counts below cover the failing create
	// alone.
	zo_klog_clear();
	zo_sim_fail_next(c.func, 1, ZO_SIM_E_INJECTED);
	FltAttr a = section_attr(0, 0x800);
	EXPECT_EQ(ZO_FILTER_Creat(&a, 2), -1);
	EXPECT_EQ(zo_klog_find_sub(c.msg_prefix), 1u);
	EXPECT_EQ(zo_klog_find_sub("801600ff"), 1u);
	const ZoSimLive after = live();
	// Both counts must be back where they started: 1 and 1 when slot 1 prepared a channel, 0 and 0
	// otherwise. Whatever the call made before the failing step has to be released again.
	EXPECT_EQ(after.u32Filters, before.u32Filters);
	EXPECT_EQ(after.u32Channels, before.u32Channels);
	EXPECT_EQ(g_FltAttrArr[2].bCreated, 0u);
	// Compared with 0 because slot 2 was not used before in this test; a handle left here would
	// name something the undo has already destroyed.
	EXPECT_EQ(g_FltAttrArr[2].hChannel, 0u) << "nothing stored in the slot";
	if (c.pre_existing_channel) {
		EXPECT_EQ(channel_info(h_existing).bExists, 1u);
	}
}

// No name function is given, so the cases are numbered from 0. The GetChannelAttr row is the one
// that asks for a channel already on the PID.
INSTANTIATE_TEST_SUITE_P(
        FilterOps, CreateFailures,
        ::testing::Values(CreateFailure{ "ZO_DRV_DMX_CreateFilter",
                                         "ZO_UNF_DMX_CreateFilter error:", false },
                          CreateFailure{ "ZO_DRV_DMX_GetChannelHandle",
                                         "ZO_UNF_DMX_GetChannelHandle error:", false },
                          CreateFailure{ "ZO_DRV_DMX_CreateChannel",
                                         "ZO_UNF_DMX_CreateChannel error:", false },
                          CreateFailure{ "ZO_DRV_DMX_SetChannelPID",
                                         "ZO_UNF_DMX_SetChannelPID error:", false },
                          CreateFailure{ "ZO_DRV_DMX_GetChannelAttr",
                                         "ZO_UNF_DMX_GetChannelAttr error:", true }));

// A driver call that fails inside Start, and the message it leaves.
struct StartFailure {
	const char *func;
	const char *msg; // printf format: status, then hFilter and hChannel where used
	// Expected open state of the channel after the failed start. It is false in the three rows,
	// since each failure keeps the channel from being opened.
	bool open_after;
};

void PrintTo(const StartFailure &c, std::ostream *os)
{
	*os << c.func;
}

class StartFailures : public FilterOps, public ::testing::WithParamInterface<StartFailure>
{
};

TEST_P(StartFailures, ReportedAndSlotStaysStarted)
{
	const StartFailure &c = GetParam();
	FltAttr a = section_attr(0, 0x900);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 9), 0);
	const u32 hf = g_FltAttrArr[9].hFilter, hc = g_FltAttrArr[9].hChannel;
	char msg[160];
	// All three values are passed for every row. Formats that use just the status ignore the rest,
	// which C allows for surplus arguments.
	std::snprintf(msg, sizeof(msg), c.msg, 0x801600ffu, hf, hc);
	zo_sim_fail_next(c.func, 1, ZO_SIM_E_INJECTED);
	EXPECT_EQ(ZO_FILTER_Start(9), -1);
	EXPECT_EQ(klog(msg, kErr), 1u) << msg;
	EXPECT_EQ(g_FltAttrArr[9].bStarted, 1u) << "stays marked started";
	EXPECT_EQ(channel_info(hc).bOpen, c.open_after ? 1u : 0u);
	// Because the mark stays, a repeated start reports success through the "already started"
	// branch. The result 0 therefore does not mean that the channel is open.
	EXPECT_EQ(ZO_FILTER_Start(9), 0);
	EXPECT_EQ(klog("filter already started!\n", kErr), 1u);
}

INSTANTIATE_TEST_SUITE_P(
        FilterOps, StartFailures,
        ::testing::Values(
                StartFailure{ "ZO_DRV_DMX_AttachFilter",
                              "ZO_UNF_DMX_AttachFilter error:%x hFilter[0x%x] hChannel[0x%x]!\n",
                              false },
                StartFailure{ "ZO_DRV_DMX_GetChannelStatus",
                              "ZO_UNF_DMX_GetChannelStatus failed:%x !\n", false },
                StartFailure{ "ZO_DRV_DMX_OpenChannel", "ZO_UNF_DMX_OpenChannel failed:%x !\n",
                              false }),
        [](const ::testing::TestParamInfo<StartFailure> &i) {
	        // Skips the 11 characters of "ZO_DRV_DMX_", so the first case is named AttachFilter.
	        return std::string(i.param.func + 11);
        });

// A driver call that fails inside Stop of a started filter, its message, and the mixed
// state it leaves in the slot and the driver.
struct StopFailure {
	const char *func;
	const char *msg;    // printf format: status, then hFilter where used
	bool created_after; // bCreated still set
	u32 filters_after;  // driver filters left
	bool channel_open;  // the channel is still open afterwards
	bool handles_kept;  // the slot still names the filter and the channel
};

void PrintTo(const StopFailure &c, std::ostream *os)
{
	*os << c.func;
}

class StopFailures : public FilterOps, public ::testing::WithParamInterface<StopFailure>
{
};

TEST_P(StopFailures, ReportedAndLeaveTheirState)
{
	const StopFailure &c = GetParam();
	FltAttr a = section_attr(0, 0x910);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 9), 0);
	ASSERT_EQ(ZO_FILTER_Start(9), 0);
	// Taken before the stop, since some rows expect the slot to lose its handles and the channel
	// is still checked by its old one.
	const u32 hf = g_FltAttrArr[9].hFilter, hc = g_FltAttrArr[9].hChannel;
	char msg[160];
	std::snprintf(msg, sizeof(msg), c.msg, 0x801600ffu, hf);
	zo_sim_fail_next(c.func, 1, ZO_SIM_E_INJECTED);
	EXPECT_EQ(ZO_FILTER_Stop(9), -1);
	EXPECT_EQ(klog(msg, kErr), 1u) << msg;
	const FltSlot &s = g_FltAttrArr[9];
	// The started mark is cleared in every row, so IsEnable reports 0 below even in the
	// DestroyFilter row, where the slot stays created.
	EXPECT_EQ(s.bStarted, 0u);
	EXPECT_EQ(s.bCreated, c.created_after ? 1u : 0u);
	if (c.handles_kept) {
		EXPECT_EQ(s.hFilter, hf) << "keeps its handles";
		EXPECT_EQ(s.hChannel, hc);
		EXPECT_EQ(channel_info(hc).bExists, 1u);
	} else {
		// The filter went in spite of the failure: the slot holds nothing, and the
		// channel went with its last filter.
		EXPECT_EQ(s.hFilter, FLT_NO_HANDLE);
		EXPECT_EQ(s.hChannel, FLT_NO_HANDLE);
		EXPECT_EQ(channel_info(hc).bExists, 0u);
	}
	EXPECT_EQ(live().u32Filters, c.filters_after);
	// False has two causes here: after the failed detach the channel no longer exists, while after
	// the failed DestroyChannel it exists but is closed.
	EXPECT_EQ(channel_info(hc).bOpen, c.channel_open ? 1u : 0u);
	EXPECT_EQ(ZO_FILTER_IsEnable(9), 0);
}

// A failed DestroyFilter is the one row that leaves a driver filter and the created mark. In the
// three channel rows the filter is already gone, but the slot keeps its handles because the
// channel still exists.
INSTANTIATE_TEST_SUITE_P(
        FilterOps, StopFailures,
        ::testing::Values(
                StopFailure{ "ZO_DRV_DMX_DetachFilter",
                             "ZO_UNF_DMX_DetachFilter error:%x ! filter %d\n", false, 0, false,
                             false },
                StopFailure{ "ZO_DRV_DMX_DestroyFilter", "ZO_UNF_DMX_DestroyFilter error:%x !\n",
                             true, 1, true, true },
                StopFailure{ "ZO_DRV_DMX_GetChannelStatus",
                             "ZO_UNF_DMX_GetChannelStatus failed:%x !\n", false, 0, true, true },
                StopFailure{ "ZO_DRV_DMX_CloseChannel", "ZO_UNF_DMX_CloseChannel error:%x !\n",
                             false, 0, true, true },
                StopFailure{ "ZO_DRV_DMX_DestroyChannel", "ZO_UNF_DMX_DestroyChannel error:%x !\n",
                             false, 0, false, true }),
        [](const ::testing::TestParamInfo<StopFailure> &i) {
	        return std::string(i.param.func + 11);
        });

// A channel that a start never managed to open is left for the next filter on its PID
// rather than destroyed: it is closed, and a closed channel is not torn down by a stop.
TEST_F(FilterOps, UnopenedChannelIsKeptAndReused)
{
	FltAttr a = section_attr(0, 0x920);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 9), 0);
	const u32 hc = g_FltAttrArr[9].hChannel;
	zo_sim_fail_next("ZO_DRV_DMX_OpenChannel", 1, ZO_SIM_E_INJECTED);
	EXPECT_EQ(ZO_FILTER_Start(9), -1);
	EXPECT_EQ(ZO_FILTER_Stop(9), 0);
	EXPECT_EQ(channel_info(hc).bExists, 1u);
	EXPECT_EQ(live().u32Filters, 0u);
	// Slot 10 is used instead of 9 to show that the channel is found again by demux and PID and
	// not through the slot that made it.
	ASSERT_EQ(ZO_FILTER_Creat(&a, 10), 0);
	EXPECT_EQ(g_FltAttrArr[10].hChannel, hc);
	ASSERT_EQ(ZO_FILTER_Start(10), 0);
	ASSERT_EQ(ZO_FILTER_Stop(10), 0);
	EXPECT_EQ(live().u32Channels, 0u);
}

TEST_F(FilterOps, SetAttrChangesBytesAndCrcMode)
{
	FltAttr a = section_attr(0, 0xA00, { 0x02 });
	ASSERT_EQ(ZO_FILTER_Creat(&a, 20), 0);
	ASSERT_EQ(ZO_FILTER_Start(20), 0);
	const u32 h = g_FltAttrArr[20].hChannel;
	ASSERT_EQ(channel_info(h).stAttr.enCrcMode, 0u);

	FltAttr b = section_attr(0, 0xA00, { 0x42, 0x00 }, { 0x00, 0xF0 });
	// Flag 2 stands for channel mode 3, so the check below tells a converted value from a copied
	// one.
	b.u32CrcFlag = 2;
	b.u32TimeoutMs = 700;
	ASSERT_EQ(ZO_FILTER_SetAttr(20, &b), 0);
	EXPECT_EQ(std::memcmp(&g_FltAttrArr[20].stAttr, &b, sizeof(b)), 0);
	EXPECT_EQ(driver_filter(20).u32FilterDepth, 2u);
	EXPECT_EQ(driver_filter(20).au8Match[0], 0x42);
	EXPECT_EQ(driver_filter(20).au8Mask[1], 0xF0);
	EXPECT_EQ(channel_info(h).stAttr.enCrcMode, 3u);
	// Changing the CRC mode closes and reopens a running channel, so it has to be open again when
	// SetAttr returns.
	EXPECT_EQ(channel_info(h).bOpen, 1u);

	FltAttr out;
	ASSERT_EQ(ZO_FILTER_GetAttr(20, &out), 0);
	EXPECT_EQ(std::memcmp(&out, &b, sizeof(b)), 0);

	// A failing reopen is reported with the statuses combined.
	FltAttr c = b;
	c.u32CrcFlag = 1;
	zo_sim_fail_next("ZO_DRV_DMX_OpenChannel", 1, ZO_SIM_E_INJECTED);
	EXPECT_EQ(ZO_FILTER_SetAttr(20, &c), -1);
	// The open is the one step that fails here, so the combined value printed is the injected
	// status itself.
	EXPECT_EQ(klog("set crc mode error:801600ff !\n", kErr), 1u);
	EXPECT_EQ(g_FltAttrArr[20].stAttr.u32CrcFlag, 2u) << "slot keeps its attributes";
}

TEST_F(FilterOps, SetAttrOnPesChannelOnlyStoresTheFlag)
{
	FltAttr a = pes_attr(0, 0xA10);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 21), 0);
	ASSERT_EQ(ZO_FILTER_Start(21), 0);
	const u32 h = g_FltAttrArr[21].hChannel;
	// The close count before the change. If it is the same afterwards, the running PES channel was
	// not interrupted for a CRC mode it does not take.
	const u32 closes = zo_sim_call_count("ZO_DRV_DMX_CloseChannel");
	FltAttr b = a;
	b.u32CrcFlag = 2;
	ASSERT_EQ(ZO_FILTER_SetAttr(21, &b), 0);
	EXPECT_EQ(g_FltAttrArr[21].stAttr.u32CrcFlag, 2u);
	EXPECT_EQ(zo_sim_call_count("ZO_DRV_DMX_CloseChannel"), closes);
	// On a section channel flag 2 would give mode 3; here the channel stays at 0 while the slot
	// stores the new flag.
	EXPECT_EQ(channel_info(h).stAttr.enCrcMode, 0u);
}

TEST_F(FilterOps, SetAttrRefusals)
{
	FltAttr a = section_attr(0, 0xA20);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 22), 0);
	// Demux and PID are the same as in the slot, so the filter type is the reason for the refusal.
	FltAttr pes = pes_attr(0, 0xA20);
	EXPECT_EQ(ZO_FILTER_SetAttr(22, &pes), -1);
	EXPECT_EQ(klog("can not change the channel type!\n", kErr), 1u);

	FltAttr bad = a;
	bad.u32FilterDepth = 17;
	EXPECT_EQ(ZO_FILTER_SetAttr(22, &bad), -1);
	EXPECT_EQ(klog("invalid param!\n", kErr), 1u);

	// A start and stop empty the slot's handles. The attributes passed next are valid, so the
	// refusal comes from the missing handle and not from the attribute check.
	ASSERT_EQ(ZO_FILTER_Start(22), 0);
	ASSERT_EQ(ZO_FILTER_Stop(22), 0);
	EXPECT_EQ(ZO_FILTER_SetAttr(22, &a), -1);
	EXPECT_EQ(klog("filter handle error !\n", kErr), 1u);
}

TEST_F(FilterOps, GetAttrOfUnusedSlotAndNullPointer)
{
	FltAttr out;
	std::memset(&out, 0x33, sizeof(out));
	// Reading a slot that was never created succeeds and gives all zeros, so the result 0 does not
	// tell a caller that a filter exists.
	ASSERT_EQ(ZO_FILTER_GetAttr(150, &out), 0);
	const FltAttr zero{};
	EXPECT_EQ(std::memcmp(&out, &zero, sizeof(out)), 0);
	EXPECT_EQ(ZO_FILTER_GetAttr(150, nullptr), -1);
	EXPECT_EQ(klog("null pointer!\n", kErr), 1u);
}

TEST_F(FilterOps, RecordBackedSlotIsHandedBackToTheRecordService)
{
	// A record-backed slot as the record service makes it, under the filter lock.
	RecFifoInfo &info = writetsFifoInfo[1];
	// The final -1 is the filter id and means none is assigned. The notify call below sets it to
	// 80, and stopping the filter has to bring it back to -1.
	info.astPidRef[0] = RecPidRef{ 0xA1000105u, 0x44, 1, -1 };
	info.astGroup[0].s32PidCnt = 1;
	info.astGroup[0].astPidRec[0] = RecPidRec{ 0x44, 9, -1 };
	{
		// The guard holds the filter lock until the end of this block, so the notify and filter
		// calls that follow run after it has been released.
		guard(mutex)(&g_FltMutex);
		FltSlot &s = g_FltAttrArr[80];
		s.stAttr = section_attr(1, 0x44);
		// Created but without driver handles: this is the state that start and stop meet in a
		// record-backed slot.
		s.hChannel = FLT_NO_HANDLE;
		s.hFilter = FLT_NO_HANDLE;
		s.bCreated = 1;
	}
	record_notify(1, 0x44, 80, 1);
	EXPECT_EQ(info.astPidRef[0].s32Filterid, 80);
	const u32 calls = filter_op_calls();
	// Start returns -1 because there is nothing to attach, yet the slot is marked started. As it
	// is also created, IsEnable answers 1, unlike the emptied slot in StartOpensStopTearsDown.
	EXPECT_EQ(ZO_FILTER_Start(80), -1);
	EXPECT_EQ(ZO_FILTER_IsEnable(80), 1);
	zo_klog_clear();
	// The stop returns -1 as well, although it clears the slot and both record entries, so its
	// result must not be read as "nothing was done".
	EXPECT_EQ(ZO_FILTER_Stop(80), -1);
	EXPECT_EQ(ZO_FILTER_IsEnable(80), 0);
	EXPECT_EQ(g_FltAttrArr[80].bCreated, 0u);
	EXPECT_EQ(info.astPidRef[0].s32Filterid, -1);
	EXPECT_EQ(info.astGroup[0].astPidRec[0].s32Filterid, -1);
	// The line prints the PID 0x44 in hexadecimal and the filter id 80 in decimal, and it is
	// logged at the default level, not as an error.
	EXPECT_EQ(klog("!!!!!!!!!!disable the pid 44 with 80 !!!!!!!!!!!!!\n", ZO_KLOG_DEFAULT),
	          1u);
	EXPECT_EQ(filter_op_calls(), calls) << "no driver call for a record-backed slot";
}

} // namespace
