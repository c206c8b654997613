// The consumer adapter: section and PES requests read field by field and turned into
// filters of the filter service, and the two callbacks between the service and the
// consumer's DmxUserDataCb.
#include "flt_harness.h"

#include <ostream>

#include <string>

using namespace flt;

namespace
{

class DemuxUser : public ServiceTest
{
      protected:
	static SecFilterReq sec_req(s32 id, u16 pid)
	{
		SecFilterReq r;
		std::memset(&r, 0, sizeof(r));
		r.s32Filterid = id;
		r.u32Enable = 1;
		r.u16Pid = pid;
		return r;
	}
	static PesFilterReq pes_req(s32 id, u16 pid, u32 type)
	{
		PesFilterReq r;
		std::memset(&r, 0xA5, sizeof(r)); // the fields not read hold junk
		r.s32Filterid = id;
		r.u16Pid = pid;
		r.u32Enable = 1;
		r.u32PesType = type;
		return r;
	}
	static DmxFilterAttr driver_filter(s32 id)
	{
		DmxFilterAttr f;
		std::memset(&f, 0xEE, sizeof(f));
		EXPECT_EQ(ZO_UNF_DMX_GetFilterAttr(g_FltAttrArr[id].hFilter, &f), 0);
		return f;
	}
};

struct SecCase {
	const char *name;
	s32 id;
	std::vector<u8> match, mask, negate;
	u32 flags;
	u32 depth;
	std::vector<u8> flt_mask; // the first depth filter mask bytes
	u32 crc_flag, crc_mode;
};

void PrintTo(const SecCase &c, std::ostream *os)
{
	*os << c.name;
}

const SecCase kSecCases[] = {
	{ "AllMasksZeroDepthZero", 5, { 0x42, 0x11 }, {}, { 1 }, 0, 0, {}, 0, 0 },
	{ "MaskInvertedDepthFromLastNonZero",
	  70,
	  { 0x46, 0x12, 0x34, 0xC0 },
	  { 0xFF, 0x00, 0x00, 0xF0 },
	  {},
	  0,
	  4,
	  { 0x00, 0xFF, 0xFF, 0x0F },
	  0,
	  0 },
	{ "NegateFiveStoredAsOneCrcBit", 130, { 0x02 }, { 0xFF }, { 5 }, 1, 1, { 0x00 }, 2, 3 },
	{ "OnlyBitZeroOfFlagsIsRead", 64, { 0x4E }, { 0x0F }, {}, 0xFFFFFFFE, 1, { 0xF0 }, 0, 0 },
	{ "DepthSixteen", 191, std::vector<u8>(16, 0x33), std::vector<u8>(16, 0x81),
	  std::vector<u8>(16, 0x02), 1, 16, std::vector<u8>(16, 0x7E), 2, 3 },
};

class SectionRequest : public DemuxUser, public ::testing::WithParamInterface<SecCase>
{
};

TEST_P(SectionRequest, BecomesTheFilterItDescribes)
{
	const SecCase &c = GetParam();
	SecFilterReq r = sec_req(c.id, 0x345);
	for (size_t k = 0; k < 16; k++) {
		r.au8Match[k] = k < c.match.size() ? c.match[k] : 0x99; // beyond: junk
		r.au8Mask[k] = k < c.mask.size() ? c.mask[k] : 0;
		r.au8Negate[k] = k < c.negate.size() ? c.negate[k] : 0;
	}
	r.u32TimeoutMs = 1234;
	r.u32Flags = c.flags;
	ASSERT_EQ(zoka_section_filter_start(&r), 0);
	EXPECT_EQ(ZO_FILTER_IsEnable(c.id), 1);

	const FltAttr &a = g_FltAttrArr[c.id].stAttr;
	EXPECT_EQ(a.u32DmxId, static_cast<u32>(c.id / 64));
	EXPECT_EQ(a.u32Pid, 0x345u);
	EXPECT_EQ(a.u32DirectMode, 1u);
	EXPECT_EQ(a.pu8UserBuf, nullptr);
	EXPECT_EQ(a.u32UserBufSize, 0u);
	EXPECT_EQ(a.u32FltType, 0u);
	EXPECT_EQ(a.u32CrcFlag, c.crc_flag);
	EXPECT_EQ(a.u32TimeoutMs, 1234u);
	EXPECT_NE(a.pfnCallback, nullptr);
	ASSERT_EQ(a.u32FilterDepth, c.depth);
	for (u32 k = 0; k < 16; k++) {
		SCOPED_TRACE(k);
		const bool in = k < c.depth;
		EXPECT_EQ(a.au8Match[k], in ? r.au8Match[k] : 0);
		EXPECT_EQ(a.au8Mask[k], in ? c.flt_mask[k] : 0);
		EXPECT_EQ(a.au8Negate[k], in && r.au8Negate[k] ? 1 : 0);
	}
	const DmxFilterAttr f = driver_filter(c.id);
	EXPECT_EQ(f.u32FilterDepth, c.depth);
	EXPECT_EQ(std::memcmp(f.au8Match, a.au8Match, 16), 0);
	EXPECT_EQ(std::memcmp(f.au8Mask, a.au8Mask, 16), 0);
	EXPECT_EQ(std::memcmp(f.au8Negate, a.au8Negate, 16), 0);

	const ZoSimChannelInfo ch = channel_info(g_FltAttrArr[c.id].hChannel);
	EXPECT_EQ(ch.u32DmxId, static_cast<u32>(c.id / 64));
	EXPECT_EQ(ch.u32Pid, 0x345u);
	EXPECT_EQ(ch.stAttr.enChannelType, 0u);
	EXPECT_EQ(ch.stAttr.enCrcMode, c.crc_mode);
	EXPECT_EQ(ch.bOpen, 1u);

	EXPECT_EQ(zoka_section_filter_stop(&r), 0);
	EXPECT_EQ(ZO_FILTER_IsEnable(c.id), 0);
	EXPECT_EQ(live().u32Channels, 0u);
	EXPECT_EQ(live().u32Filters, 0u);
}

INSTANTIATE_TEST_SUITE_P(DemuxUser, SectionRequest, ::testing::ValuesIn(kSecCases),
                         [](const ::testing::TestParamInfo<SecCase> &i) {
	                         return std::string(i.param.name);
                         });

TEST_F(DemuxUser, PesRequestBecomesAPesFilter)
{
	struct Case {
		s32 id;
		u32 type;
		u32 depth;
	};
	for (const Case &c : { Case{ 8, 20, 0 }, Case{ 72, 0, 1 }, Case{ 150, 21, 1 } }) {
		SCOPED_TRACE(c.id);
		PesFilterReq r = pes_req(c.id, 0x101, c.type);
		ASSERT_EQ(zoka_pes_filter_start(&r), 0);
		const FltAttr &a = g_FltAttrArr[c.id].stAttr;
		EXPECT_EQ(a.u32DmxId, static_cast<u32>(c.id / 64));
		EXPECT_EQ(a.u32Pid, 0x101u);
		EXPECT_EQ(a.u32FltType, 1u);
		EXPECT_EQ(a.u32DirectMode, 1u);
		EXPECT_EQ(a.u32CrcFlag, 0u);
		EXPECT_EQ(a.u32TimeoutMs, 0u);
		EXPECT_EQ(a.u32FilterDepth, c.depth);
		const DmxFilterAttr f = driver_filter(c.id);
		EXPECT_EQ(f.u32FilterDepth, c.depth);
		EXPECT_EQ(f.au8Match[0], c.depth ? 0xBD : 0x00);
		EXPECT_EQ(f.au8Mask[0], 0x00);
		EXPECT_EQ(f.au8Negate[0], 0x00);
		const ZoSimChannelInfo ch = channel_info(g_FltAttrArr[c.id].hChannel);
		EXPECT_EQ(ch.stAttr.enChannelType, 1u);
		EXPECT_EQ(ch.u32DmxId, static_cast<u32>(c.id / 64));
		EXPECT_EQ(zoka_pes_filter_stop(&r), 0);
	}
	EXPECT_EQ(live().u32Filters, 0u);
}

TEST_F(DemuxUser, RequestNotEnabledDoesNothing)
{
	for (u32 enable : { 0u, 2u, 0xFFFFFFFFu }) {
		SCOPED_TRACE(enable);
		SecFilterReq s = sec_req(10, 0x100);
		s.u32Enable = enable;
		PesFilterReq p = pes_req(11, 0x101, 20);
		p.u32Enable = enable;
		EXPECT_EQ(zoka_section_filter_start(&s), 0);
		EXPECT_EQ(zoka_pes_filter_start(&p), 0);
	}
	EXPECT_EQ(g_FltAttrArr[10].bCreated, 0u);
	EXPECT_EQ(g_FltAttrArr[11].bCreated, 0u);
	EXPECT_EQ(filter_op_calls(), 0u);
}

TEST_F(DemuxUser, RefusedCreateIsLoggedTwice)
{
	for (s32 id : { 192, -1, -64 }) {
		SCOPED_TRACE(id);
		zo_klog_clear();
		SecFilterReq s = sec_req(id, 0x100);
		s.au8Mask[0] = 0xFF;
		PesFilterReq p = pes_req(id, 0x101, 0);
		EXPECT_EQ(zoka_section_filter_start(&s), -1);
		EXPECT_EQ(zoka_pes_filter_start(&p), -1);
		const std::string msg = "invalid fltid:" + std::to_string(id) + "!\n";
		EXPECT_EQ(klog(msg.c_str(), kErr), 2u);
		EXPECT_EQ(klog("call ZO_FILTER_Creat failed!\n", ZO_KLOG_DEFAULT), 2u);
		EXPECT_EQ(zoka_section_filter_stop(&s), -1);
		EXPECT_EQ(zoka_pes_filter_stop(&p), -1);
	}
	EXPECT_EQ(live().u32Filters, 0u);
	EXPECT_EQ(zoka_section_filter_start(nullptr), -1);
	EXPECT_EQ(zoka_pes_filter_start(nullptr), -1);
	EXPECT_EQ(zoka_section_filter_stop(nullptr), -1);
	EXPECT_EQ(zoka_pes_filter_stop(nullptr), -1);
}

TEST(DemuxUserClosed, StartBeforeTheServiceIsRefused)
{
	zo_sim_reset();
	zo_klog_clear();
	SecFilterReq s;
	std::memset(&s, 0, sizeof(s));
	s.s32Filterid = 3;
	s.u32Enable = 1;
	EXPECT_EQ(zoka_section_filter_start(&s), -1);
	ASSERT_EQ(zo_klog_count(), 2u);
	char text[64];
	EXPECT_EQ(zo_klog_get(0, text, sizeof(text)), 3);
	EXPECT_STREQ(text, "filter is not exist!\n");
	EXPECT_EQ(zo_klog_get(1, text, sizeof(text)), ZO_KLOG_DEFAULT);
	EXPECT_STREQ(text, "call ZO_FILTER_Creat failed!\n");
}

TEST_F(DemuxUser, StopOfAStoppedFilterAnswersZero)
{
	SecFilterReq s = sec_req(20, 0x100);
	ASSERT_EQ(zoka_section_filter_start(&s), 0);
	ASSERT_EQ(zoka_section_filter_stop(&s), 0);
	zo_klog_clear();
	EXPECT_EQ(zoka_section_filter_stop(&s), 0);
	EXPECT_EQ(klog("filter already stoped!\n", kErr), 1u);
}

// The adapter's callbacks, called as the service calls them.
TEST_F(DemuxUser, CallbacksPassDataOnlyForEnabledFilters)
{
	SecFilterReq s = sec_req(33, 0x1300);
	PesFilterReq p = pes_req(34, 0x1301, 20);
	ASSERT_EQ(zoka_section_filter_start(&s), 0);
	ASSERT_EQ(zoka_pes_filter_start(&p), 0);
	u8 data[5] = { 1, 2, 3, 4, 5 };
	for (s32 id : { 33, 34 }) {
		SCOPED_TRACE(id);
		const FltCallback cb = g_FltAttrArr[id].stAttr.pfnCallback;
		ASSERT_NE(cb, nullptr);
		rec().clear();
		zo_klog_clear();

		// Data of either kind goes on as it is; the kind and aux word stay behind (for
		// a PES filter the aux word is the block's type: a whole packet).
		const u32 aux = id == 34 ? static_cast<u32>(DMX_DATA_WHOLE) : 7u;
		EXPECT_EQ(cb(id, FLT_CB_DATA, aux, data, 5), 0);
		EXPECT_EQ(cb(id, FLT_CB_COPIED, aux, data, 3), 0);
		std::vector<Delivery> log = rec().all();
		ASSERT_EQ(log.size(), 2u);
		EXPECT_EQ(log[0].id, id);
		EXPECT_EQ(log[0].kind, kKindUser);
		EXPECT_EQ(log[0].ptr, data);
		EXPECT_EQ(log[0].data.size(), 5u);
		EXPECT_EQ(log[1].data.size(), 3u);

		// A time-out is only logged.
		EXPECT_EQ(cb(id, FLT_CB_TIMEOUT, 0, nullptr, 0), 0);
		const std::string tmo = ">>>>id:" + std::to_string(id) + " time out!\n";
		EXPECT_EQ(klog(tmo.c_str(), ZO_KLOG_DEFAULT), 1u);
		EXPECT_EQ(rec().all().size(), 2u);

		// Without a consumer callback data is dropped without a word.
		zoka_demux_init(nullptr);
		zo_klog_clear();
		EXPECT_EQ(cb(id, FLT_CB_DATA, 0, data, 5), 0);
		EXPECT_EQ(zo_klog_count(), 0u);
		EXPECT_EQ(rec().all().size(), 2u);
		zoka_demux_init(user_cb);
	}

	// A PES consumer gets whole PES packets only: a head, body or tail block holds
	// part of a packet and is counted instead of passed on.
	{
		const FltCallback pes_cb = g_FltAttrArr[34].stAttr.pfnCallback;
		rec().clear();
		FltStats before;
		ASSERT_EQ(ZO_FILTER_GetStats(&before), 0);
		for (u32 type : { DMX_DATA_HEAD, DMX_DATA_BODY, DMX_DATA_TAIL })
			EXPECT_EQ(pes_cb(34, FLT_CB_DATA, type, data, 5), 0);
		EXPECT_EQ(rec().all().size(), 0u) << "part of a PES packet reached the consumer";
		FltStats after;
		ASSERT_EQ(ZO_FILTER_GetStats(&after), 0);
		EXPECT_EQ(after.u32PesPartial, before.u32PesPartial + 3);
	}

	// Once stopped, data is dropped with a message.
	const FltCallback sec_cb = g_FltAttrArr[33].stAttr.pfnCallback;
	ASSERT_EQ(zoka_section_filter_stop(&s), 0);
	rec().clear();
	EXPECT_EQ(sec_cb(33, FLT_CB_DATA, 0, data, 5), 0);
	EXPECT_EQ(klog("s32Filterid 33 maybe stop\n", ZO_KLOG_DEFAULT), 1u);
	EXPECT_EQ(rec().all().size(), 0u);
	ASSERT_EQ(zoka_pes_filter_stop(&p), 0);
}

TEST_F(DemuxUser, StartingAnIdAgainReplacesItsFilter)
{
	SecFilterReq a = sec_req(7, 0x400);
	SecFilterReq b = sec_req(7, 0x401);
	ASSERT_EQ(zoka_section_filter_start(&a), 0);
	const u32 first = g_FltAttrArr[7].hChannel;
	ASSERT_EQ(zoka_section_filter_start(&b), 0);
	// The first filter's channel is gone (its handle may serve the new one).
	EXPECT_FALSE(channel_info(first).bExists && channel_info(first).u32Pid == 0x400u);
	EXPECT_EQ(live().u32Filters, 1u);
	EXPECT_EQ(live().u32Channels, 1u);
	EXPECT_EQ(channel_info(g_FltAttrArr[7].hChannel).u32Pid, 0x401u);
	EXPECT_EQ(zoka_section_filter_stop(&b), 0);
	EXPECT_EQ(live().u32Filters, 0u);
}

} // namespace
