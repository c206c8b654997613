// The three injection buffers: numbers 0 to 2 and nothing else, puts that wait for
// space and give up, the empty test at one hundredth of 12 MiB, fill levels, reset.
#include "flt_harness.h"

#include <cstdio>
#include <string>

using namespace flt;
using zotest::Bytes;

namespace
{

constexpr u32 kTsBufSize = 0xC00000;
constexpr u32 kRamPortOf0 = 0; // injection buffer n feeds RAM port 128 + n, index n

class FilterInject : public ServiceTest
{
      protected:
	void TearDown() override
	{
		for (u32 i = 0; i < 3; i++)
			zo_sim_port_resume(DMX_PORT_KIND_RAM, kRamPortOf0 + i);
		ServiceTest::TearDown();
	}

	// Puts n bytes (of no meaning: the port is paused) in pieces of at most chunk.
	static void put_bytes(u32 buf, u32 n, u32 chunk = 196608)
	{
		static const std::vector<u8> junk(196608, 0x47);
		while (n) {
			const u32 len = std::min(n, std::min(chunk, static_cast<u32>(junk.size())));
			ASSERT_EQ(ZO_TS_PutBuffer(buf, junk.data(), len), static_cast<s32>(len));
			n -= len;
		}
	}
	// Driver calls on TS buffers (the pump keeps calling others meanwhile).
	static u32 ts_calls()
	{
		u32 n = 0;
		for (const char *f : { "ZO_DRV_DMX_GetTSBuffer", "ZO_DRV_DMX_PutTSBuffer",
		                       "ZO_DRV_DMX_ResetTSBuffer", "ZO_DRV_DMX_GetTSBufferStatus" })
			n += zo_sim_call_count(f);
		return n;
	}
	static u32 used(u32 buf)
	{
		u32 u = 0, f = 0;
		EXPECT_EQ(ZO_TS_BufferStatus(buf, &u, &f), 0);
		EXPECT_EQ(u + f, kTsBufSize);
		return u;
	}
};

TEST_F(FilterInject, OnlyBuffersZeroToTwoExist)
{
	const u8 data[188] = { 0x47 };
	for (u32 id : { 3u, 4u, 0x80000000u, 0xFFFFFFFFu }) {
		SCOPED_TRACE(id);
		zo_klog_clear();
		const u32 calls = ts_calls();
		u32 u = 0xAAAA, f = 0xBBBB;
		EXPECT_EQ(ZO_TS_PutBuffer(id, data, sizeof(data)), 0);
		EXPECT_EQ(ZO_TS_IsBufferEmptry(id), 0);
		EXPECT_EQ(ZO_TS_ResetBuffer(id), 0);
		EXPECT_EQ(ZO_TS_BufferStatus(id, &u, &f), 0);
		EXPECT_EQ(u, 0xAAAAu);
		EXPECT_EQ(f, 0xBBBBu);
		EXPECT_EQ(klog("unknow ts buffer handler\n", ZO_KLOG_DEFAULT), 4u);
		EXPECT_EQ(ts_calls(), calls) << "no driver call";
	}
	EXPECT_EQ(_get_handler_by_id(3), 0xFFFFFFFFu);
	for (u32 i = 0; i < 3; i++)
		EXPECT_EQ(_get_handler_by_id(i), 0x000A0400u + i);
}

TEST_F(FilterInject, UsedPlusFreeIsTheSizeOfEachBuffer)
{
	const u32 amounts[] = { 1000, 188 * 7, 12345 };
	for (u32 i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		zo_sim_port_pause(DMX_PORT_KIND_RAM, kRamPortOf0 + i);
		EXPECT_EQ(used(i), 0u);
		put_bytes(i, amounts[i], 997);
		EXPECT_EQ(used(i), amounts[i]);
	}
	// Each buffer kept its own bytes.
	for (u32 i = 0; i < 3; i++)
		EXPECT_EQ(used(i), amounts[i]);
}

TEST_F(FilterInject, EmptyBelowOneHundredthOfTheBuffer)
{
	zo_sim_port_pause(DMX_PORT_KIND_RAM, kRamPortOf0);
	EXPECT_EQ(ZO_TS_IsBufferEmptry(0), 1);
	put_bytes(0, 125829);
	EXPECT_EQ(used(0), 125829u);
	EXPECT_EQ(ZO_TS_IsBufferEmptry(0), 1) << "125829 * 100 / 12 MiB is 0";
	put_bytes(0, 1);
	EXPECT_EQ(used(0), 125830u);
	EXPECT_EQ(ZO_TS_IsBufferEmptry(0), 0) << "125830 * 100 / 12 MiB is 1";
	EXPECT_EQ(ZO_TS_IsBufferEmptry(1), 1) << "the other buffers are untouched";

	EXPECT_EQ(ZO_TS_ResetBuffer(0), 0);
	EXPECT_EQ(used(0), 0u);
	EXPECT_EQ(ZO_TS_IsBufferEmptry(0), 1);
}

TEST_F(FilterInject, FullBufferRefusesAfterTheWaitAndKeepsItsBytes)
{
	zo_sim_port_pause(DMX_PORT_KIND_RAM, kRamPortOf0);
	put_bytes(0, kTsBufSize);
	ASSERT_EQ(used(0), kTsBufSize);

	// The status the demux API gives for a request that finds no room.
	DmxTsBufData grant = { nullptr, 0 };
	const s32 refusal = ZO_UNF_DMX_GetTSBuffer(hTsBuffer0, 188, &grant, 0);
	ASSERT_NE(refusal, 0);
	char msg[96];
	std::snprintf(msg, sizeof(msg), "not enough mem in 2 tsbuffer:0x%x!! \r\n",
	              static_cast<u32>(refusal));

	zo_klog_clear();
	const u8 data[188] = { 0x47 };
	EXPECT_EQ(ZO_TS_PutBuffer(0, data, sizeof(data)), 0);
	EXPECT_EQ(klog(msg, ZO_KLOG_DEFAULT), 1u) << msg;
	EXPECT_EQ(used(0), kTsBufSize) << "the buffer is unchanged";
	EXPECT_EQ(ZO_TS_PutBuffer(1, data, sizeof(data)), 188) << "another buffer takes data";

	// Once there is room again the same put is taken.
	EXPECT_EQ(ZO_TS_ResetBuffer(0), 0);
	EXPECT_EQ(ZO_TS_PutBuffer(0, data, sizeof(data)), 188);
	EXPECT_EQ(used(0), 188u);
}

TEST_F(FilterInject, FailedStatusReadIsNotEmptyAndLeavesOutputs)
{
	zo_sim_fail_next("ZO_DRV_DMX_GetTSBufferStatus", 2, ZO_SIM_E_INJECTED);
	EXPECT_EQ(ZO_TS_IsBufferEmptry(0), 0);
	u32 u = 0xAAAA, f = 0xBBBB;
	EXPECT_EQ(ZO_TS_BufferStatus(0, &u, &f), ZO_SIM_E_INJECTED);
	EXPECT_EQ(u, 0xAAAAu);
	EXPECT_EQ(f, 0xBBBBu);
	EXPECT_EQ(ZO_TS_IsBufferEmptry(0), 1) << "read again once the driver answers";
}

TEST_F(FilterInject, PutOfNothingTakesNothing)
{
	const u32 calls = zo_sim_call_count("ZO_DRV_DMX_GetTSBuffer");
	const u8 data[4] = {};
	EXPECT_EQ(ZO_TS_PutBuffer(0, data, 0), 0);
	EXPECT_EQ(ZO_TS_PutBuffer(0, nullptr, 188), 0);
	EXPECT_EQ(zo_sim_call_count("ZO_DRV_DMX_GetTSBuffer"), calls);
}

// What goes into buffer n comes out of RAM port 128 + n, byte for byte, whatever the
// sizes of the puts.
TEST_F(FilterInject, InjectedStreamReachesTheDemux)
{
	const Bytes ts = zotest::load_sample();
	FltAttr a = section_attr(0, zotest::kPidSdt);
	ASSERT_EQ(ZO_FILTER_Creat(&a, 0), 0);
	ASSERT_EQ(ZO_FILTER_Start(0), 0);
	ASSERT_TRUE(feed(0, ts));
	ASSERT_TRUE(delivered(slot_channels({ 0 })));
	EXPECT_EQ(rec().data_of(0, FLT_CB_DATA), zotest::parse_sections(ts, zotest::kPidSdt));
	EXPECT_EQ(channel_info(slot_channel(0)).u32TsCount,
	          zotest::count_packets(ts, zotest::kPidSdt));
	EXPECT_EQ(ZO_TS_IsBufferEmptry(0), 1) << "consumed";
}

TEST(FilterInjectClosed, NothingHappensBeforeTheServiceStarts)
{
	zo_sim_reset();
	const u8 data[188] = { 0x47 };
	u32 u = 0xAAAA, f = 0xBBBB;
	EXPECT_EQ(ZO_TS_PutBuffer(0, data, sizeof(data)), 0);
	EXPECT_EQ(ZO_TS_ResetBuffer(1), 0);
	EXPECT_EQ(ZO_TS_IsBufferEmptry(2), 0);
	EXPECT_NE(ZO_TS_BufferStatus(0, &u, &f), 0);
	EXPECT_EQ(u, 0xAAAAu);
	EXPECT_EQ(f, 0xBBBBu);
}

} // namespace
