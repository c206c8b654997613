// A fault the sweep found: when the driver refuses to destroy a key slot's descrambler
// as its last PID is removed, the slot must not simply forget the descrambler. The
// refusal is logged and a later call of the service, or the shutdown of the key slots,
// destroys it, so that it is not held in the driver for good.
#include "zo_harness.h"

#include <zodemux/zo_descrambler.h>

namespace
{

constexpr u16 kPid = 0x0101;

TEST(KeySlot, RefusedDescramblerDestroyIsNotForgotten)
{
	zo_sim_reset();
	zo_klog_clear();
	ASSERT_EQ(ZO_FILTER_Init(), 0);
	ASSERT_EQ(ZO_UNF_DMX_AttachTSPort(0, 128), 0);
	PesFilterReq pes;
	std::memset(&pes, 0, sizeof(pes));
	pes.s32Filterid = 3;
	pes.u16Pid = kPid;
	pes.u32Enable = 1;
	pes.u32PesType = 20;
	ASSERT_EQ(zoka_pes_filter_start(&pes), 0);
	ASSERT_EQ(zoka_descr_attach_pid(0, kPid), 0);
	ZoSimLive live;
	zo_sim_live(&live);
	ASSERT_EQ(live.u32Descramblers, 1u);

	// The last PID leaves the slot; its descrambler's destroy is refused once.
	zo_sim_fail_nth("ZO_DRV_DMX_DestroyDescrambler", 1, 0);
	(void)zoka_descr_attach_pid(-1, kPid);
	EXPECT_GT(zo_klog_count(), 0u) << "the refused destroy was not logged";
	// Whatever comes next, the descrambler must not stay behind.
	(void)zoka_descr_attach_pid(-1, kPid);
	(void)zoka_descr_info_destory();
	EXPECT_EQ(zoka_pes_filter_stop(&pes), 0);
	EXPECT_EQ(ZO_FILTER_DeInit(), 0);
	zo_sim_live(&live);
	EXPECT_EQ(live.u32Descramblers, 0u) << "a descrambler the key slots forgot";
}

} // namespace
