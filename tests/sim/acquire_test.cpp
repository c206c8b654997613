// Data handles and acquisition: waits that end on data, on a destroyed channel or on
// a reset; which channels are ready; strict release; closing drops acquired pieces.
#include "sim_fixture.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace simtest
{
namespace
{

constexpr u16 kPidA = 0x0100, kPidB = 0x0101, kPidC = 0x0102;
constexpr u32 kLong = 20000; // ms: a bound for waits that must end long before

class Acquire : public SimTest
{
      protected:
	void SetUp() override
	{
		SimTest::SetUp();
		ram_port();
		a = channel(0, kPidA, 0);
		b = channel(0, kPidB, 0);
		c = channel(0, kPidC, 0);
		for (u32 h : { a, b, c })
			filter(h);
	}
	void sections_on(u16 pid, size_t n)
	{
		std::vector<Bytes> s;
		for (size_t i = 0; i < n; i++)
			s.push_back(zotest::make_section(0x42, static_cast<u16>(i),
			                                 Bytes(30 + i, 0x5A)));
		put(zotest::packetize_sections(pid, s, cc_[pid - kPidA]));
	}
	u32 a = 0, b = 0, c = 0;
	u8 cc_[3] = {};
};

// Nothing pending: a wait times out. Data on two of three channels: those two, in
// order, as many as there is room for.
TEST_F(Acquire, DataHandlesNameTheChannelsWithData)
{
	u32 hs[8] = {};
	u32 n = 8;
	EXPECT_EQ(ZO_DRV_DMX_GetDataHandle(hs, &n, 10), ZO_SIM_E_TIMEOUT);
	sections_on(kPidC, 2);
	sections_on(kPidA, 1);
	n = 8;
	ASSERT_EQ(ZO_DRV_DMX_GetDataHandle(hs, &n, 0), 0);
	ASSERT_EQ(n, 2u);
	EXPECT_EQ(hs[0], a);
	EXPECT_EQ(hs[1], c);
	n = 1;
	ASSERT_EQ(ZO_DRV_DMX_GetDataHandle(hs, &n, 0), 0);
	EXPECT_EQ(n, 1u);
	n = 0;
	EXPECT_EQ(ZO_DRV_DMX_GetDataHandle(hs, &n, 0), ZO_SIM_E_INVALID);

	const u32 watch[] = { b, c, 0xA1000055u };
	u32 ready[3] = {};
	u32 nr = 0;
	ASSERT_EQ(ZO_DRV_DMX_SelectDataHandle(watch, 3, ready, &nr, 0), 0);
	ASSERT_EQ(nr, 1u);
	EXPECT_EQ(ready[0], c);
	const u32 idle[] = { b };
	EXPECT_EQ(ZO_DRV_DMX_SelectDataHandle(idle, 1, ready, &nr, 10), ZO_SIM_E_TIMEOUT);
	(void)drain_units(a);
	(void)drain_units(c);
}

// Waits end as soon as data arrive, for each of the three waiting calls.
TEST_F(Acquire, WaitsEndWhenDataArrive)
{
	std::atomic<s32> st1{ 1 }, st2{ 1 }, st3{ 1 };
	std::atomic<u32> first{ 0 }, ready2{ 0 }, got3{ 0 };
	std::thread t1([&] {
		u32 hs[4] = {};
		u32 n = 4;
		st1 = ZO_DRV_DMX_GetDataHandle(hs, &n, kLong);
		first = hs[0];
	});
	std::thread t2([&] {
		const u32 watch[] = { a, b };
		u32 ready[2] = {};
		u32 n = 0;
		st2 = ZO_DRV_DMX_SelectDataHandle(watch, 2, ready, &n, kLong);
		ready2 = ready[0];
	});
	std::thread t3([&] {
		DmxDataBuf buf = {};
		u32 n = 0;
		st3 = ZO_DRV_DMX_AcquireBuf(c, 1, &n, &buf, kLong);
		got3 = n;
		if (st3 == 0) {
			EXPECT_EQ(ZO_DRV_DMX_ReleaseBuf(c, n, &buf), 0);
		}
	});
	// b's data stay until the end, so the first two waits see them whatever t3 does.
	sections_on(kPidB, 1);
	sections_on(kPidC, 1);
	t1.join();
	t2.join();
	t3.join();
	EXPECT_EQ(st1.load(), 0);
	EXPECT_TRUE(first.load() == b || first.load() == c);
	EXPECT_EQ(st2.load(), 0);
	EXPECT_EQ(ready2.load(), b);
	EXPECT_EQ(st3.load(), 0);
	EXPECT_EQ(got3.load(), 1u);
	(void)drain_units(b);
}

// A channel destroyed while a thread waits on it: the wait ends with a bad handle.
TEST_F(Acquire, DestroyEndsAWaitOnTheChannel)
{
	std::atomic<s32> st{ 1 };
	std::thread t([&] {
		DmxDataBuf buf = {};
		u32 n = 0;
		st = ZO_DRV_DMX_AcquireBuf(b, 1, &n, &buf, kLong);
	});
	ASSERT_EQ(ZO_DRV_DMX_DestroyChannel(b), 0);
	t.join();
	EXPECT_EQ(st.load(), ZO_SIM_E_BAD_HANDLE);
}

// A reset ends every wait, also one without a time-out.
TEST_F(Acquire, ResetEndsEveryWait)
{
	check_leaks_ = false;
	std::atomic<s32> st{ 1 };
	std::atomic<bool> started{ false };
	std::thread t([&] {
		u32 hs[4] = {};
		u32 n = 4;
		started = true;
		st = ZO_DRV_DMX_GetDataHandle(hs, &n, 0xFFFFFFFFu);
	});
	while (!started)
		std::this_thread::yield();
	std::this_thread::sleep_for(std::chrono::milliseconds(20)); // likely inside the wait
	zo_sim_reset();
	t.join();
	// Either the wait was under way (ended), or the reset came first (not initialised).
	EXPECT_TRUE(st.load() == ZO_SIM_E_BAD_STATE || st.load() == ZO_SIM_E_NOT_INIT) << st.load();
}

// Release gives back exactly the oldest acquired pieces in order; anything else is
// refused and releases nothing.
struct BadRelease {
	const char *name;
	int index; // descriptor to spoil
	int what;  // 0 address + 1, 1 length + 1, 2 swap with the next, 3 one more than held
};

class Release : public Acquire, public ::testing::WithParamInterface<BadRelease>
{
};

TEST_P(Release, RefusedWhole)
{
	const BadRelease r = GetParam();
	sections_on(kPidA, 4);
	DmxDataBuf d[5] = {};
	u32 got = 0;
	ASSERT_EQ(ZO_DRV_DMX_AcquireBuf(a, 3, &got, d, 0), 0);
	ASSERT_EQ(got, 3u);
	DmxDataBuf bad[5];
	std::memcpy(bad, d, sizeof(d));
	u32 n = 3;
	switch (r.what) {
	case 0:
		bad[r.index].pu8Data += 1;
		break;
	case 1:
		bad[r.index].u32Len += 1;
		break;
	case 2:
		std::swap(bad[r.index], bad[r.index + 1]);
		break;
	default:
		bad[3] = bad[2];
		n = 4;
		break;
	}
	EXPECT_EQ(ZO_DRV_DMX_ReleaseBuf(a, n, bad), ZO_SIM_E_BAD_RELEASE);
	EXPECT_EQ(info(a).u32PiecesAcquired, 3u) << "nothing released";
	// The right release in two steps: the oldest first.
	EXPECT_EQ(ZO_DRV_DMX_ReleaseBuf(a, 1, d), 0);
	EXPECT_EQ(ZO_DRV_DMX_ReleaseBuf(a, 2, d + 1), 0);
	EXPECT_EQ(ZO_DRV_DMX_ReleaseBuf(a, 0, nullptr), 0);
	EXPECT_EQ(info(a).u32PiecesAcquired, 0u);
	EXPECT_EQ(drain_units(a).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Release,
                         ::testing::Values(BadRelease{ "address", 1, 0 },
                                           BadRelease{ "length", 2, 1 },
                                           BadRelease{ "order", 0, 2 },
                                           BadRelease{ "too_many", 0, 3 }),
                         [](const auto &i) { return std::string(i.param.name); });

// Closing drops every piece, acquired ones too; their release is refused; the
// reopened channel starts empty and takes new data.
TEST_F(Acquire, CloseDropsAcquiredPieces)
{
	sections_on(kPidA, 3);
	DmxDataBuf d[3] = {};
	u32 got = 0;
	ASSERT_EQ(ZO_DRV_DMX_AcquireBuf(a, 2, &got, d, 0), 0);
	ASSERT_EQ(got, 2u);
	ASSERT_EQ(ZO_DRV_DMX_CloseChannel(a), 0);
	u32 status = 1;
	ASSERT_EQ(ZO_DRV_DMX_GetChannelStatus(a, &status), 0);
	EXPECT_EQ(status, 0u);
	EXPECT_EQ(info(a).u32PiecesAcquired, 0u);
	EXPECT_EQ(info(a).u32PiecesPending, 0u);
	EXPECT_EQ(ZO_DRV_DMX_ReleaseBuf(a, got, d), ZO_SIM_E_BAD_RELEASE);
	sections_on(kPidA, 1);
	EXPECT_EQ(info(a).u32PiecesPending, 0u) << "a closed channel takes nothing";
	ASSERT_EQ(ZO_DRV_DMX_OpenChannel(a), 0);
	ASSERT_EQ(ZO_DRV_DMX_OpenChannel(a), 0) << "opening twice is harmless";
	ASSERT_EQ(ZO_DRV_DMX_GetChannelStatus(a, &status), 0);
	EXPECT_EQ(status, 1u);
	sections_on(kPidA, 2);
	EXPECT_EQ(drain_units(a).size(), 2u);
}

// The buffer status words: region size, bytes held, pieces pending and acquired.
TEST_F(Acquire, PesBufferStatus)
{
	sections_on(kPidA, 3); // 42, 43 and 44 bytes
	DmxDataBuf d = {};
	u32 got = 0;
	ASSERT_EQ(ZO_DRV_DMX_AcquireBuf(a, 1, &got, &d, 0), 0);
	DmxPesBufStatus st = {};
	ASSERT_EQ(ZO_DRV_DMX_GetPESBufferStatus(a, &st), 0);
	EXPECT_EQ(st.au32Word[ZO_SIM_PES_STATUS_SIZE], info(a).u32RegionSize);
	EXPECT_EQ(st.au32Word[ZO_SIM_PES_STATUS_USED], 42u + 43u + 44u);
	EXPECT_EQ(st.au32Word[ZO_SIM_PES_STATUS_PENDING], 2u);
	EXPECT_EQ(st.au32Word[ZO_SIM_PES_STATUS_ACQUIRED], 1u);
	ASSERT_EQ(ZO_DRV_DMX_ReleaseBuf(a, 1, &d), 0);
	(void)drain_units(a);
}

// ES release must name the oldest acquired piece; without a piece there is nothing to
// acquire.
TEST_F(Acquire, EsReleaseRules)
{
	DmxDrvEsRec rec = {};
	EXPECT_EQ(ZO_DRV_DMX_AcquireEs(a, &rec), ZO_SIM_E_TIMEOUT);
	EXPECT_EQ(ZO_DRV_DMX_ReleaseEs(a, &rec), ZO_SIM_E_BAD_RELEASE);
	sections_on(kPidA, 2);
	DmxDrvEsRec r1 = {}, r2 = {};
	ASSERT_EQ(ZO_DRV_DMX_AcquireEs(a, &r1), 0);
	ASSERT_EQ(ZO_DRV_DMX_AcquireEs(a, &r2), 0);
	EXPECT_EQ(ZO_DRV_DMX_ReleaseEs(a, &r2), ZO_SIM_E_BAD_RELEASE) << "not the oldest";
	DmxDrvEsRec wrong = r1;
	wrong.au32Word[ZO_SIM_ES_WORD_LEN]--;
	EXPECT_EQ(ZO_DRV_DMX_ReleaseEs(a, &wrong), ZO_SIM_E_BAD_RELEASE);
	EXPECT_EQ(ZO_DRV_DMX_ReleaseEs(a, &r1), 0);
	EXPECT_EQ(ZO_DRV_DMX_ReleaseEs(a, &r2), 0);
}

} // namespace
} // namespace simtest
