// Channels and hardware filters through the demux API, and the PCR family.
#include "api_test.h"

using namespace apitest;

namespace
{

constexpr u32 kBadTag = 0xB1000000u;  // top nibble wrong
constexpr u32 kBadType = 0xA0000000u; // second nibble wrong

// Creates a channel on demux dmx and returns its handle. A failure is only recorded by EXPECT_EQ,
// so the test goes on; h is then 0 if the call wrote nothing, and the channel calls refuse 0 with
// DMX_E_BAD_ARG.
u32 make_channel(u32 dmx, const DmxChanAttr &a)
{
	u32 h = 0;
	EXPECT_EQ(ZO_UNF_DMX_CreateChannel(dmx, &a, &h), 0);
	return h;
}

} // namespace

// Takes the default record through creation, the driver's copy and GetChannelAttr, and brackets it
// with two counts: live mappings rise by one and fall back, and the driver ends with no channel.
TEST_F(OpenApiTest, DefaultAttributesMakeAMappedSectionChannel)
{
	DmxChanAttr a;
	// Two of the defaults are 0, so a zeroed record would pass even if the call wrote nothing
	// there. 0xEE in each byte makes an unwritten field show.
	std::memset(&a, 0xEE, sizeof(a));
	ASSERT_EQ(ZO_MPI_DMX_GetChannelDefaultAttr(&a), 0);
	EXPECT_EQ(a.u32BufSize, 0x4000u);
	EXPECT_EQ(a.enChannelType, 0u);
	EXPECT_EQ(a.enCrcMode, 3u);
	EXPECT_EQ(a.enOutputMode, 1u);
	EXPECT_EQ(a.u32ChanOption, 0u);
	EXPECT_EQ(ZO_UNF_DMX_GetChannelDefaultAttr(nullptr), DMX_E_NULL_PTR);

	// A baseline, not an absolute number, because other buffers may be mapped already.
	const u32 maps = zo_sim_live_mappings();
	const u32 h = make_channel(1, a);
	// The handle carries its kind in the top byte and the demux in bits 8 to 15: for demux 1 it
	// has the form 0xA1xx01xx.
	EXPECT_EQ(h >> 24, 0xA1u);
	EXPECT_EQ((h >> 8) & 0xFF, 1u);
	EXPECT_EQ(zo_sim_live_mappings(), maps + 1) << "the buffer is mapped at creation";
	ZoSimChannelInfo info = {};
	ASSERT_EQ(zo_sim_channel_info(h, &info), 0);
	EXPECT_EQ(info.stAttr.u32BufSize, 0x4000u);
	EXPECT_EQ(info.stAttr.enCrcMode, 3u);
	DmxChanAttr back = {};
	ASSERT_EQ(ZO_UNF_DMX_GetChannelAttr(h, &back), 0);
	// Comparing raw bytes covers the fields that were not checked one by one, so the record has to
	// come back whole.
	EXPECT_EQ(std::memcmp(&back, &a, sizeof(a)), 0);

	ASSERT_EQ(ZO_UNF_DMX_DestroyChannel(h), 0);
	EXPECT_EQ(zo_sim_live_mappings(), maps) << "and unmapped at destruction";
	ZoSimLive live = {};
	zo_sim_live(&live);
	EXPECT_EQ(live.u32Channels, 0u);
}

// Output mode 1 is what gets a buffer mapped. The three other modes are created side by side and
// kept, so one count after the loop covers all of them.
TEST_F(OpenApiTest, ChannelsWithoutOutputMode1AreNotMapped)
{
	const u32 maps = zo_sim_live_mappings();
	for (u32 mode : { 0u, 2u, 3u }) {
		SCOPED_TRACE(mode);
		const u32 h = make_channel(0, chan_attr(kChanSection, 0x4000, mode));
		EXPECT_EQ(h >> 24, 0xA1u);
	}
	EXPECT_EQ(zo_sim_live_mappings(), maps);
	// DeInit succeeds although these channels still exist; the count of 3 is read from the
	// driver's side afterwards.
	ASSERT_EQ(ZO_MPI_DMX_DeInit(), 0);
	ZoSimLive live = {};
	zo_sim_live(&live);
	EXPECT_EQ(live.u32Channels, 3u) << "DeInit leaves channels it did not map";
}

// Types 1 to 4 go to the driver with CRC mode 0; the caller's record is not changed.
TEST_F(OpenApiTest, SetAttributesClearsTheCrcModeOfNonSectionTypes)
{
	// Indexed by channel type: types 0 and 5 keep the mode asked for, types 1 to 4 must arrive as
	// 0.
	const u32 want_crc[] = { 3, 0, 0, 0, 0, 3 };
	for (u32 type = 0; type < 6; type++) {
		SCOPED_TRACE(type);
		const u32 h = make_channel(0, chan_attr(type, 0x10000));
		DmxChanAttr a = chan_attr(type, 0x10000);
		// Mode 3 is asked for in each round. For type 2 the driver must then hold 0 while this
		// record still says 3; for type 5 both say 3.
		a.enCrcMode = 3;
		ASSERT_EQ(ZO_UNF_DMX_SetChannelAttr(h, &a), 0);
		EXPECT_EQ(a.enCrcMode, 3u);
		ZoSimChannelInfo info = {};
		ASSERT_EQ(zo_sim_channel_info(h, &info), 0);
		EXPECT_EQ(info.stAttr.enCrcMode, want_crc[type]);
		ASSERT_EQ(ZO_UNF_DMX_DestroyChannel(h), 0);
	}
}

// Runs the handle-taking channel calls with malformed handles. Two things are held: the status is
// DMX_E_BAD_ARG, and the simulator's total of driver calls does not move.
TEST_F(OpenApiTest, BadChannelHandlesNeverReachTheDriver)
{
	DmxChanAttr a = chan_attr(kChanSection);
	u32 w = 0x5555;
	DmxDataBuf buf[1] = {};
	DmxPesBufStatus pst = {};
	DmxEsBuf es = {};
	DmxCbParam cb = {};
	// A good channel handle has 0xA1 in its top byte. 0xA2000001 is wrong in the second nibble
	// only, so a test of the top nibble alone would let it through; 0 and all ones stand for unset
	// handles.
	for (u32 bad : { kBadTag, kBadType, 0u, 0xFFFFFFFFu, 0xA2000001u }) {
		SCOPED_TRACE(bad);
		// Read again for each handle, so that a stray driver call is reported under the handle
		// that caused it.
		const u32 calls = zo_sim_total_calls();
		// "get attr" passes a null pointer as well and still expects DMX_E_BAD_ARG, which fixes
		// the order: handle first, then pointer. "release es" needs a real record, because
		// ReleaseEs tests its pointer before the handle and would answer DMX_E_NULL_PTR.
		run_cases({
		        { "destroy", [&] { return ZO_UNF_DMX_DestroyChannel(bad); },
		          DMX_E_BAD_ARG },
		        { "get attr", [&] { return ZO_UNF_DMX_GetChannelAttr(bad, nullptr); },
		          DMX_E_BAD_ARG },
		        { "set attr", [&] { return ZO_UNF_DMX_SetChannelAttr(bad, &a); },
		          DMX_E_BAD_ARG },
		        { "set pid", [&] { return ZO_UNF_DMX_SetChannelPID(bad, 0x100); },
		          DMX_E_BAD_ARG },
		        { "get pid", [&] { return ZO_UNF_DMX_GetChannelPID(bad, &w); },
		          DMX_E_BAD_ARG },
		        { "open", [&] { return ZO_UNF_DMX_OpenChannel(bad); }, DMX_E_BAD_ARG },
		        { "close", [&] { return ZO_UNF_DMX_CloseChannel(bad); }, DMX_E_BAD_ARG },
		        { "status", [&] { return ZO_UNF_DMX_GetChannelStatus(bad, &w); },
		          DMX_E_BAD_ARG },
		        { "scrambled", [&] { return ZO_UNF_DMX_GetScrambledFlag(bad, &w); },
		          DMX_E_BAD_ARG },
		        { "eos", [&] { return ZO_MPI_DMX_SetChannelEosFlag(bad, 1); },
		          DMX_E_BAD_ARG },
		        { "ts count", [&] { return ZO_UNF_DMX_GetChannelTsCount(bad, &w); },
		          DMX_E_BAD_ARG },
		        { "acquire", [&] { return ZO_UNF_DMX_AcquireBuf(bad, 1, &w, buf, 0); },
		          DMX_E_BAD_ARG },
		        { "release", [&] { return ZO_UNF_DMX_ReleaseBuf(bad, 1, buf); },
		          DMX_E_BAD_ARG },
		        { "pes status", [&] { return ZO_MPI_DMX_GetPESBufferStatus(bad, &pst); },
		          DMX_E_BAD_ARG },
		        { "acquire es", [&] { return ZO_UNF_DMX_AcquireEs(bad, &es); },
		          DMX_E_BAD_ARG },
		        { "release es", [&] { return ZO_UNF_DMX_ReleaseEs(bad, &es); },
		          DMX_E_BAD_ARG },
		        { "register", [&] { return ZO_UNF_DMX_RegisterCallback(bad, &cb); },
		          DMX_E_BAD_ARG },
		        { "unregister", [&] { return ZO_UNF_DMX_UnRegisterCallback(bad); },
		          DMX_E_BAD_ARG },
		        { "query", [&] { return ZO_MPI_DMX_GetCallback(bad, &cb); },
		          DMX_E_BAD_ARG },
		});
		EXPECT_EQ(zo_sim_total_calls(), calls);
	}
	// The getters and AcquireBuf were all given &w. A refused handle leaves even the piece count
	// alone, whereas a driver refusal in AcquireBuf sets it to 0.
	EXPECT_EQ(w, 0x5555u);
}

// After the guard and the handle test, a missing out pointer is refused without a driver
// call.
TEST_F(OpenApiTest, NullPointersAfterGuardAndHandle)
{
	// A real channel, so that the calls taking h get past the handle test and reach the pointer
	// test.
	const u32 h = make_channel(0, chan_attr(kChanSection));
	DmxChanAttr a = chan_attr(kChanSection);
	u32 w = 0;
	// Taken after make_channel, whose own driver calls must not be counted.
	const u32 calls = zo_sim_total_calls();
	// The filter rows use handle 1, though no filter was created: the null pointer is refused
	// before anyone asks whether the handle exists. The last row has good pointers throughout and
	// is refused as unsupported, also without a driver call.
	run_cases({
	        { "create attr", [&] { return ZO_UNF_DMX_CreateChannel(0, nullptr, &w); },
	          DMX_E_NULL_PTR },
	        { "create handle", [&] { return ZO_UNF_DMX_CreateChannel(0, &a, nullptr); },
	          DMX_E_NULL_PTR },
	        { "get attr", [&] { return ZO_UNF_DMX_GetChannelAttr(h, nullptr); },
	          DMX_E_NULL_PTR },
	        { "set attr", [&] { return ZO_UNF_DMX_SetChannelAttr(h, nullptr); },
	          DMX_E_NULL_PTR },
	        { "get pid", [&] { return ZO_UNF_DMX_GetChannelPID(h, nullptr); }, DMX_E_NULL_PTR },
	        { "status", [&] { return ZO_UNF_DMX_GetChannelStatus(h, nullptr); },
	          DMX_E_NULL_PTR },
	        { "handle", [&] { return ZO_UNF_DMX_GetChannelHandle(0, 0x100, nullptr); },
	          DMX_E_NULL_PTR },
	        { "handles", [&] { return ZO_UNF_DMX_GetChannelHandles(0, 0x100, nullptr); },
	          DMX_E_NULL_PTR },
	        { "free channels", [&] { return ZO_UNF_DMX_GetFreeChannelCount(0, nullptr); },
	          DMX_E_NULL_PTR },
	        { "scrambled", [&] { return ZO_UNF_DMX_GetScrambledFlag(h, nullptr); },
	          DMX_E_NULL_PTR },
	        { "ts count", [&] { return ZO_UNF_DMX_GetChannelTsCount(h, nullptr); },
	          DMX_E_NULL_PTR },
	        { "create filter attr", [&] { return ZO_UNF_DMX_CreateFilter(0, nullptr, &w); },
	          DMX_E_NULL_PTR },
	        { "create filter handle",
	          [&] {
		          // A valid record, so that the null handle pointer is the only thing wrong with
		          // the call.
		          DmxFilterAttr f = {};
		          return ZO_UNF_DMX_CreateFilter(0, &f, nullptr);
	          },
	          DMX_E_NULL_PTR },
	        { "set filter", [&] { return ZO_UNF_DMX_SetFilterAttr(1, nullptr); },
	          DMX_E_NULL_PTR },
	        { "get filter", [&] { return ZO_UNF_DMX_GetFilterAttr(1, nullptr); },
	          DMX_E_NULL_PTR },
	        { "filter channel", [&] { return ZO_UNF_DMX_GetFilterChannelHandle(1, nullptr); },
	          DMX_E_NULL_PTR },
	        { "free filters", [&] { return ZO_UNF_DMX_GetFreeFilterCount(0, nullptr); },
	          DMX_E_NULL_PTR },
	        { "with PID", [&] { return ZO_UNF_DMX_CreateChannelWithPID(0, 0x100, &a, &w); },
	          DMX_E_UNSUPPORTED },
	});
	EXPECT_EQ(zo_sim_total_calls(), calls);
	// Rows that create something were given &w for the handle; it must still hold its initial
	// value.
	EXPECT_EQ(w, 0u);
}

// Driver refusals are returned unchanged and nothing is copied out.
TEST_F(OpenApiTest, DriverRefusalsLeaveOutputsAlone)
{
	// The channel, its PID and the filter are real, so the arguments in the table are good and the
	// injected status is what makes a call fail.
	const u32 h = make_channel(0, chan_attr(kChanSection));
	ASSERT_EQ(ZO_UNF_DMX_SetChannelPID(h, 0x100), 0);
	DmxFilterAttr fa = {};
	u32 hf = 0;
	ASSERT_EQ(ZO_UNF_DMX_CreateFilter(0, &fa, &hf), 0);
	// The calls must return exactly this value, so a status replaced by another error code on the
	// way up would be noticed.
	const s32 odd = static_cast<s32>(0x8015ABCD);
	u32 w = 0x5555;
	// a and f only receive output and start with a pattern; a0 and f0 keep that pattern for the
	// comparison at the end. The records passed in are good and fa.
	DmxChanAttr a;
	std::memset(&a, 0x66, sizeof(a));
	const DmxChanAttr a0 = a;
	DmxFilterAttr f;
	std::memset(&f, 0x77, sizeof(f));
	const DmxFilterAttr f0 = f;
	u32 list[DMX_HANDLE_LIST_MAX];
	std::fill(std::begin(list), std::end(list), 0x5555u);
	const DmxChanAttr good = chan_attr(kChanSection);
	struct Case {
		const char *func;
		std::function<s32()> call;
	};
	// Each row pairs a driver function with the API call that reaches it. The destroy row uses a
	// well-formed handle other than h on purpose: a refused destroy still drops the channel's
	// mapping, as ChannelDestroyRefusedByTheDriver shows, and the later rows need h intact.
	const std::vector<Case> cases = {
		{ "ZO_DRV_DMX_CreateChannel",
		  [&] { return ZO_UNF_DMX_CreateChannel(0, &good, &w); } },
		{ "ZO_DRV_DMX_DestroyChannel",
		  [&] { return ZO_UNF_DMX_DestroyChannel(0xA1000050); } },
		{ "ZO_DRV_DMX_GetChannelAttr", [&] { return ZO_UNF_DMX_GetChannelAttr(h, &a); } },
		{ "ZO_DRV_DMX_SetChannelAttr",
		  [&] { return ZO_UNF_DMX_SetChannelAttr(h, &good); } },
		{ "ZO_DRV_DMX_SetChannelPID", [&] { return ZO_UNF_DMX_SetChannelPID(h, 0x101); } },
		{ "ZO_DRV_DMX_GetChannelPID", [&] { return ZO_UNF_DMX_GetChannelPID(h, &w); } },
		{ "ZO_DRV_DMX_OpenChannel", [&] { return ZO_UNF_DMX_OpenChannel(h); } },
		{ "ZO_DRV_DMX_CloseChannel", [&] { return ZO_UNF_DMX_CloseChannel(h); } },
		{ "ZO_DRV_DMX_GetChannelStatus",
		  [&] { return ZO_UNF_DMX_GetChannelStatus(h, &w); } },
		{ "ZO_DRV_DMX_GetChannelHandle",
		  [&] { return ZO_UNF_DMX_GetChannelHandle(0, 0x100, &w); } },
		{ "ZO_DRV_DMX_GetChannelHandles",
		  [&] { return ZO_UNF_DMX_GetChannelHandles(0, 0x100, list); } },
		{ "ZO_DRV_DMX_GetFreeChannelCount",
		  [&] { return ZO_UNF_DMX_GetFreeChannelCount(0, &w); } },
		{ "ZO_DRV_DMX_GetScrambledFlag",
		  [&] { return ZO_UNF_DMX_GetScrambledFlag(h, &w); } },
		{ "ZO_DRV_DMX_SetChannelEosFlag",
		  [&] { return ZO_MPI_DMX_SetChannelEosFlag(h, 1); } },
		{ "ZO_DRV_DMX_GetChannelTsCount",
		  [&] { return ZO_UNF_DMX_GetChannelTsCount(h, &w); } },
		{ "ZO_DRV_DMX_CreateFilter", [&] { return ZO_UNF_DMX_CreateFilter(0, &fa, &w); } },
		{ "ZO_DRV_DMX_DestroyFilter", [&] { return ZO_UNF_DMX_DestroyFilter(hf); } },
		{ "ZO_DRV_DMX_DestroyAllFilter", [&] { return ZO_UNF_DMX_DeleteAllFilter(h); } },
		{ "ZO_DRV_DMX_SetFilterAttr", [&] { return ZO_UNF_DMX_SetFilterAttr(hf, &fa); } },
		{ "ZO_DRV_DMX_GetFilterAttr", [&] { return ZO_UNF_DMX_GetFilterAttr(hf, &f); } },
		{ "ZO_DRV_DMX_AttachFilter", [&] { return ZO_UNF_DMX_AttachFilter(hf, h); } },
		{ "ZO_DRV_DMX_DetachFilter", [&] { return ZO_UNF_DMX_DetachFilter(hf, h); } },
		{ "ZO_DRV_DMX_GetFilterChannelHandle",
		  [&] { return ZO_UNF_DMX_GetFilterChannelHandle(hf, &w); } },
		{ "ZO_DRV_DMX_GetFreeFilterCount",
		  [&] { return ZO_UNF_DMX_GetFreeFilterCount(0, &w); } },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.func);
		// The fault is armed for one call only, and the count of 1 below shows that the API
		// neither retries after a refusal nor fails before reaching the driver.
		zo_sim_fail_next(c.func, 1, odd);
		const Calls made(c.func);
		EXPECT_EQ(c.call(), odd);
		EXPECT_EQ(made.n(), 1u);
		// Keeps a fault that did not fire from leaking into the next row.
		zo_sim_clear_faults();
	}
	EXPECT_EQ(w, 0x5555u);
	EXPECT_EQ(std::memcmp(&a, &a0, sizeof(a)), 0);
	EXPECT_EQ(std::memcmp(&f, &f0, sizeof(f)), 0);
	for (u32 v : list) {
		EXPECT_EQ(v, 0x5555u);
	}
	ZoSimLive live = {};
	zo_sim_live(&live);
	// One channel and one filter, as set up: the refused creations added nothing and the refused
	// destructions removed nothing.
	EXPECT_EQ(live.u32Channels, 1u);
	EXPECT_EQ(live.u32Filters, 1u);
}

// Follows one channel through its life: queries while open, counters after the sample went in,
// status after closing. The channel has to be open before the injection, since the packet count is
// compared with the whole sample.
TEST_F(OpenApiTest, ChannelQueriesReachTheDriver)
{
	const u32 hts = open_ts_input();
	const u32 h = open_section_channel(0, zotest::kPidPat);
	u32 w = 0;
	ASSERT_EQ(ZO_UNF_DMX_GetChannelPID(h, &w), 0);
	EXPECT_EQ(w, zotest::kPidPat);
	ASSERT_EQ(ZO_UNF_DMX_GetChannelStatus(h, &w), 0);
	EXPECT_NE(w, 0u) << "open";
	ASSERT_EQ(ZO_UNF_DMX_GetChannelHandle(0, zotest::kPidPat, &w), 0);
	EXPECT_EQ(w, h);
	// w still holds h from the lookup above; the marker makes it visible that a lookup without a
	// match writes nothing.
	w = 0x5555;
	EXPECT_EQ(ZO_UNF_DMX_GetChannelHandle(0, 0x1234, &w), DMX_E_NO_CHANNEL);
	EXPECT_EQ(w, 0x5555u);

	const Bytes sample = zotest::load_sample();
	inject(hts, sample);
	ASSERT_EQ(ZO_UNF_DMX_GetChannelTsCount(h, &w), 0);
	// The expected number is counted from the same bytes that were injected, so the sample can be
	// exchanged without touching the test.
	EXPECT_EQ(w, zotest::count_packets(sample, zotest::kPidPat));
	ASSERT_EQ(ZO_UNF_DMX_GetScrambledFlag(h, &w), 0);
	EXPECT_EQ(w, 0u);

	ASSERT_EQ(ZO_UNF_DMX_CloseChannel(h), 0);
	ASSERT_EQ(ZO_UNF_DMX_GetChannelStatus(h, &w), 0);
	EXPECT_EQ(w, 0u) << "closed";

	u32 before = 0, after = 0;
	ASSERT_EQ(ZO_UNF_DMX_GetFreeChannelCount(0, &before), 0);
	// The handle is not needed; the channel only has to take one from the free count.
	make_channel(0, chan_attr(kChanSection));
	ASSERT_EQ(ZO_UNF_DMX_GetFreeChannelCount(0, &after), 0);
	EXPECT_EQ(after + 1, before);
}

// GetChannelHandles copies at most 16 handles, in the driver's order; nothing when no
// channel carries the PID.
TEST_F(OpenApiTest, ChannelHandlesForAPid)
{
	// One element more than the limit: the last one is a guard that must keep its marker whatever
	// the call copies.
	u32 list[DMX_HANDLE_LIST_MAX + 1];
	std::fill(std::begin(list), std::end(list), 0x5555u);
	// The return value is the number of handles copied, so 0 means that no channel carries the PID
	// and is not an error code.
	EXPECT_EQ(ZO_UNF_DMX_GetChannelHandles(0, 0x100, list), 0);
	for (u32 v : list) {
		EXPECT_EQ(v, 0x5555u);
	}

	std::vector<u32> made;
	for (int i = 0; i < 3; i++) {
		const u32 h = make_channel(0, chan_attr(kChanSection));
		ASSERT_EQ(ZO_UNF_DMX_SetChannelPID(h, 0x100), 0);
		made.push_back(h);
	}
	// Same PID on another demux. The call below must return 3, not 4, because the lookup is per
	// demux.
	const u32 other = make_channel(1, chan_attr(kChanSection));
	ASSERT_EQ(ZO_UNF_DMX_SetChannelPID(other, 0x100), 0);
	ASSERT_EQ(ZO_UNF_DMX_GetChannelHandles(0, 0x100, list), 3);
	std::vector<u32> got(list, list + 3);
	// The driver's order is not fixed here, so the copy is sorted. made stays in creation order,
	// so the comparison also relies on handles rising as channels are created.
	std::sort(got.begin(), got.end());
	EXPECT_EQ(got, made);
	EXPECT_EQ(list[3], 0x5555u);

	// i runs from 3 to 17 and adds 15 channels to the first 3, so 18 carry the PID on demux 0, two
	// more than the list takes. Output mode 2 creates them without mapping a buffer.
	for (u32 i = 3; i < DMX_HANDLE_LIST_MAX + 2; i++) {
		const u32 h = make_channel(0, chan_attr(kChanSection, 0x4000, 2));
		ASSERT_EQ(ZO_UNF_DMX_SetChannelPID(h, 0x100), 0);
	}
	// The earlier call overwrote the first three entries; refilling gives the guard and the slots
	// a known state again.
	std::fill(std::begin(list), std::end(list), 0x5555u);
	EXPECT_EQ(ZO_MPI_DMX_GetChannelHandles(0, 0x100, list), DMX_HANDLE_LIST_MAX);
	EXPECT_EQ(list[DMX_HANDLE_LIST_MAX], 0x5555u) << "the caller's 16 handles only";
	// A slot left at 0x5555 would give 0 here, so this also shows that all 16 were filled.
	for (u32 i = 0; i < DMX_HANDLE_LIST_MAX; i++) {
		EXPECT_EQ(list[i] >> 24, 0xA1u);
	}
}

// A failed mapping destroys the new channel; the handle already given names it.
TEST_F(OpenApiTest, ChannelMappingFailures)
{
	struct Case {
		const char *name;
		std::function<void()> arm;
	};
	// Three ways to make the mapping fail. The SMMU row must switch the buffer kind first, or the
	// armed function would not be the one used; the last row needs no fault, as kind 3 itself is
	// refused.
	const std::vector<Case> cases = {
		{ "MMZ map refused", [] { zo_sim_fail_next("ZO_DRV_MMZ_Map", 1, kInjected); } },
		{ "SMMU map refused",
		  [] {
		          zo_sim_set_map_kind(ZO_SIM_BUF_CHANNEL, DMX_MAP_SMMU);
		          zo_sim_fail_next("ZO_DRV_SMMU_Map", 1, kInjected);
		  } },
		{ "unknown kind", [] { zo_sim_set_map_kind(ZO_SIM_BUF_CHANNEL, 3); } },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Each row starts from the MMZ kind, which the first row relies on and the other two
		// replace.
		zo_sim_set_map_kind(ZO_SIM_BUF_CHANNEL, DMX_MAP_MMZ);
		c.arm();
		const Calls destroy("ZO_DRV_DMX_DestroyChannel");
		const DmxChanAttr a = chan_attr(kChanSection);
		// Starts at 0, so the 0xA1 in the top byte checked below can only have been written by the
		// failing call.
		u32 h = 0;
		EXPECT_EQ(ZO_UNF_DMX_CreateChannel(0, &a, &h), DMX_E_MAP_FAIL);
		zo_sim_clear_faults();
		// The API itself must undo the creation, with exactly one destroy; the caller gets
		// DMX_E_MAP_FAIL, not the injected status.
		EXPECT_EQ(destroy.n(), 1u);
		EXPECT_EQ(h >> 24, 0xA1u);
		ZoSimChannelInfo info = {};
		// The result is not checked because the channel should be gone; bExists in the zeroed
		// record gives the answer.
		zo_sim_channel_info(h, &info);
		EXPECT_FALSE(info.bExists);
		ZoSimLive live = {};
		zo_sim_live(&live);
		EXPECT_EQ(live.u32Channels, 0u);
	}
	// A channel that needs no mapping is made whatever the kind.
	u32 h = 0;
	// Output mode 2 skips the mapping step, so nothing that fails a mapping can stop this
	// creation.
	const DmxChanAttr a = chan_attr(kChanSection, 0x4000, 2);
	EXPECT_EQ(ZO_UNF_DMX_CreateChannel(0, &a, &h), 0);
}

// A destroy that the driver refuses: the mapping is gone, so the channel is never
// translated through again; the driver still has it, and the entry stays until a second
// destroy (or DeInit) gets it destroyed.
TEST_F(OpenApiTest, ChannelDestroyRefusedByTheDriver)
{
	const u32 h = make_channel(0, chan_attr(kChanSection));
	// Counted with the channel's buffer mapped, so a count of maps - 1 after the refused destroy
	// means the buffer was unmapped before or despite the refusal.
	const u32 maps = zo_sim_live_mappings();
	// Refuses one call only; the second destroy below gets through to the driver.
	zo_sim_fail_next("ZO_DRV_DMX_DestroyChannel", 1, kInjected);
	EXPECT_EQ(ZO_UNF_DMX_DestroyChannel(h), kInjected);
	EXPECT_EQ(zo_sim_live_mappings(), maps - 1);
	ZoSimChannelInfo info = {};
	ASSERT_EQ(zo_sim_channel_info(h, &info), 0);
	EXPECT_TRUE(info.bExists);
	// Counting starts after the first destroy. The second must not unmap a buffer that is already
	// gone, hence 0 calls.
	const Calls unmap("ZO_DRV_MMZ_Unmap");
	EXPECT_EQ(ZO_UNF_DMX_DestroyChannel(h), 0);
	EXPECT_EQ(unmap.n(), 0u);
	ZoSimLive live = {};
	zo_sim_live(&live);
	EXPECT_EQ(live.u32Channels, 0u);
}

// Filter operations hand any handle to the driver; the records are copied whole.
TEST_F(OpenApiTest, FiltersGoToTheDriver)
{
	const u32 h = make_channel(0, chan_attr(kChanSection));
	DmxFilterAttr f = {};
	f.u32FilterDepth = 3;
	// Each array gets its own pattern: byte 0 is 0x01, 0xF0, 0 and byte 1 is 0x02, 0xF1, 1 for
	// match, mask and negate. Swapped arrays or shifted bytes would therefore fail the comparison.
	for (u32 i = 0; i < DMX_FILTER_BYTES; i++) {
		f.au8Match[i] = static_cast<u8>(i + 1);
		f.au8Mask[i] = static_cast<u8>(0xF0 | i);
		f.au8Negate[i] = static_cast<u8>(i & 1);
	}
	u32 before = 0, after = 0;
	ASSERT_EQ(ZO_UNF_DMX_GetFreeFilterCount(0, &before), 0);
	u32 hf = 0;
	ASSERT_EQ(ZO_UNF_DMX_CreateFilter(0, &f, &hf), 0);
	EXPECT_NE(hf, 0u);
	ASSERT_EQ(ZO_UNF_DMX_GetFreeFilterCount(0, &after), 0);
	EXPECT_EQ(after + 1, before);
	DmxFilterAttr got;
	std::memset(&got, 0, sizeof(got));
	ASSERT_EQ(ZO_UNF_DMX_GetFilterAttr(hf, &got), 0);
	EXPECT_EQ(std::memcmp(&got, &f, sizeof(f)), 0);
	// Depth and first match byte both change, so reading back the old record would be noticed.
	f.u32FilterDepth = 1;
	f.au8Match[0] = 0x42;
	ASSERT_EQ(ZO_UNF_DMX_SetFilterAttr(hf, &f), 0);
	ASSERT_EQ(ZO_UNF_DMX_GetFilterAttr(hf, &got), 0);
	EXPECT_EQ(std::memcmp(&got, &f, sizeof(f)), 0);

	// The link is checked from both ends: the filter names its channel, and the simulator's
	// channel record counts one filter, then none after the detach.
	ASSERT_EQ(ZO_UNF_DMX_AttachFilter(hf, h), 0);
	u32 hc = 0;
	ASSERT_EQ(ZO_UNF_DMX_GetFilterChannelHandle(hf, &hc), 0);
	EXPECT_EQ(hc, h);
	ZoSimChannelInfo info = {};
	ASSERT_EQ(zo_sim_channel_info(h, &info), 0);
	EXPECT_EQ(info.u32FilterNum, 1u);
	ASSERT_EQ(ZO_UNF_DMX_DetachFilter(hf, h), 0);
	ASSERT_EQ(zo_sim_channel_info(h, &info), 0);
	EXPECT_EQ(info.u32FilterNum, 0u);

	// Handles the channel family would refuse are the driver's to judge here.
	const Calls attach("ZO_DRV_DMX_AttachFilter");
	// These counters prove that the malformed handle reached the driver. For the delete call the
	// test only demands a status other than DMX_E_BAD_ARG, the one the channel calls give without
	// asking the driver.
	const Calls all("ZO_DRV_DMX_DestroyAllFilter");
	EXPECT_NE(ZO_UNF_DMX_AttachFilter(hf, 0xB1000000u), 0);
	EXPECT_NE(ZO_UNF_DMX_DeleteAllFilter(0xB1000000u), DMX_E_BAD_ARG);
	EXPECT_EQ(attach.n(), 1u);
	EXPECT_EQ(all.n(), 1u);

	// The filter was detached above and the attach to the bad handle failed, so it has to be
	// attached again for DeleteAllFilter to find it on h. Deleting destroys the filter, it does
	// not merely detach it: the live count drops to 0.
	ASSERT_EQ(ZO_UNF_DMX_AttachFilter(hf, h), 0);
	ASSERT_EQ(ZO_UNF_DMX_DeleteAllFilter(h), 0);
	ZoSimLive live = {};
	zo_sim_live(&live);
	EXPECT_EQ(live.u32Filters, 0u);
	u32 hf2 = 0;
	ASSERT_EQ(ZO_UNF_DMX_CreateFilter(0, &f, &hf2), 0);
	ASSERT_EQ(ZO_UNF_DMX_DestroyFilter(hf2), 0);
	// The handle died with the first destroy, so the driver must refuse it the second time.
	EXPECT_NE(ZO_UNF_DMX_DestroyFilter(hf2), 0);
}

// ---- PCR channels ----------------------------------------------------------------------------

TEST_F(OpenApiTest, PcrStatusPaths)
{
	u32 hp = 0x5555;
	u32 pid = 0x5555;
	u64 pcr = 0x1111, scr = 0x2222;
	const u32 calls = zo_sim_total_calls();
	// Handle 1 was not created here; the null pointers are refused before the driver could judge
	// it. Each clock row leaves out one pointer, and the other output must keep its marker.
	run_cases({
	        { "create null", [] { return ZO_MPI_DMX_CreatePcrChannel(0, nullptr); },
	          DMX_E_NULL_PTR },
	        { "pid get null", [] { return ZO_MPI_DMX_PcrPidGet(1, nullptr); }, DMX_E_NULL_PTR },
	        { "clock null pcr", [&] { return ZO_MPI_DMX_PcrScrGet(1, nullptr, &scr); },
	          DMX_E_NULL_PTR },
	        { "clock null scr", [&] { return ZO_MPI_DMX_PcrScrGet(1, &pcr, nullptr); },
	          DMX_E_NULL_PTR },
	});
	EXPECT_EQ(zo_sim_total_calls(), calls);
	EXPECT_EQ(pcr, 0x1111u);
	EXPECT_EQ(scr, 0x2222u);

	const s32 odd = static_cast<s32>(0x8015BEEF);
	ASSERT_EQ(ZO_MPI_DMX_CreatePcrChannel(0, &hp), 0);
	EXPECT_NE(hp, 0u);
	// A copy, because the refused creation in the table is given &hp; hp must still equal it
	// afterwards.
	const u32 good = hp;
	struct Case {
		const char *func;
		std::function<s32()> call;
	};
	// The handle stays usable through the whole table, since the refused destroy in the last row
	// leaves the channel in place. The successful destroy at the end of the test confirms that.
	const std::vector<Case> cases = {
		{ "ZO_DRV_DMX_CreatePcrChannel",
		  [&] { return ZO_MPI_DMX_CreatePcrChannel(0, &hp); } },
		{ "ZO_DRV_DMX_PcrPidSet", [&] { return ZO_MPI_DMX_PcrPidSet(good, 0x100); } },
		{ "ZO_DRV_DMX_PcrPidGet", [&] { return ZO_MPI_DMX_PcrPidGet(good, &pid); } },
		{ "ZO_DRV_DMX_PcrScrGet", [&] { return ZO_MPI_DMX_PcrScrGet(good, &pcr, &scr); } },
		{ "ZO_DRV_DMX_PcrSyncAttach", [&] { return ZO_MPI_DMX_PcrSyncAttach(good, 7); } },
		{ "ZO_DRV_DMX_PcrSyncDetach", [&] { return ZO_MPI_DMX_PcrSyncDetach(good); } },
		{ "ZO_DRV_DMX_DestroyPcrChannel",
		  [&] { return ZO_MPI_DMX_DestroyPcrChannel(good); } },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.func);
		zo_sim_fail_next(c.func, 1, odd);
		EXPECT_EQ(c.call(), odd);
		zo_sim_clear_faults();
	}
	EXPECT_EQ(hp, good);
	EXPECT_EQ(pid, 0x5555u);
	EXPECT_EQ(pcr, 0x1111u);
	EXPECT_EQ(scr, 0x2222u);

	// Handles are the driver's to judge.
	const Calls destroy("ZO_DRV_DMX_DestroyPcrChannel");
	EXPECT_NE(ZO_MPI_DMX_DestroyPcrChannel(0), 0);
	EXPECT_EQ(destroy.n(), 1u);
	ASSERT_EQ(ZO_MPI_DMX_DestroyPcrChannel(good), 0);
}

// The PCR of the sample's PCR PID, read back as the driver reports it.
TEST_F(OpenApiTest, PcrFollowsItsPid)
{
	const Bytes sample = zotest::load_sample();
	const zotest::SampleInfo si = zotest::sample_info(sample);
	ASSERT_NE(si.pcr_pid, 0);
	// The last PCR of the PID, in 27 MHz units.
	u64 last = 0;
	for (size_t i = 0; i + 188 <= sample.size(); i += 188) {
		const u8 *p = &sample[i];
		// Skips packets that cannot hold a PCR of this PID: no adaptation field (bit 0x20 of byte
		// 3), a field shorter than 7 bytes (one of flags, six of PCR), or the PCR flag (0x10) not
		// set.
		if (zotest::packet_pid(p) != si.pcr_pid || !(p[3] & 0x20) || p[4] < 7 ||
		    !(p[5] & 0x10))
			continue;
		// The 33-bit base spans bytes 6 to 9 and the top bit of byte 10; the 9-bit extension is
		// the low bit of byte 10 and byte 11. Bytes 00 00 00 01 80 05 give base 3 and extension 5,
		// so 3 * 300 + 5 = 905.
		const u64 base = (u64(p[6]) << 25) | (u64(p[7]) << 17) | (u64(p[8]) << 9) |
		                 (u64(p[9]) << 1) | (p[10] >> 7);
		last = base * 300 + ((u64(p[10] & 1) << 8) | p[11]);
	}
	// Without a PCR in the sample the comparison below would prove nothing.
	ASSERT_NE(last, 0u);

	const u32 hts = open_ts_input();
	u32 hp = 0;
	ASSERT_EQ(ZO_MPI_DMX_CreatePcrChannel(0, &hp), 0);
	// The PID is set before the injection, so the channel sees the sample's PCRs from the first to
	// the last; what it reports must be the last one.
	ASSERT_EQ(ZO_MPI_DMX_PcrPidSet(hp, si.pcr_pid), 0);
	u32 pid = 0;
	ASSERT_EQ(ZO_MPI_DMX_PcrPidGet(hp, &pid), 0);
	EXPECT_EQ(pid, si.pcr_pid);
	inject(hts, sample);
	u64 pcr = 0, scr = 0;
	ASSERT_EQ(ZO_MPI_DMX_PcrScrGet(hp, &pcr, &scr), 0);
	EXPECT_EQ(pcr, last);
	// There is no expected value for scr to compute from the sample, so it is only required to
	// have been filled in.
	EXPECT_NE(scr, 0u);
	EXPECT_EQ(ZO_MPI_DMX_PcrSyncAttach(hp, 1), 0);
	EXPECT_EQ(ZO_MPI_DMX_PcrSyncDetach(hp), 0);
	EXPECT_EQ(ZO_MPI_DMX_DestroyPcrChannel(hp), 0);
}
