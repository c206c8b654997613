// The frame of the demux API: the init guard, Init and DeInit with their unwinding, the
// tables sized from one capability query, handle range tests, the locks, mapping kinds.
#include "api_test.h"

#include <linux/delay.h>

using namespace apitest;

namespace
{

// A channel handle is this base plus the demux number times 0x100 plus the channel index, so demux
// 1, index 2 is 0xA1000102. The upper bits are a tag: the same low part under 0xA2000000 is
// refused.
constexpr u32 kChanBase = 0xA1000000u;
// Record handles have the same layout under their own tag: 0x0A030101 is demux 1, index 1, while
// 0x0A040101 fails the tag test.
constexpr u32 kRecBase = 0x0A030000u;
// TS buffer handles carry no demux number, just the buffer index added to the base; RAM port 130
// is the third RAM port and so gets 0x000A0402.
constexpr u32 kTsBase = 0x000A0400u;

// Turns one call into a table row. The text of the call becomes the case name, and the call is
// wrapped in a lambda, so that it runs when the row is run and not while the table is built. The
// cast gives all rows one result type.
#define CLOSED(call)                                                                               \
	StatusCase                                                                                 \
	{                                                                                          \
#call, [] { return static_cast<s32>(call); }, DMX_E_NOT_OPEN                       \
	}

// Every entry point but Init and DeInit, with null pointers where they take any: the guard
// comes first, so each answers DMX_E_NOT_OPEN.
std::vector<StatusCase> closed_cases()
{
	// The lambdas of CLOSED capture nothing. They may still read these three because each is a
	// const integer initialised from a constant; with a plain variable in their place the rows
	// would not compile.
	const u32 hc = kChanBase;
	const u32 hr = kRecBase;
	const u32 ht = kTsBase;
	return {
		CLOSED(ZO_MPI_DMX_GetCapability(nullptr)),
		CLOSED(ZO_UNF_DMX_GetCapability(nullptr)),
		CLOSED(ZO_MPI_DMX_GetTSPortAttr(kRamPort, nullptr)),
		CLOSED(ZO_UNF_DMX_GetTSPortAttr(kRamPort, nullptr)),
		CLOSED(ZO_MPI_DMX_SetTSPortAttr(kRamPort, nullptr)),
		CLOSED(ZO_UNF_DMX_SetTSPortAttr(kRamPort, nullptr)),
		CLOSED(ZO_MPI_DMX_AttachTSPort(0, kRamPort)),
		CLOSED(ZO_UNF_DMX_AttachTSPort(0, kRamPort)),
		CLOSED(ZO_MPI_DMX_DetachTSPort(0)),
		CLOSED(ZO_UNF_DMX_DetachTSPort(0)),
		CLOSED(ZO_MPI_DMX_GetTSPortId(0, nullptr)),
		CLOSED(ZO_UNF_DMX_GetTSPortId(0, nullptr)),
		CLOSED(ZO_MPI_DMX_GetTSPortPacketNum(kRamPort, nullptr)),
		CLOSED(ZO_UNF_DMX_GetTSPortPacketNum(kRamPort, nullptr)),
		CLOSED(ZO_MPI_DMX_GetPortMode(0, nullptr)),
		CLOSED(ZO_MPI_DMX_GetTSBufferDefaultAttr(nullptr)),
		CLOSED(ZO_UNF_DMX_GetTSBufferDefaultAttr(nullptr)),
		CLOSED(ZO_MPI_DMX_CreateTSBuffer(kRamPort, nullptr, nullptr)),
		CLOSED(ZO_UNF_DMX_CreateTSBuffer(kRamPort, 0x10000, nullptr)),
		CLOSED(ZO_UNF_DMX_CreateTSBufferExt(kRamPort, nullptr, nullptr)),
		CLOSED(ZO_MPI_DMX_DestroyTSBuffer(ht)),
		CLOSED(ZO_UNF_DMX_DestroyTSBuffer(ht)),
		CLOSED(ZO_MPI_DMX_GetTSBuffer(ht, 188, nullptr, nullptr, 0)),
		CLOSED(ZO_UNF_DMX_GetTSBuffer(ht, 188, nullptr, 0)),
		CLOSED(ZO_UNF_DMX_GetTSBufferEx(ht, 188, nullptr, nullptr, 0)),
		CLOSED(ZO_MPI_DMX_PutTSBuffer(ht, 188, 0)),
		CLOSED(ZO_UNF_DMX_PutTSBuffer(ht, 188)),
		CLOSED(ZO_UNF_DMX_PutTSBufferEx(ht, 188, 0)),
		CLOSED(ZO_MPI_DMX_ResetTSBuffer(ht)),
		CLOSED(ZO_UNF_DMX_ResetTSBuffer(ht)),
		CLOSED(ZO_MPI_DMX_GetTSBufferStatus(ht, nullptr)),
		CLOSED(ZO_UNF_DMX_GetTSBufferStatus(ht, nullptr)),
		CLOSED(ZO_MPI_DMX_GetTSBufferPortId(ht, nullptr)),
		CLOSED(ZO_UNF_DMX_GetTSBufferPortId(ht, nullptr)),
		CLOSED(ZO_MPI_DMX_GetTSBufferHandle(kRamPort, nullptr)),
		CLOSED(ZO_UNF_DMX_GetTSBufferHandle(kRamPort, nullptr)),
		CLOSED(ZO_MPI_DMX_GetChannelDefaultAttr(nullptr)),
		CLOSED(ZO_UNF_DMX_GetChannelDefaultAttr(nullptr)),
		CLOSED(ZO_MPI_DMX_CreateChannel(0, nullptr, nullptr)),
		CLOSED(ZO_UNF_DMX_CreateChannel(0, nullptr, nullptr)),
		CLOSED(ZO_MPI_DMX_DestroyChannel(hc)),
		CLOSED(ZO_UNF_DMX_DestroyChannel(hc)),
		CLOSED(ZO_MPI_DMX_GetChannelAttr(hc, nullptr)),
		CLOSED(ZO_UNF_DMX_GetChannelAttr(hc, nullptr)),
		CLOSED(ZO_MPI_DMX_SetChannelAttr(hc, nullptr)),
		CLOSED(ZO_UNF_DMX_SetChannelAttr(hc, nullptr)),
		CLOSED(ZO_MPI_DMX_SetChannelPID(hc, 0x100)),
		CLOSED(ZO_UNF_DMX_SetChannelPID(hc, 0x100)),
		CLOSED(ZO_MPI_DMX_GetChannelPID(hc, nullptr)),
		CLOSED(ZO_UNF_DMX_GetChannelPID(hc, nullptr)),
		CLOSED(ZO_MPI_DMX_OpenChannel(hc)),
		CLOSED(ZO_UNF_DMX_OpenChannel(hc)),
		CLOSED(ZO_MPI_DMX_CloseChannel(hc)),
		CLOSED(ZO_UNF_DMX_CloseChannel(hc)),
		CLOSED(ZO_MPI_DMX_GetChannelStatus(hc, nullptr)),
		CLOSED(ZO_UNF_DMX_GetChannelStatus(hc, nullptr)),
		CLOSED(ZO_MPI_DMX_GetChannelHandle(0, 0x100, nullptr)),
		CLOSED(ZO_UNF_DMX_GetChannelHandle(0, 0x100, nullptr)),
		CLOSED(ZO_MPI_DMX_GetChannelHandles(0, 0x100, nullptr)),
		CLOSED(ZO_UNF_DMX_GetChannelHandles(0, 0x100, nullptr)),
		CLOSED(ZO_MPI_DMX_GetFreeChannelCount(0, nullptr)),
		CLOSED(ZO_UNF_DMX_GetFreeChannelCount(0, nullptr)),
		CLOSED(ZO_MPI_DMX_GetScrambledFlag(hc, nullptr)),
		CLOSED(ZO_UNF_DMX_GetScrambledFlag(hc, nullptr)),
		CLOSED(ZO_MPI_DMX_SetChannelEosFlag(hc, 1)),
		CLOSED(ZO_MPI_DMX_GetChannelTsCount(hc, nullptr)),
		CLOSED(ZO_UNF_DMX_GetChannelTsCount(hc, nullptr)),
		CLOSED(ZO_MPI_DMX_CreateFilter(0, nullptr, nullptr)),
		CLOSED(ZO_UNF_DMX_CreateFilter(0, nullptr, nullptr)),
		CLOSED(ZO_MPI_DMX_DestroyFilter(1)),
		CLOSED(ZO_UNF_DMX_DestroyFilter(1)),
		CLOSED(ZO_MPI_DMX_DeleteAllFilter(hc)),
		CLOSED(ZO_UNF_DMX_DeleteAllFilter(hc)),
		CLOSED(ZO_MPI_DMX_SetFilterAttr(1, nullptr)),
		CLOSED(ZO_UNF_DMX_SetFilterAttr(1, nullptr)),
		CLOSED(ZO_MPI_DMX_GetFilterAttr(1, nullptr)),
		CLOSED(ZO_UNF_DMX_GetFilterAttr(1, nullptr)),
		CLOSED(ZO_MPI_DMX_AttachFilter(1, hc)),
		CLOSED(ZO_UNF_DMX_AttachFilter(1, hc)),
		CLOSED(ZO_MPI_DMX_DetachFilter(1, hc)),
		CLOSED(ZO_UNF_DMX_DetachFilter(1, hc)),
		CLOSED(ZO_MPI_DMX_GetFilterChannelHandle(1, nullptr)),
		CLOSED(ZO_UNF_DMX_GetFilterChannelHandle(1, nullptr)),
		CLOSED(ZO_MPI_DMX_GetFreeFilterCount(0, nullptr)),
		CLOSED(ZO_UNF_DMX_GetFreeFilterCount(0, nullptr)),
		CLOSED(ZO_MPI_DMX_GetDataHandle(nullptr, nullptr, 0)),
		CLOSED(ZO_UNF_DMX_GetDataHandle(nullptr, nullptr, 0)),
		CLOSED(ZO_MPI_DMX_SelectDataHandle(nullptr, 0, nullptr, nullptr, 0)),
		CLOSED(ZO_UNF_DMX_SelectDataHandle(nullptr, 0, nullptr, nullptr, 0)),
		CLOSED(ZO_MPI_DMX_AcquireBuf(hc, 1, nullptr, nullptr, 0)),
		CLOSED(ZO_UNF_DMX_AcquireBuf(hc, 1, nullptr, nullptr, 0)),
		CLOSED(ZO_MPI_DMX_ReleaseBuf(hc, 1, nullptr)),
		CLOSED(ZO_UNF_DMX_ReleaseBuf(hc, 1, nullptr)),
		CLOSED(ZO_MPI_DMX_GetPESBufferStatus(hc, nullptr)),
		CLOSED(ZO_MPI_DMX_AcquireEs(hc, nullptr, nullptr)),
		CLOSED(ZO_UNF_DMX_AcquireEs(hc, nullptr)),
		CLOSED(ZO_MPI_DMX_ReleaseEs(hc, nullptr)),
		CLOSED(ZO_UNF_DMX_ReleaseEs(hc, nullptr)),
		CLOSED(ZO_MPI_DMX_RegisterCallback(hc, nullptr)),
		CLOSED(ZO_UNF_DMX_RegisterCallback(hc, nullptr)),
		CLOSED(ZO_MPI_DMX_UnRegisterCallback(hc)),
		CLOSED(ZO_UNF_DMX_UnRegisterCallback(hc)),
		CLOSED(ZO_MPI_DMX_GetCallback(hc, nullptr)),
		CLOSED(ZO_MPI_DMX_CreateRecChn(nullptr, nullptr)),
		CLOSED(ZO_UNF_DMX_CreateRecChn(nullptr, nullptr)),
		CLOSED(ZO_MPI_DMX_DestroyRecChn(hr)),
		CLOSED(ZO_UNF_DMX_DestroyRecChn(hr)),
		CLOSED(ZO_MPI_DMX_AddRecPid(hr, 0x100, nullptr)),
		CLOSED(ZO_UNF_DMX_AddRecPid(hr, 0x100, nullptr)),
		CLOSED(ZO_MPI_DMX_DelRecPid(hr, 1)),
		CLOSED(ZO_UNF_DMX_DelRecPid(hr, 1)),
		CLOSED(ZO_MPI_DMX_DelAllRecPid(hr)),
		CLOSED(ZO_UNF_DMX_DelAllRecPid(hr)),
		CLOSED(ZO_MPI_DMX_AddExcludeRecPid(hr, 0x100)),
		CLOSED(ZO_UNF_DMX_AddExcludeRecPid(hr, 0x100)),
		CLOSED(ZO_MPI_DMX_DelExcludeRecPid(hr, 0x100)),
		CLOSED(ZO_UNF_DMX_DelExcludeRecPid(hr, 0x100)),
		CLOSED(ZO_MPI_DMX_DelAllExcludeRecPid(hr)),
		CLOSED(ZO_UNF_DMX_DelAllExcludeRecPid(hr)),
		CLOSED(ZO_MPI_DMX_StartRecChn(hr)),
		CLOSED(ZO_UNF_DMX_StartRecChn(hr)),
		CLOSED(ZO_MPI_DMX_StopRecChn(hr)),
		CLOSED(ZO_UNF_DMX_StopRecChn(hr)),
		CLOSED(ZO_MPI_DMX_AcquireRecData(hr, nullptr, 0)),
		CLOSED(ZO_MPI_DMX_ReleaseRecData(hr, nullptr)),
		CLOSED(ZO_MPI_DMX_GetRecBufferStatus(hr, nullptr)),
		CLOSED(ZO_UNF_DMX_GetRecBufferStatus(hr, nullptr)),
		CLOSED(ZO_MPI_DMX_CreatePcrChannel(0, nullptr)),
		CLOSED(ZO_MPI_DMX_DestroyPcrChannel(1)),
		CLOSED(ZO_MPI_DMX_PcrPidSet(1, 0x100)),
		CLOSED(ZO_MPI_DMX_PcrPidGet(1, nullptr)),
		CLOSED(ZO_MPI_DMX_PcrScrGet(1, nullptr, nullptr)),
		CLOSED(ZO_MPI_DMX_PcrSyncAttach(1, 1)),
		CLOSED(ZO_MPI_DMX_PcrSyncDetach(1)),
		CLOSED(DmxGetPesBytes(hc, nullptr)),
	};
}

// Compares the simulated driver's total call count before and after the rows, since the status
// alone would not show a guard that answers after it has already asked the driver. It holds only
// while the API is closed: before the first Init, after a DeInit or after a failed Init.
void expect_closed_everywhere()
{
	const u32 calls = zo_sim_total_calls();
	run_cases(closed_cases());
	EXPECT_EQ(zo_sim_total_calls(), calls) << "a closed API reached the driver";
}

} // namespace

TEST_F(ApiTest, ClosedApiAnswersNotOpenEverywhereWithoutDriverCalls)
{
	expect_closed_everywhere();

	// The unified forms that differ: the record-data pair tests its pointer first, and
	// channel creation with a PID is not served at all.
	const u32 calls = zo_sim_total_calls();
	DmxRecData d = {};
	DmxChanAttr a = {};
	u32 h = 0;
	// The first two rows expect DMX_E_NULL_PTR although the API is closed, which fixes the order
	// of the two tests. The last row passes no null pointer, so its DMX_E_UNSUPPORTED cannot stem
	// from a pointer test.
	run_cases({
	        { "UNF AcquireRecData null",
	          [] { return ZO_UNF_DMX_AcquireRecData(kRecBase, nullptr, 0); }, DMX_E_NULL_PTR },
	        { "UNF ReleaseRecData null",
	          [] { return ZO_UNF_DMX_ReleaseRecData(kRecBase, nullptr); }, DMX_E_NULL_PTR },
	        { "UNF AcquireRecData", [&] { return ZO_UNF_DMX_AcquireRecData(kRecBase, &d, 0); },
	          DMX_E_NOT_OPEN },
	        { "UNF ReleaseRecData", [&] { return ZO_UNF_DMX_ReleaseRecData(kRecBase, &d); },
	          DMX_E_NOT_OPEN },
	        { "CreateChannelWithPID closed",
	          [&] { return ZO_UNF_DMX_CreateChannelWithPID(0, 0x100, &a, &h); },
	          DMX_E_UNSUPPORTED },
	});
	EXPECT_EQ(zo_sim_total_calls(), calls);
	EXPECT_EQ(h, 0u);
}

TEST_F(ApiTest, InitOpensAndDeInitClosesAgain)
{
	// A single round would miss state that DeInit leaves behind and the next Init trips over, such
	// as a table that is not freed or a flag that stays set.
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE(round);
		ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
		DmxCapability cap = {};
		DmxCapability want = {};
		zo_sim_default_capability(&want);
		ASSERT_EQ(ZO_UNF_DMX_GetCapability(&cap), 0);
		EXPECT_EQ(std::memcmp(&cap, &want, sizeof(cap)), 0);
		EXPECT_EQ(ZO_UNF_DMX_DeInit(), 0);
		EXPECT_TRUE(api_closed());
		EXPECT_EQ(zo_kmem_live(), kmem_at_start_);
	}
	expect_closed_everywhere();
}

TEST_F(ApiTest, SecondInitWhileOpenChangesNothing)
{
	ASSERT_EQ(ZO_MPI_DMX_Init(), 0);
	// Taken after the first Init, so the tables and the pool mapping are already counted; a second
	// Init that built them again would raise these numbers. Both names of Init are tried, since
	// they must share one open state.
	const size_t kmem = zo_kmem_live();
	const u32 calls = zo_sim_total_calls();
	const u32 maps = zo_sim_live_mappings();
	EXPECT_EQ(ZO_MPI_DMX_Init(), 0);
	EXPECT_EQ(ZO_UNF_DMX_Init(), 0);
	EXPECT_EQ(zo_sim_total_calls(), calls);
	EXPECT_EQ(zo_kmem_live(), kmem);
	EXPECT_EQ(zo_sim_live_mappings(), maps);
}

TEST_F(ApiTest, DeInitWhileClosedReturnsZeroAndCallsNothing)
{
	const u32 calls = zo_sim_total_calls();
	EXPECT_EQ(ZO_MPI_DMX_DeInit(), 0);
	EXPECT_EQ(ZO_UNF_DMX_DeInit(), 0);
	EXPECT_EQ(zo_sim_total_calls(), calls);
	ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
	ASSERT_EQ(ZO_UNF_DMX_DeInit(), 0);
	const u32 calls2 = zo_sim_total_calls();
	EXPECT_EQ(ZO_UNF_DMX_DeInit(), 0);
	EXPECT_EQ(zo_sim_total_calls(), calls2);
}

// Each failure of Init leaves the API closed with nothing allocated and nothing mapped, and
// the next Init (which initialises the driver again) succeeds.
TEST_F(ApiTest, InitFailuresLeaveTheApiClosedAndClean)
{
	struct Case {
		const char *name;
		std::function<void()> arm;
		s32 expect;
	};
	const s32 odd = static_cast<s32>(0x80157777);
	// The first two steps hand the driver's status to the caller, but a refused pool query becomes
	// kFail whatever the driver said. Three statuses prove that: DMX_E_NOT_OPEN from the driver
	// must not leak through as if the module had said it, and a positive 7 must count as a failure
	// too, so a test for negative values would not do.
	const std::vector<Case> cases = {
		{ "driver init refused", [&] { zo_sim_fail_next("ZO_DRV_DMX_Init", 1, odd); },
		  odd },
		{ "capability refused",
		  [&] { zo_sim_fail_next("ZO_DRV_DMX_GetCapability", 1, odd); }, odd },
		{ "pool query refused (sim status)",
		  [] { zo_sim_fail_next("ZO_DRV_DMX_GetPoolBufAddr", 1, kInjected); }, kFail },
		{ "pool query refused (module-like status)",
		  [] { zo_sim_fail_next("ZO_DRV_DMX_GetPoolBufAddr", 1, DMX_E_NOT_OPEN); }, kFail },
		{ "pool query refused (positive status)",
		  [] { zo_sim_fail_next("ZO_DRV_DMX_GetPoolBufAddr", 1, 7); }, kFail },
		{ "pool mapping refused", [] { zo_sim_fail_next("ZO_DRV_MMZ_Map", 1, kInjected); },
		  DMX_E_MAP_FAIL },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		zo_sim_reset();
		c.arm();
		EXPECT_EQ(ZO_UNF_DMX_Init(), c.expect);
		EXPECT_TRUE(api_closed());
		EXPECT_EQ(zo_kmem_live(), kmem_at_start_);
		EXPECT_EQ(zo_sim_live_mappings(), 0u);
		// Created after the failed attempt, so it counts the second Init alone. One call shows
		// that the failed Init did not leave the driver marked as already initialised.
		const Calls drv_init("ZO_DRV_DMX_Init");
		ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
		EXPECT_EQ(drv_init.n(), 1u);
		EXPECT_EQ(zo_sim_live_mappings(), 1u) << "the pool is mapped once";
		ASSERT_EQ(ZO_UNF_DMX_DeInit(), 0);
		EXPECT_EQ(zo_sim_live_mappings(), 0u);
	}
}

TEST_F(ApiTest, PoolOfUnknownMappingKindFailsInit)
{
	// The module has no way to map kind 3 (see MappingKinds), so Init ends with the same status as
	// after a refused map call and has to free its tables again.
	zo_sim_set_map_kind(ZO_SIM_BUF_POOL, 3);
	EXPECT_EQ(ZO_UNF_DMX_Init(), DMX_E_MAP_FAIL);
	EXPECT_TRUE(api_closed());
	EXPECT_EQ(zo_kmem_live(), kmem_at_start_);
	expect_closed_everywhere();
}

// Every allocation Init makes, failed in turn.
TEST_F(ApiTest, EveryAllocationFailureOfInitUnwinds)
{
	// An undisturbed Init is run first to learn how many allocations it makes. That count bounds
	// the loop below, so a table added later is covered at once, while the fixed 5 makes the
	// change visible.
	const unsigned long before = zo_kmem_alloc_count();
	ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
	const unsigned long allocs = zo_kmem_alloc_count() - before;
	ASSERT_EQ(ZO_UNF_DMX_DeInit(), 0);
	// TS, channel buffer, hook, record and PES tables.
	EXPECT_EQ(allocs, 5u);

	// n picks the allocation that fails: with n = 3 two succeed and the third does not, so Init
	// has two tables to free. Counting starts at 1, since 0 is used to switch the fault off.
	for (unsigned n = 1; n <= allocs; n++) {
		SCOPED_TRACE(n);
		const Calls pool("ZO_DRV_DMX_GetPoolBufAddr");
		zo_kfault_kmalloc_nth(n);
		EXPECT_EQ(ZO_UNF_DMX_Init(), kFail);
		zo_kfault_kmalloc_nth(0);
		EXPECT_EQ(pool.n(), 0u) << "the pool is asked for only after the tables";
		EXPECT_TRUE(api_closed());
		EXPECT_EQ(zo_kmem_live(), kmem_at_start_);
		EXPECT_EQ(zo_sim_live_mappings(), 0u);
	}
	ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
	u32 h = 0;
	EXPECT_EQ(ZO_UNF_DMX_CreateTSBuffer(kRamPort, 0x10000, &h), 0);
}

TEST_F(ApiTest, ZeroRamPortsGiveAnEmptyTsTable)
{
	DmxCapability cap;
	zo_sim_default_capability(&cap);
	// With no RAM port the TS table would have zero entries. Init skips that allocation and still
	// succeeds, which leaves the four other tables: 5 - 1 = 4.
	cap.u32RamPortNum = 0;
	zo_sim_set_capability(&cap);
	const unsigned long before = zo_kmem_alloc_count();
	ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
	EXPECT_EQ(zo_kmem_alloc_count() - before, 4u) << "an empty table allocates nothing";

	u32 h = 0x55;
	const Calls create("ZO_DRV_DMX_CreateTSBuffer");
	// Three ways to miss an empty table. kRamPort fails the port test, as there are no RAM ports.
	// Port 224 passes that test whatever the counts and stands for buffer index 0, which the table
	// lacks, hence DMX_E_UNSUPPORTED. kTsBase is index 0 as well, but a bad handle gets
	// DMX_E_BAD_ARG.
	EXPECT_EQ(ZO_UNF_DMX_CreateTSBuffer(kRamPort, 0x10000, &h), DMX_E_BAD_ARG);
	EXPECT_EQ(ZO_UNF_DMX_CreateTSBuffer(224, 0x10000, &h), DMX_E_UNSUPPORTED);
	EXPECT_EQ(ZO_UNF_DMX_DestroyTSBuffer(kTsBase), DMX_E_BAD_ARG);
	EXPECT_EQ(create.n(), 0u);
	EXPECT_EQ(h, 0x55u);
	EXPECT_EQ(ZO_UNF_DMX_DeInit(), 0);
	EXPECT_TRUE(api_closed());
}

// The tables take their sizes from one capability query at Init; handles outside them are
// refused before any table access or driver call, handles inside reach the driver.
TEST_F(ApiTest, HandleRangesFollowTheCapabilityOfInit)
{
	DmxCapability cap;
	zo_sim_default_capability(&cap);
	// Small limits put the edges within easy reach: demuxes 0 to 1, channel indices 0 to 2, record
	// indices 0 to 1, TS buffers 0 to 2. They must be set before Init, which reads them.
	cap.u32DmxNum = 2;
	cap.u32ChannelNum = 3;
	cap.u32RecChnNum = 2;
	cap.u32RamPortNum = 3;
	zo_sim_set_capability(&cap);
	const Calls capq("ZO_DRV_DMX_GetCapability");
	ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
	EXPECT_EQ(capq.n(), 1u) << "Init asks for the capability once";

	DmxDataBuf buf[1] = {};
	u32 n = 0;
	DmxCbParam cb = { DMX_CB_PRIVATE, [](u32, u32, DmxDataBuf *, u32) { return 0; }, 0 };
	const char *destroy = "ZO_DRV_DMX_DestroyChannel";
	const char *rdestroy = "ZO_DRV_DMX_DestroyRecChn";
	const char *acquire = "ZO_DRV_DMX_AcquireBuf";
	const char *attr = "ZO_DRV_DMX_GetChannelAttr";
	const char *racq = "ZO_DRV_DMX_AcquireRecData";
	DmxRecData rd = {};
	// The last two fields of a row name a driver function and say whether it has to be reached.
	// kChanBase + 3 is demux 0, index 3, one past the end; + 0x102 is demux 1, index 2, the last
	// entry, and gets through. Rows that get through turn any error into 1, because the driver
	// decides which status a missing channel has. A TS buffer differs: index 2 is in range, but
	// the module itself knows that it is unused and does not ask the driver.
	run_cases({
	        { "channel index past the table",
	          [] { return ZO_MPI_DMX_DestroyChannel(kChanBase + 3); }, DMX_E_BAD_ARG, destroy,
	          false },
	        { "channel demux past the table",
	          [] { return ZO_MPI_DMX_DestroyChannel(kChanBase + 0x200); }, DMX_E_BAD_ARG,
	          destroy, false },
	        { "channel demux and index in the table (no such channel)",
	          [] { return ZO_MPI_DMX_DestroyChannel(kChanBase + 0x102) == 0 ? 0 : 1; }, 1,
	          destroy, true },
	        { "channel tag wrong", [] { return ZO_MPI_DMX_DestroyChannel(0xA2000102); },
	          DMX_E_BAD_ARG, destroy, false },
	        { "acquire past the table",
	          [&] { return ZO_MPI_DMX_AcquireBuf(kChanBase + 0x003, 1, &n, buf, 0); },
	          DMX_E_BAD_ARG, acquire, false },
	        { "register past the table",
	          [&] { return ZO_MPI_DMX_RegisterCallback(kChanBase + 0x200, &cb); },
	          DMX_E_BAD_ARG, attr, false },
	        { "unregister past the table",
	          [] { return ZO_MPI_DMX_UnRegisterCallback(kChanBase + 0xFFFF); }, DMX_E_BAD_ARG },
	        { "query past the table",
	          [&] { return ZO_MPI_DMX_GetCallback(kChanBase + 0x03, &cb); }, DMX_E_BAD_ARG },
	        { "record index past the table",
	          [] { return ZO_MPI_DMX_DestroyRecChn(kRecBase + 2); }, DMX_E_BAD_ARG, rdestroy,
	          false },
	        { "record demux past the table",
	          [] { return ZO_MPI_DMX_DestroyRecChn(kRecBase + 0x200); }, DMX_E_BAD_ARG,
	          rdestroy, false },
	        { "record tag wrong", [] { return ZO_MPI_DMX_DestroyRecChn(0x0A040101); },
	          DMX_E_BAD_ARG, rdestroy, false },
	        { "record in the table (no such channel)",
	          [] { return ZO_MPI_DMX_DestroyRecChn(kRecBase + 0x101) == 0 ? 0 : 1; }, 1,
	          rdestroy, true },
	        { "record data past the table",
	          [&] { return ZO_MPI_DMX_AcquireRecData(kRecBase + 0x200, &rd, 0); },
	          DMX_E_BAD_ARG, racq, false },
	        { "TS buffer past the table",
	          [] { return ZO_MPI_DMX_DestroyTSBuffer(kTsBase + 3); }, DMX_E_BAD_ARG,
	          "ZO_DRV_DMX_DestroyTSBuffer", false },
	        { "TS buffer in the table, not in use",
	          [] { return ZO_MPI_DMX_DestroyTSBuffer(kTsBase + 2); }, DMX_E_BAD_ARG,
	          "ZO_DRV_DMX_DestroyTSBuffer", false },
	});

	// A new Init after DeInit sizes the tables from a fresh query.
	ASSERT_EQ(ZO_UNF_DMX_DeInit(), 0);
	cap.u32ChannelNum = 5;
	zo_sim_set_capability(&cap);
	ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
	const Calls d2(destroy);
	EXPECT_NE(ZO_MPI_DMX_DestroyChannel(kChanBase + 4), DMX_E_BAD_ARG);
	EXPECT_EQ(d2.n(), 1u);
	EXPECT_EQ(ZO_MPI_DMX_DestroyChannel(kChanBase + 5), DMX_E_BAD_ARG);
	EXPECT_EQ(d2.n(), 1u);
}

TEST_F(ApiTest, LocksAreSetUpOnceUnderTheirNames)
{
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
		ASSERT_EQ(ZO_UNF_DMX_DeInit(), 0);
	}
	// A lock set up by each Init would be counted three times. The names start with an ampersand
	// because the Linux mutex_init macro takes the text of its argument as the name of the lock.
	EXPECT_EQ(zo_mutex_init_count("&g_stDmxMutex"), 1u);
	EXPECT_EQ(zo_mutex_init_count("&g_CbHookLock"), 1u);
	EXPECT_EQ(zo_mutex_init_count("&g_stChanBuf.CbLock"), 1u);
}

TEST_F(OpenApiTest, CapabilityIsAskedAfreshAndCopiedOnlyOnSuccess)
{
	DmxCapability cap;
	std::memset(&cap, 0xAB, sizeof(cap));
	const DmxCapability untouched = cap;
	EXPECT_EQ(ZO_MPI_DMX_GetCapability(nullptr), DMX_E_NULL_PTR);
	zo_sim_fail_next("ZO_DRV_DMX_GetCapability", 1, kInjected);
	EXPECT_EQ(ZO_UNF_DMX_GetCapability(&cap), kInjected);
	EXPECT_EQ(std::memcmp(&cap, &untouched, sizeof(cap)), 0);

	const Calls q("ZO_DRV_DMX_GetCapability");
	ASSERT_EQ(ZO_MPI_DMX_GetCapability(&cap), 0);
	ASSERT_EQ(ZO_MPI_DMX_GetCapability(&cap), 0);
	EXPECT_EQ(q.n(), 2u) << "nothing is cached";
	DmxCapability want;
	zo_sim_default_capability(&want);
	EXPECT_EQ(std::memcmp(&cap, &want, sizeof(cap)), 0);
}

// DmxMmap and DmxMunmap choose by mapping kind; only the kinds 0 and 1 reach zo_mmz.
TEST_F(OpenApiTest, MappingKinds)
{
	// All four counters start before the first call. That lets the counts at the end prove two
	// things at once: the calls on address 0x10 reached the service, and the kernel kind and the
	// three unknown kinds did not.
	const Calls mmz("ZO_DRV_MMZ_Map");
	const Calls smmu("ZO_DRV_SMMU_Map");
	const Calls mmzu("ZO_DRV_MMZ_Unmap");
	const Calls smmuu("ZO_DRV_SMMU_Unmap");
	// For the kernel kind the address is already usable as a pointer: mapping returns it unchanged
	// and unmapping has nothing to undo.
	EXPECT_EQ(DmxMmap(0x12345000u, DMX_MAP_KERNEL), reinterpret_cast<u8 *>(0x12345000u));
	EXPECT_EQ(DmxMunmap(0x12345000u, DMX_MAP_KERNEL), 0);
	for (u32 kind : { 3u, 4u, 0xFFFFFFFFu }) {
		SCOPED_TRACE(kind);
		EXPECT_EQ(DmxMmap(0x12345000u, kind), nullptr);
		EXPECT_EQ(DmxMunmap(0x12345000u, kind), kFail);
	}
	// An address that no buffer has: the map call is made and yields no address.
	EXPECT_EQ(DmxMmap(0x10u, DMX_MAP_MMZ), nullptr);
	EXPECT_EQ(DmxMmap(0x10u, DMX_MAP_SMMU), nullptr);
	// ... and the unmap the service refuses is reported.
	EXPECT_EQ(DmxMunmap(0x10u, DMX_MAP_MMZ), kFail);
	EXPECT_EQ(DmxMunmap(0x10u, DMX_MAP_SMMU), kFail);
	EXPECT_EQ(mmz.n(), 1u);
	EXPECT_EQ(smmu.n(), 1u);
	EXPECT_EQ(mmzu.n(), 1u);
	EXPECT_EQ(smmuu.n(), 1u);
}

// ---- DeInit ---------------------------------------------------------------------------------

namespace
{

// Handles made by make_objects. The channels in mapped have an entry in the module's channel
// buffer table and are torn down by DeInit; unmapped is a channel without an entry, which DeInit
// leaves in the driver.
struct Objects {
	u32 ts[2] = {};
	u32 rec[2] = {};
	u32 mapped[2] = {};
	u32 unmapped = 0;
};

// Starts the record channel as well, so that a teardown has a running one to stop. The buffer
// holds 512 whole packets of 188 bytes, 96256 bytes. EXPECT is used because GoogleTest's ASSERT
// macros return without a value and do not fit a function that returns a handle.
u32 make_rec(u32 dmx)
{
	DmxRecAttr a = {};
	a.u32DmxId = dmx;
	a.u32RecBufSize = 188 * 512;
	u32 h = 0;
	EXPECT_EQ(ZO_UNF_DMX_CreateRecChn(&a, &h), 0);
	EXPECT_EQ(ZO_UNF_DMX_StartRecChn(h), 0);
	return h;
}

// Builds the stock that the teardown tests count on: two TS buffers, two running record channels
// and three channels. With the pool this makes 1 + 2 + 2 + 2 = 7 mappings, as the third channel
// has none.
Objects make_objects()
{
	Objects o;
	EXPECT_EQ(ZO_UNF_DMX_CreateTSBuffer(128, 0x10000, &o.ts[0]), 0);
	// Ports 128 and 130 take indices 0 and 2, which leaves a hole in the table; a teardown that
	// stopped at the first unused entry would miss the second buffer.
	EXPECT_EQ(ZO_UNF_DMX_CreateTSBuffer(130, 0x10000, &o.ts[1]), 0);
	o.rec[0] = make_rec(0);
	o.rec[1] = make_rec(1);
	DmxChanAttr a = chan_attr(kChanSection);
	EXPECT_EQ(ZO_UNF_DMX_CreateChannel(0, &a, &o.mapped[0]), 0);
	EXPECT_EQ(ZO_UNF_DMX_CreateChannel(1, &a, &o.mapped[1]), 0);
	// Output mode 2 is what sets the third channel apart: its creation succeeds, but no buffer
	// entry is made for it.
	a.enOutputMode = 2;
	EXPECT_EQ(ZO_UNF_DMX_CreateChannel(0, &a, &o.unmapped), 0);
	return o;
}

} // namespace

TEST_F(OpenApiTest, DeInitDestroysExactlyWhatIsInTheTables)
{
	const Objects o = make_objects();
	ZoSimLive live = {};
	zo_sim_live(&live);
	ASSERT_EQ(live.u32TsBuffers, 2u);
	ASSERT_EQ(live.u32RecChannels, 2u);
	ASSERT_EQ(live.u32Channels, 3u);
	const u32 buffers = zo_sim_live_buffers();

	const Calls ts("ZO_DRV_DMX_DestroyTSBuffer");
	const Calls stop("ZO_DRV_DMX_StopRecChn");
	const Calls rec("ZO_DRV_DMX_DestroyRecChn");
	const Calls chan("ZO_DRV_DMX_DestroyChannel");
	ASSERT_EQ(ZO_MPI_DMX_DeInit(), 0);
	EXPECT_TRUE(api_closed());
	EXPECT_EQ(ts.n(), 2u);
	EXPECT_EQ(stop.n(), 2u);
	EXPECT_EQ(rec.n(), 2u);
	EXPECT_EQ(chan.n(), 2u);

	zo_sim_live(&live);
	EXPECT_EQ(live.u32TsBuffers, 0u);
	EXPECT_EQ(live.u32RecChannels, 0u);
	EXPECT_EQ(live.u32Channels, 1u) << "a channel without a buffer entry stays";
	ZoSimChannelInfo info = {};
	ASSERT_EQ(zo_sim_channel_info(o.unmapped, &info), 0);
	EXPECT_TRUE(info.bExists);
	EXPECT_EQ(zo_sim_live_mappings(), 0u);
	// The pool and the remaining channel's buffer are the driver's.
	EXPECT_EQ(zo_sim_live_buffers(), buffers - 2 - 2 - 2);
}

// A teardown step that the media-memory service or the driver refuses is reported and
// forgets nothing: the entry stays until its object is really gone, so a later destroy or
// DeInit finishes the work and nothing is left mapped or alive in the driver.
TEST_F(ApiTest, RefusedTeardownStepsAreFinishedLater)
{
	const s32 odd = static_cast<s32>(0x80157777);
	struct Case {
		const char *name;
		const char *func; // refused once
		u32 nth;
		std::function<s32(const Objects &)> step;
		s32 expect;
	};
	// In the DeInit rows nth follows the order of unmapping: call 1 is the pool, 2 and 3 the TS
	// buffers, 4 and 5 the record channels, 6 and 7 the channels. So 2, 4 and 6 each hit the first
	// object of its kind. A refused unmap is reported as DMX_E_UNMAP_FAIL, except that DeInit
	// reports kFail for a TS buffer.
	const Case cases[] = {
		{ "channel unmap", "ZO_DRV_MMZ_Unmap", 1,
		  [](const Objects &o) { return ZO_UNF_DMX_DestroyChannel(o.mapped[0]); },
		  DMX_E_UNMAP_FAIL },
		{ "TS buffer unmap", "ZO_DRV_MMZ_Unmap", 1,
		  [](const Objects &o) { return ZO_UNF_DMX_DestroyTSBuffer(o.ts[1]); },
		  DMX_E_UNMAP_FAIL },
		{ "record unmap", "ZO_DRV_MMZ_Unmap", 1,
		  [](const Objects &o) { return ZO_UNF_DMX_DestroyRecChn(o.rec[1]); },
		  DMX_E_UNMAP_FAIL },
		{ "channel destroy", "ZO_DRV_DMX_DestroyChannel", 1,
		  [](const Objects &o) { return ZO_UNF_DMX_DestroyChannel(o.mapped[1]); }, odd },
		{ "record destroy", "ZO_DRV_DMX_DestroyRecChn", 1,
		  [](const Objects &o) { return ZO_UNF_DMX_DestroyRecChn(o.rec[0]); }, odd },
		{ "pool unmap in DeInit", "ZO_DRV_MMZ_Unmap", 1,
		  [](const Objects &) { return ZO_MPI_DMX_DeInit(); }, DMX_E_UNMAP_FAIL },
		{ "TS buffer unmap in DeInit", "ZO_DRV_MMZ_Unmap", 2,
		  [](const Objects &) { return ZO_MPI_DMX_DeInit(); }, kFail },
		{ "record unmap in DeInit", "ZO_DRV_MMZ_Unmap", 4,
		  [](const Objects &) { return ZO_MPI_DMX_DeInit(); }, DMX_E_UNMAP_FAIL },
		{ "channel unmap in DeInit", "ZO_DRV_MMZ_Unmap", 6,
		  [](const Objects &) { return ZO_MPI_DMX_DeInit(); }, DMX_E_UNMAP_FAIL },
		{ "channel destroy in DeInit", "ZO_DRV_DMX_DestroyChannel", 1,
		  [](const Objects &) { return ZO_MPI_DMX_DeInit(); }, odd },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Each row leaves the channel without a buffer entry alive, so without the reset the count
		// of 1 checked at the end could grow from row to row.
		zo_sim_reset();
		ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
		const Objects o = make_objects();
		// Planted after make_objects, so that building the objects does not use up nth. A refused
		// driver destroy has to come back unchanged and is given the recognisable status; an unmap
		// refusal is replaced by the module's own code, so kInjected will do.
		zo_sim_fail_nth(c.func, c.nth, c.expect == odd ? odd : kInjected);
		EXPECT_EQ(c.step(o), c.expect);
		zo_sim_clear_faults();
		// A failed DeInit must not close the API, or the retry below would return 0 without doing
		// anything.
		EXPECT_FALSE(api_closed());
		ASSERT_EQ(ZO_MPI_DMX_DeInit(), 0);
		ZoSimLive live = {};
		zo_sim_live(&live);
		EXPECT_EQ(live.u32TsBuffers, 0u);
		EXPECT_EQ(live.u32RecChannels, 0u);
		EXPECT_EQ(live.u32Channels, 1u) << "only the channel without a buffer entry";
		EXPECT_EQ(zo_sim_live_mappings(), 0u);
		EXPECT_EQ(zo_kmem_live(), kmem_at_start_);
	}
}

// Every mapping kind is undone the way it was made.
TEST_F(ApiTest, DeInitUnmapsEveryKind)
{
	for (u32 kind : { DMX_MAP_MMZ, DMX_MAP_SMMU, DMX_MAP_KERNEL }) {
		SCOPED_TRACE(kind);
		zo_sim_reset();
		// The kinds are set before Init, because the pool is mapped there and a later change would
		// miss it.
		for (u32 c = 0; c < ZO_SIM_BUF_CLASS_NUM; c++)
			zo_sim_set_map_kind(c, kind);
		ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
		make_objects();
		EXPECT_EQ(zo_sim_live_mappings(), kind == DMX_MAP_KERNEL ? 0u : 7u);
		ASSERT_EQ(ZO_MPI_DMX_DeInit(), 0);
		EXPECT_EQ(zo_sim_live_mappings(), 0u);
		ZoSimLive live = {};
		zo_sim_live(&live);
		EXPECT_EQ(live.u32TsBuffers + live.u32RecChannels, 0u);
		EXPECT_EQ(live.u32Channels, 1u);
	}
}

TEST_F(OpenApiTest, DeInitWithRefusedCapabilityTearsNothingDown)
{
	const u32 hts = open_ts_input();
	const u32 maps = zo_sim_live_mappings();
	// The refused query is the one DeInit makes itself. Its status is returned as it came and, as
	// the unchanged mapping count shows, it precedes the first unmapping.
	zo_sim_fail_next("ZO_DRV_DMX_GetCapability", 1, kInjected);
	EXPECT_EQ(ZO_MPI_DMX_DeInit(), kInjected);
	EXPECT_FALSE(api_closed());
	EXPECT_EQ(zo_sim_live_mappings(), maps);
	DmxTsBufData g = {};
	EXPECT_EQ(ZO_UNF_DMX_GetTSBuffer(hts, 188, &g, 0), 0) << "the TS buffer still works";
	EXPECT_EQ(ZO_UNF_DMX_PutTSBuffer(hts, 0), 0);
	EXPECT_EQ(ZO_MPI_DMX_DeInit(), 0);
	EXPECT_TRUE(api_closed());
}

// A DeInit that stops at a TS buffer the driver will not destroy: the API stays open, the
// pool is released and never translated into again, the unmapped TS buffer is never
// translated into again, and a later DeInit finishes the work.
TEST_F(OpenApiTest, DeInitStoppedAtATsBufferLeavesNothingUsable)
{
	// The channel's pieces must lie in the driver's pool for the later check that a released pool
	// is no longer translated, so the placement is chosen before the channel is created.
	zo_sim_set_placement(kChanSection, ZO_SIM_PLACE_POOL);
	const u32 hts = open_ts_input();
	const Bytes sample = zotest::load_sample();
	const u32 hpat = open_section_channel(0, zotest::kPidPat);
	inject(hts, Bytes(sample.begin(), sample.begin() + 188 * 200));
	ZoSimChannelInfo info = {};
	ASSERT_EQ(zo_sim_channel_info(hpat, &info), 0);
	// Without waiting pieces the acquire below could fail for lack of data and would prove nothing
	// about the pool.
	ASSERT_GT(info.u32PiecesPending, 0u);

	// By the time the driver refuses this destroy, DeInit has undone the pool mapping and the TS
	// buffer's mapping. The caller gets kFail and not the injected status, unlike with a direct
	// ZO_UNF_DMX_DestroyTSBuffer, which passes it on.
	zo_sim_fail_next("ZO_DRV_DMX_DestroyTSBuffer", 1, kInjected);
	EXPECT_EQ(ZO_MPI_DMX_DeInit(), kFail);
	EXPECT_FALSE(api_closed());

	const Calls get("ZO_DRV_DMX_GetTSBuffer");
	DmxTsBufData g = {};
	EXPECT_EQ(ZO_UNF_DMX_GetTSBuffer(hts, 188, &g, 0), DMX_E_BAD_ARG);
	EXPECT_EQ(get.n(), 0u);
	EXPECT_EQ(g.pu8Data, nullptr);

	// Pieces in the driver's pool can no longer be translated: they stay acquired.
	DmxDataBuf bufs[16] = {};
	// Starting at 99 shows that the count is really written: a failed acquire must report 0
	// pieces, or a caller looping up to n would read empty records.
	u32 n = 99;
	EXPECT_EQ(ZO_UNF_DMX_AcquireBuf(hpat, 16, &n, bufs, 0), kFail);
	EXPECT_EQ(n, 0u);

	EXPECT_EQ(ZO_MPI_DMX_DeInit(), 0);
	EXPECT_TRUE(api_closed());
	ZoSimLive live = {};
	zo_sim_live(&live);
	EXPECT_EQ(live.u32TsBuffers, 0u);
	EXPECT_EQ(live.u32Channels, 0u);
	EXPECT_EQ(zo_sim_live_mappings(), 0u);
}

TEST_F(OpenApiTest, DeInitStoppedAtARecordOrChannelCarriesOnLater)
{
	for (const char *func : { "ZO_DRV_DMX_DestroyRecChn", "ZO_DRV_DMX_DestroyChannel" }) {
		SCOPED_TRACE(func);
		if (api_closed()) {
			ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
		}
		make_objects();
		const s32 odd = static_cast<s32>(0x80159999);
		zo_sim_fail_next(func, 1, odd);
		EXPECT_EQ(ZO_MPI_DMX_DeInit(), odd);
		EXPECT_FALSE(api_closed());
		ZoSimLive live = {};
		zo_sim_live(&live);
		EXPECT_EQ(live.u32TsBuffers, 0u) << "the steps before the failing one are done";
		// The released TS and PES tables are out of reach.
		u32 h = 0;
		// The TS table now acts like one of size zero: the port is valid, but index 0 lies past
		// the end, so creation says DMX_E_UNSUPPORTED and a lookup DMX_E_BAD_ARG.
		EXPECT_EQ(ZO_UNF_DMX_CreateTSBuffer(128, 0x10000, &h), DMX_E_UNSUPPORTED);
		EXPECT_EQ(ZO_UNF_DMX_GetTSBufferHandle(128, &h), DMX_E_BAD_ARG);
		u32 bytes = 0;
		EXPECT_EQ(DmxGetPesBytes(0xA1000000u, &bytes), DMX_E_BAD_ARG);
		// Compared as std::string, since == on two char pointers would compare addresses. The
		// block applies to this pass alone because record channels are torn down before channels:
		// when a record destroy fails, the channels have not been touched yet.
		if (std::string(func) == "ZO_DRV_DMX_DestroyRecChn") {
			// Channels are still there; an assembling one acquires nothing.
			const DmxChanAttr pa = chan_attr(kChanPes, 0x10000);
			u32 hp = 0;
			ASSERT_EQ(ZO_UNF_DMX_CreateChannel(0, &pa, &hp), 0);
			DmxDataBuf b[1] = {};
			u32 n = 5;
			const Calls acq("ZO_DRV_DMX_AcquireBuf");
			// The PES channel could still be created, but the table its data is assembled in is
			// gone. The acquire is refused before the driver is asked, so no piece is taken that
			// could not be stored, and n goes from 5 to 0.
			EXPECT_EQ(ZO_UNF_DMX_AcquireBuf(hp, 1, &n, b, 0), DMX_E_BAD_ARG);
			EXPECT_EQ(acq.n(), 0u);
			EXPECT_EQ(n, 0u);
		}
		EXPECT_EQ(ZO_MPI_DMX_DeInit(), 0);
		EXPECT_TRUE(api_closed());
		EXPECT_EQ(zo_kmem_live(), kmem_at_start_);
	}
}
