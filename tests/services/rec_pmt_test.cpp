// PMT sections rebuilt by rec_dataCallback from single packets for record-backed filter
// slots: end to end from a recording of the sample, the collection rules, the byte test
// of filter bytes 1 to depth - 1, sections longer than the buffer, input that is not a
// packet, and the hand-back of the PID when a record-backed slot stops.
#include "rec_harness.h"

using namespace rectest;

namespace
{

constexpr u16 kPid = 0x1000;

// A packet without adaptation field: header, then 184 payload bytes (0xFF after the
// given ones).
Bytes raw(bool pusi, const Bytes &payload)
{
	Bytes p(188, 0xFF);
	p[0] = 0x47;
	p[1] = static_cast<u8>((pusi ? 0x40 : 0) | (kPid >> 8));
	p[2] = kPid & 0xFF;
	p[3] = 0x10;
	std::copy(payload.begin(), payload.begin() + std::min<size_t>(payload.size(), 184),
	          p.begin() + 4);
	return p;
}

// A PMT-like section of n bytes in total: table id, length, then bytes 3 and 4 as given
// and a counting body.
Bytes section(size_t n, u8 b3 = 0x00, u8 b4 = 0x01, u8 table_id = 0x02)
{
	Bytes s(n);
	for (size_t i = 0; i < n; i++)
		s[i] = static_cast<u8>(i * 7 + 1);
	s[0] = table_id;
	s[1] = static_cast<u8>(0xB0 | ((n - 3) >> 8));
	s[2] = static_cast<u8>(n - 3);
	s[3] = b3;
	s[4] = b4;
	return s;
}

// The packets of one section, the first with a pointer field of 0.
std::vector<Bytes> carry(const Bytes &sec)
{
	std::vector<Bytes> out;
	const size_t head = std::min<size_t>(sec.size(), 183);
	Bytes first(1 + head, 0x00); // the pointer field, then the section
	std::copy(sec.begin(), sec.begin() + head, first.begin() + 1);
	out.push_back(raw(true, first));
	for (size_t off = 183; off < sec.size(); off += 184)
		out.push_back(raw(false, Bytes(sec.begin() + off,
		                               sec.begin() + std::min(sec.size(), off + 184))));
	return out;
}

void feed(u32 id, const Bytes &pkt)
{
	Bytes copy = pkt; // rec_dataCallback takes a non-const pointer
	rec_dataCallback(id, copy.data(), static_cast<u32>(copy.size()));
}

void feed(u32 id, const std::vector<Bytes> &pkts)
{
	for (const Bytes &p : pkts)
		feed(id, p);
}

// What a section of n bytes arrives as: its bytes and the stuffing of its last packet.
Bytes collected(const Bytes &sec)
{
	Bytes out;
	for (const Bytes &p : carry(sec))
		out.insert(out.end(), p.begin() + 4, p.end());
	out.erase(out.begin()); // the pointer field, as a PMT begins
	return out;
}

FltAttr pmt_attr(std::initializer_list<u8> match = {}, std::initializer_list<u8> mask = {},
                 std::initializer_list<u8> negate = {})
{
	return flt::section_attr(0, kPid, match, mask, negate);
}

class RecPmtTest : public RecTest
{
      public:
	void make_slot(s32 id, const FltAttr &attr)
	{
		ASSERT_EQ(FltCreateRecordSlot(&attr, id), 0);
		EXPECT_EQ(g_FltAttrArr[id].hFilter, FLT_NO_HANDLE);
		EXPECT_EQ(g_FltAttrArr[id].hChannel, FLT_NO_HANDLE);
		EXPECT_EQ(ZO_FILTER_Start(id), -1) << "nothing to attach";
		EXPECT_EQ(ZO_FILTER_IsEnable(id), 1);
	}
	std::vector<Bytes> got(s32 id) { return flt::rec().data_of(id, FLT_CB_DATA); }
};

// The sample's PMT packets, taken from a recording as the consumer's record callback
// receives them and fed one by one: each PMT reaches the slot when the next one begins,
// as the section followed by the stuffing of its packet.
TEST_F(RecPmtTest, SamplePmtRebuiltFromARecording)
{
	const s32 id = 9;
	FltAttr attr = flt::section_attr(
	        0, si_.pmt_pid,
	        { 0x02, static_cast<u8>(si_.program >> 8), static_cast<u8>(si_.program) });
	make_slot(id, attr);
	const u16 pmt = si_.pmt_pid;
	on_call() = [pmt](u32, u8 *data, u32 len) {
		for (u32 off = 0; off + 188 <= len; off += 188)
			if (zotest::packet_pid(data + off) == pmt)
				rec_dataCallback(id, data + off, 188);
	};
	add_group(0, 0x100, { 0, pmt });
	record_notify(0, pmt, id, 1);
	ASSERT_TRUE(feed_recorded(sample_));

	const std::vector<Bytes> secs = zotest::parse_sections(sample_, pmt);
	const size_t starts = [&] {
		size_t n = 0;
		for (size_t i = 0; i < sample_.size(); i += 188)
			n += zotest::packet_pid(&sample_[i]) == pmt && (sample_[i + 1] & 0x40);
		return n;
	}();
	ASSERT_GT(starts, 10u);
	const std::vector<Bytes> rebuilt = got(id);
	ASSERT_EQ(rebuilt.size(), starts - 1) << "the last waits for a next start";
	for (const Bytes &r : rebuilt) {
		ASSERT_GE(r.size(), secs[0].size());
		EXPECT_TRUE(std::equal(secs[0].begin(), secs[0].end(), r.begin()))
		        << "begins with the PMT itself";
		for (size_t i = secs[0].size(); i < r.size(); i++)
			ASSERT_EQ(r[i], 0xFF) << "then the packet's stuffing";
	}

	// Another program number at filter bytes 1 and 2: nothing passes.
	flt::rec().clear();
	ASSERT_EQ(ZO_FILTER_Stop(id), -1);
	attr.au8Match[2] ^= 0x01;
	make_slot(id, attr);
	record_notify(0, pmt, id, 1);
	ASSERT_TRUE(feed_recorded(sample_));
	EXPECT_EQ(got(id).size(), 0u);
}

// The collection rules, one case each: the slot's filter, the packets fed, and the
// sections that reach the slot (each test starts from an idle collection).
struct CollectCase {
	const char *name;
	FltAttr attr;
	std::vector<Bytes> packets;
	std::vector<Bytes> want;
	u32 drops = 0; // sections dropped as too long
};

std::vector<Bytes> operator+(std::vector<Bytes> a, const std::vector<Bytes> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

TEST_F(RecPmtTest, CollectionRules)
{
	const Bytes s300 = section(300), s100 = section(100, 0x00, 0x10);
	const Bytes s100b = section(100, 0x00, 0x11);
	Bytes not_pmt = section(50, 0x00, 0x01, 0x42);
	const Bytes next = raw(true, { 0x00, 0x02, 0xB0, 0x05 }); // any start ends a section
	Bytes from_pointer(184, 0xFF);
	from_pointer[0] = 0x00;
	std::copy(not_pmt.begin(), not_pmt.end(), from_pointer.begin() + 1);
	const Bytes s919 = section(183 + 4 * 184), s920 = section(183 + 4 * 184 + 1);

	// A start of six bytes: pointer field 0 and table id 0x02, one byte collected.
	const Bytes tiny = { 0x47, static_cast<u8>(0x40 | (kPid >> 8)), kPid & 0xFF, 0x10, 0x00,
		             0x02 };
	FltAttr pes = pmt_attr({ 0x02, 0x77, 0x77 });
	pes.u32FltType = 1;
	const CollectCase cases[] = {
		{ "300 bytes in two packets arrive as 2 x 188 - 9 bytes at the next start",
		  pmt_attr(),
		  carry(s300) + std::vector<Bytes>{ next },
		  { collected(s300) } },
		{ "a packet before any start is dropped",
		  pmt_attr(),
		  std::vector<Bytes>{ raw(false, Bytes(184, 0x11)) } + carry(s100) +
		          std::vector<Bytes>{ next },
		  { collected(s100) } },
		{ "not a PMT: collected from the pointer field on",
		  pmt_attr(),
		  carry(not_pmt) + std::vector<Bytes>{ next },
		  { from_pointer } },
		{ "depth 3: byte 0 not tested, bytes 3 and 4 are",
		  pmt_attr({ 0x55, 0x00, 0x10 }),
		  carry(s100) + carry(s100b) + std::vector<Bytes>{ next },
		  { collected(s100) } },
		{ "a negated byte passes when it differs",
		  pmt_attr({ 0x02, 0x00, 0x10 }, {}, { 0, 0, 1 }),
		  carry(s100) + carry(s100b) + std::vector<Bytes>{ next },
		  { collected(s100b) } },
		{ "a PES slot passes without a test",
		  pes,
		  carry(s100) + std::vector<Bytes>{ next },
		  { collected(s100) } },
		{ "a start and four more packets fit the buffer",
		  pmt_attr(),
		  carry(s919) + std::vector<Bytes>{ next },
		  { collected(s919) } },
		{ "a sixth packet does not: the section is dropped, the next one arrives",
		  pmt_attr(),
		  carry(s920) + carry(s100) + std::vector<Bytes>{ next },
		  { collected(s100) },
		  1 },
		{ "a section shorter than the filter bytes fails, whatever the buffer held before",
		  pmt_attr({ 0x02, 0x00, 0x10 }),
		  carry(s100) + std::vector<Bytes>{ tiny, next },
		  { collected(s100) } },
	};
	u32 dropped = 0;
	for (const CollectCase &c : cases) {
		SCOPED_TRACE(c.name);
		flt::rec().clear();
		pmt_section_remain = 0;
		if (g_FltAttrArr[3].bStarted) {
			ASSERT_EQ(ZO_FILTER_Stop(3), -1);
		}
		make_slot(3, c.attr);
		feed(3, c.packets);
		const std::vector<Bytes> g = got(3);
		ASSERT_EQ(g.size(), c.want.size());
		for (size_t i = 0; i < g.size(); i++)
			EXPECT_TRUE(g[i] == c.want[i]) << i << ": " << g[i].size() << " bytes";
		dropped += c.drops;
	}
	EXPECT_EQ(pmt_section_dropped, dropped);
	EXPECT_EQ(zo_klog_find("pmt section longer than 1024 bytes dropped\n", ZO_KLOG_DEFAULT),
	          dropped);
}

// Calls that are not a packet, or that name no record-backed started slot, have no
// effect and leave the section being collected as it was.
TEST_F(RecPmtTest, CallsWithoutEffect)
{
	make_slot(3, pmt_attr());
	FltAttr no_cb = pmt_attr();
	no_cb.pfnCallback = nullptr;
	make_slot(4, no_cb);
	ASSERT_EQ(FltCreateRecordSlot(&no_cb, 5), 0); // created, never started
	FltAttr drv = flt::section_attr(0, 0x300);
	ASSERT_EQ(ZO_FILTER_Creat(&drv, 6), 0);
	ASSERT_EQ(ZO_FILTER_Start(6), 0); // driver-backed
	make_slot(7, pmt_attr());
	ASSERT_EQ(ZO_FILTER_Stop(7), -1); // stopped

	const Bytes s300 = section(300);
	const std::vector<Bytes> pkts = carry(s300);
	feed(3, pkts[0]);
	Bytes junk = raw(true, section(20, 0x99, 0x99));
	Bytes longer = junk;
	longer.resize(18800, 0x47);
	// Exactly sized copies, so that a read beyond the given length is caught.
	for (size_t len : { 0, 1, 4 }) {
		std::unique_ptr<u8[]> p(new u8[len ? len : 1]);
		std::memcpy(p.get(), junk.data(), len);
		rec_dataCallback(3, p.get(), static_cast<u32>(len));
	}
	rec_dataCallback(3, longer.data(), static_cast<u32>(longer.size()));
	rec_dataCallback(3, nullptr, 188);
	for (u32 id : { 192u, 0xFFFFFFFFu, 5u, 6u, 7u, 100u })
		feed(id, junk);
	feed(3, pkts[1]);
	feed(3, raw(true, {}));
	const std::vector<Bytes> g = got(3);
	ASSERT_EQ(g.size(), 1u);
	EXPECT_TRUE(g[0] == collected(s300)) << "the section went on undisturbed";
	// A slot without a callback: its finished section is dropped.
	feed(4, carry(section(100)));
	feed(4, raw(true, {}));
	EXPECT_EQ(flt::rec().count(6, FLT_CB_DATA), 0u) << "the pump feeds slot 6, not this";
	EXPECT_EQ(ZO_FILTER_Stop(6), 0);
}

// A started record-backed slot gets its PID tagged through record_notify; its stop
// hands the PID back (filter id cleared in every record) and feeds it no more.
TEST_F(RecPmtTest, StopHandsThePidBack)
{
	add_group(0, 0x100, { 0, kPid });
	add_group(0, 0x200, { 0, kPid });
	make_slot(12, pmt_attr());
	record_notify(0, kPid, 12, 1);
	EXPECT_EQ(uniq_of(0, 1, kPid), 0x201u);
	EXPECT_EQ(writetsFifoInfo[0].astGroup[1].astPidRec[1].s32Filterid, 12);
	zo_klog_clear();
	EXPECT_EQ(ZO_FILTER_Stop(12), -1);
	EXPECT_EQ(zo_klog_find("!!!!!!!!!!disable the pid 1000 with 12 !!!!!!!!!!!!!\n",
	                       ZO_KLOG_DEFAULT),
	          1u);
	for (u32 g = 0; g < 2; g++)
		EXPECT_EQ(writetsFifoInfo[0].astGroup[g].astPidRec[1].s32Filterid, -1);
	EXPECT_EQ(writetsFifoInfo[0].astPidRef[1].s32Filterid, -1);
	EXPECT_EQ(g_FltAttrArr[12].bCreated, 0u);
	feed(12, carry(section(100)));
	feed(12, raw(true, {}));
	EXPECT_EQ(flt::rec().count(12, FLT_CB_DATA), 0u);
	EXPECT_EQ(ZO_FILTER_Stop(12), 0) << "already stopped";
}

// A record-backed slot is made only on a valid id, with a valid attribute, and never
// over a slot whose driver-backed or started filter would be lost.
TEST_F(RecPmtTest, RecordSlotRefusals)
{
	const FltAttr a = pmt_attr();
	FltAttr deep = a;
	deep.u32FilterDepth = 17;
	EXPECT_EQ(FltCreateRecordSlot(&a, 192), -1);
	EXPECT_EQ(flt::klog("invalid fltid:192!\n", flt::kErr), 1u);
	EXPECT_EQ(FltCreateRecordSlot(&a, -1), -1);
	EXPECT_EQ(flt::klog("invalid fltid:-1!\n", flt::kErr), 1u);
	EXPECT_EQ(FltCreateRecordSlot(&deep, 1), -1);
	EXPECT_EQ(flt::klog("invalid param!\n", flt::kErr), 1u);
	EXPECT_EQ(FltCreateRecordSlot(nullptr, 1), -1);

	FltAttr drv = flt::section_attr(0, 0x300);
	ASSERT_EQ(ZO_FILTER_Creat(&drv, 2), 0);
	const FltSlot before = g_FltAttrArr[2];
	EXPECT_EQ(FltCreateRecordSlot(&a, 2), -1);
	EXPECT_EQ(flt::klog("filter 2 in use!\n", flt::kErr), 1u);
	EXPECT_EQ(g_FltAttrArr[2].hFilter, before.hFilter);
	EXPECT_EQ(g_FltAttrArr[2].hChannel, before.hChannel);
	ASSERT_EQ(ZO_FILTER_Start(2), 0);
	EXPECT_EQ(FltCreateRecordSlot(&a, 2), -1);
	EXPECT_EQ(ZO_FILTER_Stop(2), 0);

	make_slot(3, a);
	EXPECT_EQ(FltCreateRecordSlot(&a, 3), -1) << "started";
	EXPECT_EQ(ZO_FILTER_Stop(3), -1);
	ASSERT_EQ(FltCreateRecordSlot(&a, 4), 0);
	EXPECT_EQ(FltCreateRecordSlot(&a, 4), 0) << "created, not started: nothing to lose";
	EXPECT_EQ(FltCreateRecordSlot(&a, 2), 0) << "the stopped slot is free again";

	ASSERT_EQ(ZO_FILTER_DeInit(), 0);
	EXPECT_EQ(FltCreateRecordSlot(&a, 5), -1);
	EXPECT_EQ(flt::klog("filter is not exist!\n", flt::kErr), 1u);
	ASSERT_EQ(ZO_FILTER_Init(), 0);
}

} // namespace
