// The control-word walk over a slot's PIDs: every used entry, wherever removals left
// gaps, and PID 0 like any other PID.
#include "descr_harness.h"

using namespace descr;

namespace
{

void set_cw(u32 index, u32 parity)
{
	const ca_descr_t r =
	        cw_req(index, parity, { 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80 });
	EXPECT_EQ(zoka_descr_set_cw(&r), 0);
}

// Four PIDs, the first two removed, one added: the new PID takes entry 0, entry 1 stays
// empty, and the walk still reaches the PID in entry 3. No channel of a PID the slot does
// not list (PID 0 here) is touched.
TEST_F(DescrTest, WalkReachesTheLastUsedEntryAfterRemovals)
{
	const u32 pids[] = { 0x200, 0x201, 0x202, 0x203 };
	u32 hChan[4];
	for (u32 i = 0; i < 4; i++) {
		hChan[i] = make_channel(0, pids[i]);
		ASSERT_EQ(zoka_descr_attach_pid(2, pids[i]), 0);
	}
	const u32 hPat = make_channel(0, 0);
	const u32 hNew = make_channel(0, 0x204);
	ASSERT_EQ(zoka_descr_attach_pid(-1, 0x200), 0);
	ASSERT_EQ(zoka_descr_attach_pid(-1, 0x201), 0);
	ASSERT_EQ(zoka_descr_attach_pid(2, 0x204), 0);
	ASSERT_EQ(slot(2).s32PidCount, 3);
	ASSERT_EQ(slot_pids(2), (std::vector<u32>{ 0x204, 0x202, 0x203 }));
	ASSERT_NE(slot(2).hKey, 0u);

	set_cw(2, 0);
	EXPECT_EQ(key_of(hNew), slot(2).hKey);
	EXPECT_EQ(key_of(hChan[2]), slot(2).hKey);
	EXPECT_EQ(key_of(hChan[3]), slot(2).hKey) << "PID in the last used entry";
	EXPECT_EQ(key_of(hChan[0]), 0u);
	EXPECT_EQ(key_of(hChan[1]), 0u);
	EXPECT_EQ(key_of(hPat), 0u) << "an empty entry was taken for PID 0";
	EXPECT_EQ(zo_klog_find_sub("pid 0 "), 0u);
}

// PID 0 is stored, walked and removed like any other PID; the next addition does not
// take its entry for an empty one.
TEST_F(DescrTest, PidZeroIsAPidLikeAnyOther)
{
	const u32 hPat = make_channel(0, 0);
	const u32 hOther = make_channel(1, 0x300);
	ASSERT_EQ(zoka_descr_attach_pid(3, 0), 0);
	ASSERT_EQ(zoka_descr_attach_pid(3, 0x300), 0);
	EXPECT_EQ(slot(3).s32PidCount, 2);
	EXPECT_EQ(slot_pids(3), (std::vector<u32>{ 0, 0x300 }));

	set_cw(3, 1);
	EXPECT_EQ(key_of(hPat), slot(3).hKey);
	EXPECT_EQ(key_of(hOther), slot(3).hKey);
	EXPECT_EQ(
	        zo_klog_find(fmt("pid %x attach to key %x ret %x\r\n", 0, slot(3).hKey, 0).c_str(),
	                     ZO_KLOG_DEFAULT),
	        1u);

	const u32 hKey = slot(3).hKey;
	ASSERT_EQ(zoka_descr_attach_pid(-1, 0), 0);
	EXPECT_FALSE(key_alive(hKey));
	EXPECT_EQ(slot(3).s32PidCount, 1);
	EXPECT_EQ(slot_pids(3), std::vector<u32>{ 0x300 });
	ASSERT_EQ(zoka_descr_attach_pid(3, 0x301), 0);
	EXPECT_EQ(slot_pids(3), (std::vector<u32>{ 0x301, 0x300 }));
}

} // namespace
