// Record channels: creation with a mapped ring, stretches translated into kernel addresses
// for every mapping kind, the pass-through operations and the status paths.
#include "api_test.h"

#include <set>

using namespace apitest;

namespace
{

constexpr u32 kRecBase = 0x0A030000u;

DmxRecAttr rec_attr(u32 dmx, u32 size)
{
	DmxRecAttr a = {};
	a.u32DmxId = dmx;
	a.u32RecBufSize = size;
	return a;
}

u32 make_rec(u32 dmx = 0, u32 size = 188 * 300)
{
	const DmxRecAttr a = rec_attr(dmx, size);
	u32 h = 0;
	EXPECT_EQ(ZO_UNF_DMX_CreateRecChn(&a, &h), 0);
	return h;
}

Bytes packets_of_pids(const Bytes &ts, const std::set<u16> &pids)
{
	Bytes out;
	for (size_t i = 0; i + 188 <= ts.size(); i += 188)
		if (pids.count(zotest::packet_pid(&ts[i])))
			out.insert(out.end(), ts.begin() + i, ts.begin() + i + 188);
	return out;
}

} // namespace

// The stretches of a ring that wraps several times: each is handed out at the ring's kernel
// address plus its offset in the ring, and together they are the recorded packets in order.
TEST_F(ApiTest, RecordStretchesForEveryMappingKind)
{
	const Bytes sample = zotest::load_sample();
	const zotest::SampleInfo si = zotest::sample_info(sample);
	const std::set<u16> pids = { si.video_pid, si.audio_pid };
	const Bytes want = packets_of_pids(sample, pids);
	ASSERT_GT(want.size(), 188u * 1000);
	for (u32 kind : { DMX_MAP_MMZ, DMX_MAP_SMMU, DMX_MAP_KERNEL }) {
		SCOPED_TRACE(kind);
		zo_sim_reset();
		zo_sim_set_map_kind(ZO_SIM_BUF_RECORD, kind);
		ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
		const u32 hts = open_ts_input();
		const u32 ring = 188 * 300;
		const u32 h = make_rec(0, ring);
		for (u16 pid : pids) {
			u32 hp = 0;
			ASSERT_EQ(ZO_UNF_DMX_AddRecPid(h, pid, &hp), 0);
			EXPECT_NE(hp, 0u);
		}
		ASSERT_EQ(ZO_UNF_DMX_StartRecChn(h), 0);

		Bytes got;
		u8 *vir0 = nullptr;
		u32 dev0 = 0;
		u32 at_start = 0, stretches = 0;
		const size_t chunk = 188 * 200;
		for (size_t off = 0; off < sample.size(); off += chunk) {
			const size_t end = std::min(sample.size(), off + chunk);
			inject(hts, Bytes(sample.begin() + off, sample.begin() + end));
			for (;;) {
				DmxRecData d = {};
				const s32 st = ZO_UNF_DMX_AcquireRecData(h, &d, 0);
				if (st == DMX_E_TIMEOUT)
					break;
				ASSERT_EQ(st, 0);
				ASSERT_GT(d.u32Len, 0u);
				EXPECT_EQ(d.u32Len % 188, 0u);
				if (!vir0) {
					vir0 = d.pu8Data;
					dev0 = d.u32DevAddr;
				}
				if (kind == DMX_MAP_KERNEL) {
					EXPECT_EQ(d.pu8Data,
					          reinterpret_cast<u8 *>(
					                  static_cast<uintptr_t>(d.u32DevAddr)));
				}
				ASSERT_GE(d.u32DevAddr, dev0);
				EXPECT_EQ(d.pu8Data - vir0,
				          static_cast<ptrdiff_t>(d.u32DevAddr - dev0));
				EXPECT_LE(d.u32DevAddr - dev0 + d.u32Len, ring);
				at_start += d.u32DevAddr == dev0;
				stretches++;
				got.insert(got.end(), d.pu8Data, d.pu8Data + d.u32Len);
				ASSERT_EQ(ZO_UNF_DMX_ReleaseRecData(h, &d), 0);
			}
		}
		EXPECT_GT(at_start, 2u) << "the ring wrapped";
		EXPECT_GT(stretches, at_start);
		EXPECT_EQ(got, want);
		ZoSimRecInfo ri = {};
		ASSERT_EQ(zo_sim_rec_info(h, &ri), 0);
		EXPECT_EQ(ri.u64Dropped, 0u);
		ASSERT_EQ(ZO_MPI_DMX_DeInit(), 0);
		EXPECT_EQ(zo_sim_live_mappings(), 0u);
		EXPECT_EQ(zo_sim_rec_live(), 0u);
	}
}

TEST_F(OpenApiTest, RecordCreationStatusPaths)
{
	struct Case {
		const char *name;
		std::function<void()> arm;
		s32 expect;
		u32 destroys;
	};
	const s32 odd = static_cast<s32>(0x80156666);
	const std::vector<Case> cases = {
		{ "driver refuses", [&] { zo_sim_fail_next("ZO_DRV_DMX_CreateRecChn", 1, odd); },
		  odd, 0 },
		{ "MMZ mapping refused", [] { zo_sim_fail_next("ZO_DRV_MMZ_Map", 1, kInjected); },
		  DMX_E_MAP_FAIL, 1 },
		{ "SMMU mapping refused",
		  [] {
		          zo_sim_set_map_kind(ZO_SIM_BUF_RECORD, DMX_MAP_SMMU);
		          zo_sim_fail_next("ZO_DRV_SMMU_Map", 1, kInjected);
		  },
		  DMX_E_MAP_FAIL, 1 },
		{ "unknown kind", [] { zo_sim_set_map_kind(ZO_SIM_BUF_RECORD, 3); }, DMX_E_MAP_FAIL,
		  1 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		zo_sim_set_map_kind(ZO_SIM_BUF_RECORD, DMX_MAP_MMZ);
		c.arm();
		const Calls destroy("ZO_DRV_DMX_DestroyRecChn");
		const DmxRecAttr a = rec_attr(0, 188 * 100);
		u32 h = 0x77;
		EXPECT_EQ(ZO_UNF_DMX_CreateRecChn(&a, &h), c.expect);
		zo_sim_clear_faults();
		EXPECT_EQ(h, 0x77u);
		EXPECT_EQ(destroy.n(), c.destroys);
		EXPECT_EQ(zo_sim_rec_live(), 0u);
	}
	zo_sim_set_map_kind(ZO_SIM_BUF_RECORD, DMX_MAP_MMZ);
	const DmxRecAttr a = rec_attr(0, 188 * 100);
	u32 h = 0x77;
	const Calls create("ZO_DRV_DMX_CreateRecChn");
	EXPECT_EQ(ZO_UNF_DMX_CreateRecChn(nullptr, &h), DMX_E_NULL_PTR);
	EXPECT_EQ(ZO_UNF_DMX_CreateRecChn(&a, nullptr), DMX_E_NULL_PTR);
	EXPECT_EQ(create.n(), 0u);
	ASSERT_EQ(ZO_UNF_DMX_CreateRecChn(&a, &h), 0);
	EXPECT_EQ(h >> 16, 0x0A03u);
}

TEST_F(OpenApiTest, RecordOperationStatusPaths)
{
	const u32 h = make_rec();
	// Only destruction tests the handle's layout; every other operation hands any handle to
	// the driver.
	for (u32 bad : { 0x0B030000u, 0x0A040000u, 0xA1000000u, 0u }) {
		SCOPED_TRACE(bad);
		const Calls d("ZO_DRV_DMX_DestroyRecChn");
		EXPECT_EQ(ZO_UNF_DMX_DestroyRecChn(bad), DMX_E_BAD_ARG);
		EXPECT_EQ(d.n(), 0u);
	}
	const u32 stranger = 0x12345678u;
	run_cases({
	        { "del pid", [&] { return ZO_UNF_DMX_DelRecPid(stranger, 1) != 0; }, 1,
	          "ZO_DRV_DMX_DelRecPid", true },
	        { "del all", [&] { return ZO_UNF_DMX_DelAllRecPid(stranger) != 0; }, 1,
	          "ZO_DRV_DMX_DelAllRecPid", true },
	        { "add exclude", [&] { return ZO_UNF_DMX_AddExcludeRecPid(stranger, 0x100) != 0; },
	          1, "ZO_DRV_DMX_AddExcludeRecPid", true },
	        { "del exclude", [&] { return ZO_UNF_DMX_DelExcludeRecPid(stranger, 0x100) != 0; },
	          1, "ZO_DRV_DMX_DelExcludeRecPid", true },
	        { "del all exclude", [&] { return ZO_UNF_DMX_DelAllExcludeRecPid(stranger) != 0; },
	          1, "ZO_DRV_DMX_DelAllExcludeRecPid", true },
	        { "start", [&] { return ZO_UNF_DMX_StartRecChn(stranger) != 0; }, 1,
	          "ZO_DRV_DMX_StartRecChn", true },
	        { "stop", [&] { return ZO_UNF_DMX_StopRecChn(stranger) != 0; }, 1,
	          "ZO_DRV_DMX_StopRecChn", true },
	        { "status",
	          [&] {
		          DmxRecBufStatus s = {};
		          return ZO_UNF_DMX_GetRecBufferStatus(stranger, &s) != 0;
	          },
	          1, "ZO_DRV_DMX_GetRecBufferStatus", true },
	        { "add pid null", [&] { return ZO_UNF_DMX_AddRecPid(h, 0x100, nullptr); },
	          DMX_E_NULL_PTR, "ZO_DRV_DMX_AddRecPid", false },
	        { "acquire null", [&] { return ZO_MPI_DMX_AcquireRecData(h, nullptr, 0); },
	          DMX_E_NULL_PTR, "ZO_DRV_DMX_AcquireRecData", false },
	        { "acquire null unified", [&] { return ZO_UNF_DMX_AcquireRecData(h, nullptr, 0); },
	          DMX_E_NULL_PTR, "ZO_DRV_DMX_AcquireRecData", false },
	        { "release null", [&] { return ZO_MPI_DMX_ReleaseRecData(h, nullptr); },
	          DMX_E_NULL_PTR, "ZO_DRV_DMX_ReleaseRecData", false },
	        { "release null unified", [&] { return ZO_UNF_DMX_ReleaseRecData(h, nullptr); },
	          DMX_E_NULL_PTR, "ZO_DRV_DMX_ReleaseRecData", false },
	        { "status null", [&] { return ZO_UNF_DMX_GetRecBufferStatus(h, nullptr); },
	          DMX_E_NULL_PTR, "ZO_DRV_DMX_GetRecBufferStatus", false },
	});

	// Refusals and waits that find nothing leave the caller's records as they were.
	const s32 odd = static_cast<s32>(0x80151111);
	u32 hp = 0x5555;
	zo_sim_fail_next("ZO_DRV_DMX_AddRecPid", 1, odd);
	EXPECT_EQ(ZO_UNF_DMX_AddRecPid(h, 0x100, &hp), odd);
	EXPECT_EQ(hp, 0x5555u);
	DmxRecBufStatus bs = { 0x11, 0x22 };
	zo_sim_fail_next("ZO_DRV_DMX_GetRecBufferStatus", 1, odd);
	EXPECT_EQ(ZO_UNF_DMX_GetRecBufferStatus(h, &bs), odd);
	EXPECT_EQ(bs.u32BufSize, 0x11u);
	EXPECT_EQ(bs.u32UsedSize, 0x22u);
	const DmxRecData keep = { reinterpret_cast<u8 *>(0x1234), 0x5678, 0x9A };
	DmxRecData d = keep;
	EXPECT_EQ(ZO_MPI_DMX_AcquireRecData(h, &d, 0), DMX_E_NOT_STARTED);
	EXPECT_EQ(ZO_UNF_DMX_AcquireRecData(h, &d, 0), DMX_E_NOT_STARTED);
	ASSERT_EQ(ZO_UNF_DMX_StartRecChn(h), 0);
	EXPECT_EQ(ZO_MPI_DMX_AcquireRecData(h, &d, 10), DMX_E_TIMEOUT);
	EXPECT_EQ(ZO_UNF_DMX_AcquireRecData(h, &d, 10), DMX_E_TIMEOUT);
	EXPECT_EQ(std::memcmp(&d, &keep, sizeof(d)), 0);

	ASSERT_EQ(ZO_UNF_DMX_GetRecBufferStatus(h, &bs), 0);
	ZoSimRecInfo ri = {};
	ASSERT_EQ(zo_sim_rec_info(h, &ri), 0);
	EXPECT_EQ(bs.u32BufSize, ri.u32Capacity);
	EXPECT_EQ(bs.u32UsedSize, 0u);
}

// The release names the stretch by device address and length only.
TEST_F(OpenApiTest, RecordReleaseUsesTheDeviceAddress)
{
	const Bytes sample = zotest::load_sample();
	const u32 hts = open_ts_input();
	const u32 h = make_rec();
	u32 hp = 0;
	ASSERT_EQ(ZO_UNF_DMX_AddRecPid(h, zotest::kPidPat, &hp), 0);
	ASSERT_EQ(ZO_UNF_DMX_StartRecChn(h), 0);
	inject(hts, Bytes(sample.begin(), sample.begin() + 188 * 400));
	DmxRecData d = {};
	ASSERT_EQ(ZO_MPI_DMX_AcquireRecData(h, &d, 0), 0);
	EXPECT_EQ(zotest::packet_pid(d.pu8Data), zotest::kPidPat);
	DmxRecData rel = d;
	rel.pu8Data = reinterpret_cast<u8 *>(0x4);
	EXPECT_EQ(ZO_MPI_DMX_ReleaseRecData(h, &rel), 0);
	EXPECT_EQ(zo_sim_rec_stretches_acquired(), 0u);
	// Pass-through operations work on a real channel as well.
	EXPECT_EQ(ZO_UNF_DMX_DelRecPid(h, hp), 0);
	EXPECT_EQ(ZO_UNF_DMX_AddExcludeRecPid(h, 0x11), 0);
	EXPECT_EQ(ZO_UNF_DMX_DelExcludeRecPid(h, 0x11), 0);
	EXPECT_EQ(ZO_UNF_DMX_DelAllExcludeRecPid(h), 0);
	EXPECT_EQ(ZO_UNF_DMX_DelAllRecPid(h), 0);
	EXPECT_EQ(ZO_UNF_DMX_StopRecChn(h), 0);
	ASSERT_EQ(ZO_UNF_DMX_DestroyRecChn(h), 0);
	EXPECT_EQ(zo_sim_rec_live(), 0u);
}

// Destruction undoes the mapping (none for kernel-kind rings) and clears the entry, so the
// old handle translates nothing any more.
TEST_F(ApiTest, RecordDestructionClearsTheEntry)
{
	for (u32 kind : { DMX_MAP_MMZ, DMX_MAP_KERNEL }) {
		SCOPED_TRACE(kind);
		zo_sim_reset();
		zo_sim_set_map_kind(ZO_SIM_BUF_RECORD, kind);
		ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
		const u32 h = make_rec(1);
		EXPECT_EQ((h >> 8) & 0xFF, 1u);
		const Calls unmap("ZO_DRV_MMZ_Unmap");
		ASSERT_EQ(ZO_UNF_DMX_DestroyRecChn(h), 0);
		EXPECT_EQ(unmap.n(), kind == DMX_MAP_MMZ ? 1u : 0u);
		const Calls acq("ZO_DRV_DMX_AcquireRecData");
		DmxRecData d = {};
		EXPECT_EQ(ZO_MPI_DMX_AcquireRecData(h, &d, 0), DMX_E_BAD_ARG);
		EXPECT_EQ(acq.n(), 0u);
		EXPECT_NE(ZO_UNF_DMX_DestroyRecChn(h), 0) << "the driver no longer knows it";
		ASSERT_EQ(ZO_MPI_DMX_DeInit(), 0);
	}
}

TEST_F(OpenApiTest, RecordDestroyRefusedByTheDriver)
{
	const u32 h = make_rec();
	const u32 maps = zo_sim_live_mappings();
	zo_sim_fail_next("ZO_DRV_DMX_DestroyRecChn", 1, kInjected);
	EXPECT_EQ(ZO_UNF_DMX_DestroyRecChn(h), kInjected);
	EXPECT_EQ(zo_sim_live_mappings(), maps - 1);
	DmxRecData d = {};
	EXPECT_EQ(ZO_MPI_DMX_AcquireRecData(h, &d, 0), DMX_E_BAD_ARG) << "no translation";
	EXPECT_EQ(ZO_UNF_DMX_DestroyRecChn(h), 0);
	EXPECT_EQ(zo_sim_rec_live(), 0u);
}

// A stretch the driver reports outside the ring the channel was created with is refused
// rather than turned into an address outside the mapping. Made by a driver channel that
// took over the handle behind the demux API's back: the API's entry still describes the
// old ring, the driver fills a new one.
TEST_F(OpenApiTest, RecordStretchOutsideTheRingIsRefused)
{
	const Bytes sample = zotest::load_sample();
	const u32 hts = open_ts_input();
	const u32 h = make_rec(0, 188 * 64);
	ASSERT_EQ(ZO_DRV_DMX_DestroyRecChn(h), 0);
	const DmxRecAttr a = rec_attr(0, 188 * 64);
	DmxBufDesc other = {};
	u32 h2 = 0;
	ASSERT_EQ(ZO_DRV_DMX_CreateRecChn(&a, &h2, &other, 0), 0);
	ASSERT_EQ(h2, h) << "the driver hands out the freed handle again";
	u32 hp = 0;
	ASSERT_EQ(ZO_DRV_DMX_AddRecPid(h2, zotest::kPidPat, &hp, 0), 0);
	ASSERT_EQ(ZO_DRV_DMX_StartRecChn(h2), 0);
	inject(hts, Bytes(sample.begin(), sample.begin() + 188 * 400));

	DmxRecData d = { reinterpret_cast<u8 *>(0x1), 0x2, 0x3 };
	EXPECT_EQ(ZO_MPI_DMX_AcquireRecData(h, &d, 0), kFail);
	EXPECT_EQ(d.pu8Data, reinterpret_cast<u8 *>(0x1)) << "the caller's record is untouched";
	EXPECT_EQ(d.u32DevAddr, 0x2u);
	EXPECT_EQ(d.u32Len, 0x3u);
	// The stretch stays acquired in the driver; given back there, the old entry goes
	// with the driver channel at DeInit.
	ZoSimRecInfo info = {};
	ASSERT_EQ(zo_sim_rec_info(h2, &info), 0);
	ASSERT_GT(info.u32AcquiredLen, 0u);
	DmxRecData back = {};
	ASSERT_EQ(ZO_DRV_DMX_AcquireRecData(h2, &back, 0, 0), ZO_SIM_E_BAD_STATE);
	back.u32DevAddr = other.u32DevAddr;
	back.u32Len = info.u32AcquiredLen;
	EXPECT_EQ(ZO_DRV_DMX_ReleaseRecData(h2, &back), 0);
}
