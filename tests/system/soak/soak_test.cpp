// Soak with exact accounting. Sections on four PIDs carry a sequence number each; a
// feeder pushes them steadily while one filter per PID stays started and other filters
// on the same PIDs (and on a PID of their own) are started and stopped every few
// milliseconds from another thread.
//   - A filter that stays started receives its PID's sections once each, in order; what
//     it misses is exactly what the channel's drop counter counts (pushed = delivered +
//     dropped), and from a RAM port with a consumer that keeps up nothing is dropped.
//   - A filter started and stopped again receives, in each period, an unbroken run of
//     its sections, in order, later than those of its earlier periods.
//   - Every delivery is a whole section with its CRC right.
//   - PES packets of varied sizes (a few hundred bytes to several KiB) on a PID of their
//     own, read by a PES filter whose channel has a ring of a few packets: every PES the
//     consumer receives is exactly one PES packet of the input, in order, and what it
//     misses is exactly what the channel's drop counter counts.
// Then the same with the stream on a tuner port and a consumer slowed down, so that the
// channels overflow: the drops account for exactly what is missing.
//
// The run lasts a few seconds; ZO_SOAK_SECONDS sets another length (scripts/soak-long).
#include "zo_harness.h"

#include <atomic>
#include <cstdlib>

using zoh::Bytes;

namespace
{

constexpr u32 kPids = 4;
constexpr u16 kPidBase = 0x0200;
constexpr u16 kPidChurnOnly = 0x0210; // only churned filters: its channel comes and goes
constexpr u8 kTidEven = 0x50;
constexpr u8 kTidOdd = 0x51;
constexpr u32 kChurnSlots = 12;
constexpr u16 kPidPes = 0x0220;
constexpr u32 kPesSlot = kPids + kChurnSlots; // after the steady and churned slots
constexpr u32 kPesPerChunk = 2;               // PES packets per round of sections
constexpr u32 kPesRing = 16 * 1024;           // the PES channel's ring: a few packets
constexpr u8 kPesStreamId = 0xBD;

// PES packet number seq: its number in the first four payload bytes, then a pattern,
// 300 to about 6300 bytes in all.
Bytes pes_of(u32 seq)
{
	Bytes payload(4 + 290 + (seq * 1237) % 6000);
	payload[0] = static_cast<u8>(seq >> 24);
	payload[1] = static_cast<u8>(seq >> 16);
	payload[2] = static_cast<u8>(seq >> 8);
	payload[3] = static_cast<u8>(seq);
	for (size_t k = 4; k < payload.size(); k++)
		payload[k] = static_cast<u8>(seq * 13 + k * 7);
	return zotest::make_pes(kPesStreamId, payload);
}

// The number of a PES packet made by pes_of, ~0u when it is not one of them exactly.
u32 pes_seq(const Bytes &pes)
{
	if (pes.size() < 9 + 4)
		return ~0u;
	const u32 seq = (u32(pes[9]) << 24) | (u32(pes[10]) << 16) | (u32(pes[11]) << 8) | pes[12];
	return pes_of(seq) == pes ? seq : ~0u;
}

double soak_seconds(double dflt)
{
	const char *env = std::getenv("ZO_SOAK_SECONDS");
	if (!env || !*env)
		return dflt;
	const double v = std::atof(env);
	return v > 0 ? v : dflt;
}

// What one slot received: sequence numbers, and period ends marked with ~0u.
struct SlotLog {
	std::vector<u32> seqs;
	u32 bad = 0; // deliveries that are not whole, right sections of the slot's PID
};

class Soak
{
      public:
	Soak(u32 dmx, bool slow) : dmx_(dmx), slow_(slow) {}

	s32 steady_slot(u32 k) const { return static_cast<s32>(dmx_ * FLT_PER_DMX + k); }
	s32 churn_slot(u32 k) const { return static_cast<s32>(dmx_ * FLT_PER_DMX + kPids + k); }
	s32 pes_slot() const { return static_cast<s32>(dmx_ * FLT_PER_DMX + kPesSlot); }
	u16 pid_of_churn(u32 k) const
	{
		return k % 4 == 3 ? kPidChurnOnly : static_cast<u16>(kPidBase + k % kPids);
	}
	// Churn filters 0, 4, 8 take every section; the others only one table id.
	int tid_of_churn(u32 k) const { return k % 4 == 0 ? -1 : (k % 2 ? kTidOdd : kTidEven); }

	// The slot's PID and table id filter, from the slot alone (for the callback).
	void expect_of(s32 slot, u16 *pid, int *tid) const
	{
		const u32 k = static_cast<u32>(slot) - dmx_ * FLT_PER_DMX;
		if (k < kPids) {
			*pid = static_cast<u16>(kPidBase + k);
			*tid = -1;
		} else {
			*pid = pid_of_churn(k - kPids);
			*tid = tid_of_churn(k - kPids);
		}
	}

	SecFilterReq req(s32 slot) const
	{
		u16 pid = 0;
		int tid = -1;
		expect_of(slot, &pid, &tid);
		SecFilterReq q;
		std::memset(&q, 0, sizeof(q));
		q.s32Filterid = slot;
		q.u32Enable = 1;
		q.u16Pid = pid;
		if (tid >= 0) {
			q.au8Match[0] = static_cast<u8>(tid);
			q.au8Mask[0] = 0xFF;
		}
		q.u32Flags = 1; // CRC checked
		return q;
	}

	void on_data(s32 slot, const u8 *data, u32 len)
	{
		const Bytes s(data, data + len);
		if (slot == pes_slot()) {
			on_pes(s);
			return;
		}
		u16 pid = 0;
		int tid = -1;
		expect_of(slot, &pid, &tid);
		const u32 seq = zoh::seq_of(s);
		// The table id extension carries the PID, the sequence number is in the body.
		const bool ok = len >= 16 && zotest::section_total_len(data) == len &&
		                zotest::section_crc_ok(s) && (tid < 0 || data[0] == tid) &&
		                data[0] == ((seq & 1) ? kTidOdd : kTidEven) &&
		                ((data[3] << 8) | data[4]) == pid;
		{
			std::lock_guard<std::mutex> g(m_);
			SlotLog &l = log_[slot];
			if (ok)
				l.seqs.push_back(seq);
			else
				l.bad++;
		}
		if (slow_)
			std::this_thread::sleep_for(std::chrono::microseconds(300));
	}
	void on_pes(const Bytes &pes)
	{
		const u32 seq = pes_seq(pes);
		{
			std::lock_guard<std::mutex> g(m_);
			SlotLog &l = log_[pes_slot()];
			if (seq != ~0u)
				l.seqs.push_back(seq);
			else
				l.bad++;
		}
		if (slow_)
			std::this_thread::sleep_for(std::chrono::microseconds(300));
	}
	void end_period(s32 slot)
	{
		std::lock_guard<std::mutex> g(m_);
		log_[slot].seqs.push_back(~0u);
	}
	SlotLog log(s32 slot)
	{
		std::lock_guard<std::mutex> g(m_);
		return log_[slot];
	}

	// The next stretch of stream: `per_pid` sections on each PID (and on the churn-only
	// PID), interleaved, with running counters.
	Bytes next_chunk(u32 per_pid)
	{
		Bytes out;
		for (u32 i = 0; i < per_pid; i++) {
			for (u32 p = 0; p <= kPids; p++) {
				const u16 pid =
				        p < kPids ? static_cast<u16>(kPidBase + p) : kPidChurnOnly;
				const u32 seq = pushed_[p]++;
				Bytes body(4 + 60 + (seq * 37) % 700);
				const Bytes tmp = zoh::seq_section(0, seq, body.size());
				// seq_section's table id and extension, replaced: table id by
				// parity, extension = PID, so that a delivery tells where it came
				// from.
				Bytes s = tmp;
				s[0] = (seq & 1) ? kTidOdd : kTidEven;
				s[3] = static_cast<u8>(pid >> 8);
				s[4] = static_cast<u8>(pid);
				const u32 crc = zotest::crc32_mpeg(s.data(), s.size() - 4);
				for (int k = 0; k < 4; k++)
					s[s.size() - 4 + k] = static_cast<u8>(crc >> (24 - 8 * k));
				const Bytes pk =
				        zotest::packetize_sections(pid, { s }, cc_[p], true);
				out.insert(out.end(), pk.begin(), pk.end());
			}
		}
		for (u32 i = 0; i < kPesPerChunk; i++) {
			const Bytes pk =
			        zotest::packetize_pes(kPidPes, pes_of(pes_pushed_++), pes_cc_);
			out.insert(out.end(), pk.begin(), pk.end());
		}
		return out;
	}
	u32 pushed(u32 p) const { return pushed_[p]; }
	u32 pes_pushed() const { return pes_pushed_; }

      private:
	u32 dmx_;
	bool slow_;
	std::mutex m_;
	std::map<s32, SlotLog> log_;
	u32 pushed_[kPids + 1] = {};
	u8 cc_[kPids + 1] = {};
	u32 pes_pushed_ = 0;
	u8 pes_cc_ = 0;
};

Soak *g_soak = nullptr;

s32 soak_cb(s32 id, u8 *data, u32 len)
{
	if (g_soak)
		g_soak->on_data(id, data, len);
	return 0;
}

struct Figures {
	u64 packets_in = 0;
	u64 pushed = 0, delivered = 0, dropped = 0;
	u64 churn_periods = 0, churn_deliveries = 0;
	u64 pes_pushed = 0, pes_delivered = 0, pes_dropped = 0, pes_bad = 0;
};

// One soak run on demux dmx; feed pushes bytes into the demux's port.
// until_drops: after the time, go on (with a bound) until a channel has dropped.
Figures run_soak(u32 dmx, bool slow, double seconds, u32 pace_us,
                 const std::function<bool(const Bytes &)> &feed, const std::function<s32()> &attach,
                 bool until_drops = false)
{
	zo_sim_reset();
	zo_klog_clear();
	const zoh::Holdings base = zoh::holdings();
	Soak soak(dmx, slow);
	g_soak = &soak;
	Figures fig;

	EXPECT_EQ(ZO_FILTER_Init(), 0);
	EXPECT_EQ(attach(), 0);
	zoka_demux_init(soak_cb);
	for (u32 k = 0; k < kPids; k++) {
		const SecFilterReq q = soak.req(soak.steady_slot(k));
		EXPECT_EQ(zoka_section_filter_start(&q), 0);
	}
	// The PES filter finds a channel of its PID with a small ring and takes it.
	DmxChanAttr pes_attr;
	EXPECT_EQ(ZO_UNF_DMX_GetChannelDefaultAttr(&pes_attr), 0);
	pes_attr.u32BufSize = kPesRing;
	pes_attr.enChannelType = 1;
	pes_attr.enOutputMode = 1;
	pes_attr.u32ChanOption = 0;
	u32 hpes = 0;
	EXPECT_EQ(ZO_UNF_DMX_CreateChannel(dmx, &pes_attr, &hpes), 0);
	EXPECT_EQ(ZO_UNF_DMX_SetChannelPID(hpes, kPidPes), 0);
	PesFilterReq pq;
	std::memset(&pq, 0, sizeof(pq));
	pq.s32Filterid = soak.pes_slot();
	pq.u16Pid = kPidPes;
	pq.u32Enable = 1;
	pq.u32PesType = 20; // no filter byte
	EXPECT_EQ(zoka_pes_filter_start(&pq), 0);
	EXPECT_EQ(g_FltAttrArr[soak.pes_slot()].hChannel, hpes);

	std::vector<u32> channels;
	for (u32 k = 0; k < kPids; k++)
		channels.push_back(g_FltAttrArr[soak.steady_slot(k)].hChannel);
	channels.push_back(hpes);

	std::atomic<bool> stop{ false };
	std::atomic<bool> feed_ok{ true };
	std::thread feeder([&] {
		while (!stop.load()) {
			if (!feed(soak.next_chunk(4))) {
				feed_ok = false;
				return;
			}
			if (pace_us)
				std::this_thread::sleep_for(std::chrono::microseconds(pace_us));
		}
	});
	std::thread churner([&] {
		bool started[kChurnSlots] = {};
		u32 turn = 0;
		while (!stop.load()) {
			const u32 k = (turn * 7) % kChurnSlots;
			turn++;
			const s32 slot = soak.churn_slot(k);
			const SecFilterReq q = soak.req(slot);
			if (started[k]) {
				EXPECT_EQ(zoka_section_filter_stop(&q), 0);
				soak.end_period(slot);
				fig.churn_periods++;
			} else {
				EXPECT_EQ(zoka_section_filter_start(&q), 0);
			}
			started[k] = !started[k];
			std::this_thread::sleep_for(std::chrono::milliseconds(1 + turn % 4));
		}
		for (u32 k = 0; k < kChurnSlots; k++)
			if (started[k]) {
				const SecFilterReq q = soak.req(soak.churn_slot(k));
				EXPECT_EQ(zoka_section_filter_stop(&q), 0);
				soak.end_period(soak.churn_slot(k));
				fig.churn_periods++;
			}
	});

	std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
	// A loaded machine may feed slowly: the slow consumer's case goes on until the
	// channels overflow (which the consumer's pace makes certain), within a bound.
	const auto overflow_end = zoh::Clock::now() + std::chrono::seconds(60);
	auto dropped = [&] {
		for (u32 h : channels) {
			ZoSimChannelInfo info;
			std::memset(&info, 0, sizeof(info));
			if (zo_sim_channel_info(h, &info) == 0 && info.u32DropRingFull)
				return true;
		}
		return false;
	};
	while (until_drops && !dropped() && zoh::Clock::now() < overflow_end && feed_ok.load())
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	stop = true;
	feeder.join();
	churner.join();
	EXPECT_TRUE(feed_ok.load()) << "the feed was refused for seconds";
	EXPECT_TRUE(zoh::wait_idle(channels, 60000)) << "the pump never finished";

	u64 drops[kPids] = {};
	for (u32 k = 0; k < kPids; k++) {
		ZoSimChannelInfo info;
		std::memset(&info, 0, sizeof(info));
		EXPECT_EQ(zo_sim_channel_info(channels[k], &info), 0);
		drops[k] = info.u32DropRingFull;
	}
	ZoSimChannelInfo pes_info;
	std::memset(&pes_info, 0, sizeof(pes_info));
	EXPECT_EQ(zo_sim_channel_info(hpes, &pes_info), 0);
	ZoSimCounters cnt;
	zo_sim_counters(&cnt);
	fig.packets_in = cnt.u64Packets;
	EXPECT_EQ(zoka_pes_filter_stop(&pq), 0);

	for (u32 k = 0; k < kPids; k++) {
		const SecFilterReq q = soak.req(soak.steady_slot(k));
		EXPECT_EQ(zoka_section_filter_stop(&q), 0);
	}
	zoka_demux_init(nullptr);
	EXPECT_EQ(ZO_FILTER_DeInit(), 0);
	EXPECT_EQ(zoh::left_behind(base), "");
	g_soak = nullptr;

	// Filters that stayed started: once each, in order; the missing ones are the drops.
	for (u32 k = 0; k < kPids; k++) {
		SCOPED_TRACE("PID " + std::to_string(kPidBase + k));
		const SlotLog l = soak.log(soak.steady_slot(k));
		EXPECT_EQ(l.bad, 0u) << "deliveries that are not whole sections of the PID";
		u32 out_of_order = 0;
		for (size_t i = 1; i < l.seqs.size(); i++)
			out_of_order += l.seqs[i] <= l.seqs[i - 1];
		EXPECT_EQ(out_of_order, 0u) << "sections repeated or out of order";
		const u64 pushed = soak.pushed(k);
		EXPECT_EQ(pushed, l.seqs.size() + drops[k])
		        << "pushed " << pushed << ", delivered " << l.seqs.size() << ", dropped "
		        << drops[k];
		fig.pushed += pushed;
		fig.delivered += l.seqs.size();
		fig.dropped += drops[k];
	}
	// The PES filter: whole PES packets of the input only, once each, in order; the
	// missing ones are the drops.
	{
		SCOPED_TRACE("PES PID");
		const SlotLog l = soak.log(soak.pes_slot());
		u32 out_of_order = 0;
		for (size_t i = 1; i < l.seqs.size(); i++)
			out_of_order += l.seqs[i] <= l.seqs[i - 1];
		fig.pes_pushed = soak.pes_pushed();
		fig.pes_delivered = l.seqs.size();
		fig.pes_dropped = pes_info.u32DropRingFull;
		fig.pes_bad = l.bad;
		EXPECT_EQ(l.bad, 0u) << "PES deliveries that are not one PES packet of the input";
		EXPECT_EQ(out_of_order, 0u) << "PES packets repeated or out of order";
		EXPECT_EQ(fig.pes_pushed, fig.pes_delivered + fig.pes_dropped)
		        << "pushed " << fig.pes_pushed << ", delivered " << fig.pes_delivered
		        << ", dropped " << fig.pes_dropped;
	}
	// Churned filters: per period an unbroken run, in order, after the earlier periods.
	for (u32 k = 0; k < kChurnSlots; k++) {
		const s32 slot = soak.churn_slot(k);
		SCOPED_TRACE("churned slot " + std::to_string(slot));
		const SlotLog l = soak.log(slot);
		EXPECT_EQ(l.bad, 0u) << "deliveries that do not pass the slot's filter";
		const bool own_channel = soak.pid_of_churn(k) == kPidChurnOnly;
		const u32 step = soak.tid_of_churn(k) < 0 ? 1 : 2;
		const bool dropped = !own_channel && drops[k % kPids] != 0;
		u32 last = 0;
		bool any = false, in_period = false;
		u32 breaks = 0, backwards = 0;
		for (u32 seq : l.seqs) {
			if (seq == ~0u) {
				in_period = false;
				continue;
			}
			fig.churn_deliveries++;
			if (any && seq <= last)
				backwards++;
			else if (in_period && seq != last + step && !own_channel && !dropped)
				breaks++;
			last = seq;
			any = true;
			in_period = true;
		}
		EXPECT_EQ(backwards, 0u) << "a section repeated or out of order";
		EXPECT_EQ(breaks, 0u) << "a run with a gap while the filter was started";
	}
	return fig;
}

void report(const char *what, const Figures &f)
{
	::testing::Test::RecordProperty("packets_in", std::to_string(f.packets_in));
	::testing::Test::RecordProperty("sections_pushed", std::to_string(f.pushed));
	::testing::Test::RecordProperty("sections_delivered", std::to_string(f.delivered));
	::testing::Test::RecordProperty("sections_dropped", std::to_string(f.dropped));
	std::printf("%s: packets in %llu; sections of the steady filters pushed %llu, delivered "
	            "%llu, dropped %llu (accounted %llu); %llu churn periods with %llu "
	            "deliveries\n",
	            what, static_cast<unsigned long long>(f.packets_in),
	            static_cast<unsigned long long>(f.pushed),
	            static_cast<unsigned long long>(f.delivered),
	            static_cast<unsigned long long>(f.dropped),
	            static_cast<unsigned long long>(f.delivered + f.dropped),
	            static_cast<unsigned long long>(f.churn_periods),
	            static_cast<unsigned long long>(f.churn_deliveries));
	::testing::Test::RecordProperty("pes_pushed", std::to_string(f.pes_pushed));
	::testing::Test::RecordProperty("pes_delivered", std::to_string(f.pes_delivered));
	::testing::Test::RecordProperty("pes_dropped", std::to_string(f.pes_dropped));
	::testing::Test::RecordProperty("pes_wrong", std::to_string(f.pes_bad));
	std::printf("%s: PES packets pushed %llu, delivered whole %llu, dropped %llu "
	            "(accounted %llu), delivered wrong %llu\n",
	            what, static_cast<unsigned long long>(f.pes_pushed),
	            static_cast<unsigned long long>(f.pes_delivered),
	            static_cast<unsigned long long>(f.pes_dropped),
	            static_cast<unsigned long long>(f.pes_delivered + f.pes_dropped),
	            static_cast<unsigned long long>(f.pes_bad));
}

TEST(Soak, RamPortFiltersChurningConsumerKeepsUp)
{
	auto feed = [](const Bytes &b) { return zoh::push(0, b, 6 * 1024 + 5, 200) == b.size(); };
	const Figures f = run_soak(0, false, soak_seconds(3), 2000, feed,
	                           [] { return ZO_UNF_DMX_AttachTSPort(0, 128); });
	report("RAM port", f);
	EXPECT_GT(f.delivered, 0u);
	EXPECT_GT(f.churn_deliveries, 0u);
	EXPECT_EQ(f.dropped, 0u) << "a consumer that keeps up lost sections";
	EXPECT_GT(f.pes_delivered, 0u);
	EXPECT_EQ(f.pes_dropped, 0u) << "a consumer that keeps up lost PES packets";
}

TEST(Soak, TunerPortSlowConsumerDropsAccountFor)
{
	// The tuner feed blocks while the port's input ring is full, so every byte enters
	// the demux; the channels overflow behind the slow consumer.
	auto feed = [](const Bytes &b) {
		return zo_sim_tuner_feed(0, b.data(), static_cast<u32>(b.size())) == 0;
	};
	const Figures f = run_soak(
	        1, true, soak_seconds(3), 0, feed, [] { return ZO_UNF_DMX_AttachTSPort(1, 0); },
	        true);
	report("tuner port, slow consumer", f);
	EXPECT_GT(f.delivered, 0u);
	EXPECT_GT(f.dropped, 0u) << "the slow consumer never made a channel overflow";
	EXPECT_GT(f.pes_delivered, 0u);
}

} // namespace
