// A PES filter on a tuner port (live input, no flow control) whose channel ring
// overflows behind a slow consumer. The schedule is fixed: the consumer holds the pump
// inside its callback for the first PES of a round while a burst of PES packets of
// varied sizes, several times the ring, goes through the engine; then it lets go and
// the pump delivers what the ring kept. Every PES the consumer receives must be one
// PES packet of the input, whole, in order, and delivered + dropped must equal sent.
#include "flt_harness.h"

#include <condition_variable>

using namespace flt;

namespace
{

constexpr s32 kSlot = 70; // demux 1
constexpr u32 kDmx = 1;
constexpr u32 kTuner = 0;
constexpr u16 kPid = 0x0321;
constexpr u32 kRing = 4096; // pieces of at most 2048 bytes

// PES packet number seq, with its number in its first payload bytes.
Bytes numbered_pes(u32 seq, size_t payload_len)
{
	Bytes payload(payload_len < 4 ? 4 : payload_len);
	payload[0] = static_cast<u8>(seq >> 24);
	payload[1] = static_cast<u8>(seq >> 16);
	payload[2] = static_cast<u8>(seq >> 8);
	payload[3] = static_cast<u8>(seq);
	for (size_t k = 4; k < payload.size(); k++)
		payload[k] = static_cast<u8>(seq * 29 + k * 3);
	return zotest::make_pes(0xBD, payload);
}

// The consumer: records every PES; the first of a round holds the pump until released.
struct SlowConsumer {
	std::mutex m;
	std::condition_variable cv;
	std::vector<Bytes> got;
	bool hold_next = false; // the next callback waits for release()
	bool holding = false;   // a callback is waiting now
	void arm()
	{
		std::lock_guard<std::mutex> g(m);
		hold_next = true;
	}
	bool wait_holding()
	{
		std::unique_lock<std::mutex> lk(m);
		return cv.wait_for(lk, std::chrono::seconds(20), [&] { return holding; });
	}
	void release()
	{
		std::lock_guard<std::mutex> g(m);
		holding = false;
		cv.notify_all();
	}
	void on_data(const u8 *data, u32 len)
	{
		std::unique_lock<std::mutex> lk(m);
		got.emplace_back(data, data + len);
		if (!hold_next)
			return;
		hold_next = false;
		holding = true;
		cv.notify_all();
		// Bounded, so that a broken test cannot hang the pump for ever.
		cv.wait_for(lk, std::chrono::seconds(30), [&] { return !holding; });
	}
};

SlowConsumer *g_consumer = nullptr;

s32 slow_user_cb(s32 id, u8 *data, u32 len)
{
	if (id == kSlot && g_consumer)
		g_consumer->on_data(data, len);
	return 0;
}

class PesOverflow : public ServiceTest
{
};

TEST_F(PesOverflow, TunerPortDeliversWholePesOnlyAndCountsTheRest)
{
	SlowConsumer consumer;
	g_consumer = &consumer;
	zoka_demux_init(slow_user_cb);
	ASSERT_EQ(ZO_UNF_DMX_DetachTSPort(kDmx), 0);
	ASSERT_EQ(ZO_UNF_DMX_AttachTSPort(kDmx, kTuner), 0);

	// A channel of the PID with a small ring, which the PES filter takes.
	DmxChanAttr attr;
	ASSERT_EQ(ZO_UNF_DMX_GetChannelDefaultAttr(&attr), 0);
	attr.u32BufSize = kRing;
	attr.enChannelType = 1;
	attr.enOutputMode = 1;
	attr.u32ChanOption = 0;
	u32 h = 0;
	ASSERT_EQ(ZO_UNF_DMX_CreateChannel(kDmx, &attr, &h), 0);
	ASSERT_EQ(ZO_UNF_DMX_SetChannelPID(h, kPid), 0);
	PesFilterReq req;
	std::memset(&req, 0, sizeof(req));
	req.s32Filterid = kSlot;
	req.u16Pid = kPid;
	req.u32Enable = 1;
	req.u32PesType = 20;
	ASSERT_EQ(zoka_pes_filter_start(&req), 0);
	ASSERT_EQ(slot_channel(kSlot), h);

	std::vector<Bytes> sent;
	u8 cc = 0;
	auto feed = [&](const Bytes &pes) {
		sent.push_back(pes);
		const Bytes ts = zotest::packetize_pes(kPid, pes, cc);
		ASSERT_EQ(zo_sim_tuner_feed(kTuner, ts.data(), static_cast<u32>(ts.size())), 0);
	};
	u32 seq = 0;
	for (u32 round = 0; round < 12; round++) {
		SCOPED_TRACE("round " + std::to_string(round));
		consumer.arm();
		feed(numbered_pes(seq++, 200));
		ASSERT_TRUE(consumer.wait_holding()) << "the first PES of the round never came";
		// The burst: 300 bytes to about 7 KiB, some larger than the whole ring.
		for (u32 i = 0; i < 10; i++)
			feed(numbered_pes(seq++, 300 + ((round * 7 + i * 13) * 389) % 6800));
		zo_sim_drain();
		consumer.release();
		ASSERT_TRUE(delivered({ h }));
	}

	ZoSimChannelInfo info;
	std::memset(&info, 0, sizeof(info));
	ASSERT_EQ(zo_sim_channel_info(h, &info), 0);
	FltStats st;
	ASSERT_EQ(ZO_FILTER_GetStats(&st), 0);
	EXPECT_EQ(zoka_pes_filter_stop(&req), 0);
	zoka_demux_init(nullptr);
	g_consumer = nullptr;

	std::lock_guard<std::mutex> g(consumer.m);
	// In order, each one packet of the input exactly.
	size_t j = 0;
	for (size_t i = 0; i < consumer.got.size(); i++) {
		while (j < sent.size() && sent[j] != consumer.got[i])
			j++;
		ASSERT_LT(j, sent.size()) << "delivery " << i << " (" << consumer.got[i].size()
		                          << " bytes) is not one of the PES packets still due";
		j++;
	}
	EXPECT_GT(info.u32DropRingFull, 0u) << "the ring never overflowed";
	EXPECT_EQ(consumer.got.size() + info.u32DropRingFull, sent.size())
	        << "sent " << sent.size() << ", delivered " << consumer.got.size() << ", dropped "
	        << info.u32DropRingFull;
	EXPECT_EQ(st.u32PesPartial, 0u) << "blocks of part of a packet on a packet-sized ring";
	EXPECT_GT(consumer.got.size(), 12u) << "no burst packet got through";
}

} // namespace
