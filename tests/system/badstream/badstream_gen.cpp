// The malformed streams: each case is good units before and after the damage, built
// with the suites' packet and section writers, and the damage made by hand.
#include "badstream_gen.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "zo_harness.h"

namespace badstream
{

namespace
{

constexpr size_t kPkt = zotest::kTsPacket;
constexpr uint8_t kSync = 0x47;
constexpr uint8_t kPesStreamId = 0xBD; // private_stream_1, what the PES filter takes

// Builds one case: keeps the continuity counter of each PID and the list of units.
class Builder
{
      public:
	explicit Builder(std::string name) { c_.name = std::move(name); }

	// A sequence-numbered section on kPidSec, starting a packet of its own.
	Bytes section(size_t body_len = 40)
	{
		const uint32_t seq = seq_++;
		return zoh::seq_section(static_cast<uint8_t>(0x40 + seq % 3), seq, body_len);
	}
	void good_section(size_t body_len = 40, bool optional = false)
	{
		sections({ section(body_len) }, false, optional);
	}
	void sections(const std::vector<Bytes> &secs, bool pack, bool optional = false)
	{
		append(zotest::packetize_sections(kPidSec, secs, cc_sec_, pack));
		for (const Bytes &s : secs)
			c_.units.push_back({ kPidSec, s, optional });
	}
	Bytes pes(size_t payload_len, bool unbounded = false)
	{
		Bytes payload(payload_len);
		for (size_t k = 0; k < payload.size(); k++)
			payload[k] = static_cast<uint8_t>(seq_ * 13 + k);
		seq_++;
		return zotest::make_pes(kPesStreamId, payload, 90000 + seq_ * 3600, unbounded);
	}
	void good_pes(size_t payload_len = 500, bool optional = false)
	{
		const Bytes p = pes(payload_len);
		append(zotest::packetize_pes(kPidPes, p, cc_pes_));
		c_.units.push_back({ kPidPes, p, optional });
	}
	// Good units of both kinds.
	void good(int n = 3)
	{
		for (int i = 0; i < n; i++) {
			good_section(20 + static_cast<size_t>(i) * 60);
			good_pes(300 + static_cast<size_t>(i) * 150);
		}
	}
	// One packet with a payload on pid (continuity counter of that PID advanced).
	Bytes packet(uint16_t pid, bool pusi, const Bytes &payload, uint8_t tsc = 0)
	{
		Bytes p = zotest::make_packet(pid, pusi, next_cc(pid), payload.data(),
		                              payload.size(), tsc);
		return p;
	}
	uint8_t next_cc(uint16_t pid)
	{
		uint8_t &cc = pid == kPidSec ? cc_sec_ : pid == kPidPes ? cc_pes_ : cc_other_;
		const uint8_t now = cc;
		cc = static_cast<uint8_t>((cc + 1) & 0x0F);
		return now;
	}
	void append(const Bytes &b) { c_.ts.insert(c_.ts.end(), b.begin(), b.end()); }
	void unit(uint16_t pid, const Bytes &data, bool optional)
	{
		c_.units.push_back({ pid, data, optional });
	}
	Case &c() { return c_; }
	Case done() { return c_; }

      private:
	Case c_;
	uint32_t seq_ = 0;
	uint8_t cc_sec_ = 0, cc_pes_ = 0, cc_other_ = 0;
};

// Bytes without a sync byte that another would confirm: garbage the engine must skip.
Bytes garbage(size_t n, uint32_t seed, bool allow_sync_bytes)
{
	std::mt19937 rng(seed);
	Bytes g(n);
	for (uint8_t &b : g)
		b = static_cast<uint8_t>(rng());
	for (size_t i = 0; i < n; i++) {
		if (g[i] != kSync)
			continue;
		// A lone sync byte is allowed; one confirmed a packet later (in the garbage, or
		// by the good packet after it) is not, nor one near the end.
		const bool confirmed = i + kPkt < n ? g[i + kPkt] == kSync : true;
		if (!allow_sync_bytes || confirmed)
			g[i] = 0x46;
	}
	return g;
}

// The payload of each packet of pkts (after any adaptation field).
std::vector<Bytes> payloads(const Bytes &pkts)
{
	std::vector<Bytes> out;
	for (size_t i = 0; i + kPkt <= pkts.size(); i += kPkt) {
		const uint8_t afc = (pkts[i + 3] >> 4) & 3;
		const size_t start = i + (afc == 3 ? 5 + pkts[i + 4] : 4);
		out.emplace_back(pkts.begin() + static_cast<long>(start),
		                 pkts.begin() + static_cast<long>(i + kPkt));
	}
	return out;
}

// The packets of one section (pack = false) or one PES, as payloads.
std::vector<Bytes> section_payloads(const Bytes &s)
{
	uint8_t cc = 0;
	return payloads(zotest::packetize_sections(kPidSec, { s }, cc, false));
}
std::vector<Bytes> pes_payloads(const Bytes &p)
{
	uint8_t cc = 0;
	return payloads(zotest::packetize_pes(kPidPes, p, cc));
}

Case lost_sync()
{
	Builder b("LostSyncAndGarbage");
	b.good();
	b.append(garbage(1000, 1, false));
	b.good();
	// A packet cut short: sync is lost in the middle of the stream.
	const Bytes cut = zotest::null_packets(1);
	b.append(Bytes(cut.begin(), cut.begin() + 100));
	// The cut packet's sync byte is taken for a packet start, and the 188 bytes from
	// there end inside the next packet: that packet is lost to the resynchronisation
	// (its bytes counted as sync loss). A section of its own, so that only it is lost.
	b.good_section(30, true);
	b.good();
	b.c().counted.sync_loss = 1000 + 100;
	return b.done();
}

Case truncated_last()
{
	Builder b("TruncatedLastPacket");
	b.good();
	// A section over three packets whose last packet is cut short, at the very end.
	const Bytes s = b.section(400);
	const std::vector<Bytes> pl = section_payloads(s);
	Bytes pkts;
	for (size_t i = 0; i < pl.size(); i++) {
		const Bytes p = b.packet(kPidSec, i == 0, pl[i]);
		pkts.insert(pkts.end(), p.begin(), p.end());
	}
	pkts.resize(pkts.size() - 90);
	b.append(pkts);
	return b.done();
}

Case split_puts(size_t size)
{
	Builder b(size == 1 ? "SplitPutsOf1" : "SplitPutsOf187");
	b.good(2);
	b.sections({ b.section(300), b.section(10), b.section(2000) }, true);
	b.good(2);
	b.c().puts = { size };
	return b.done();
}

Case tei()
{
	Builder b("TransportErrorIndicator");
	b.good();
	// A section over three packets whose middle packet is damaged: it is lost, and
	// the sections after it arrive.
	const Bytes s = b.section(450);
	const std::vector<Bytes> pl = section_payloads(s);
	for (size_t i = 0; i < pl.size(); i++) {
		Bytes p = b.packet(kPidSec, i == 0, pl[i]);
		if (i == 1)
			p[1] |= 0x80;
		b.append(p);
	}
	b.unit(kPidSec, s, true);
	// A damaged packet of the PES PID between two PES packets.
	Bytes p = b.packet(kPidPes, true, Bytes(184, 0x00));
	p[1] |= 0x80;
	b.append(p);
	b.good();
	b.c().counted.tei = 2;
	return b.done();
}

Case adaptation_field_lengths()
{
	Builder b("AdaptationFieldLength183AndAbove");
	b.good();
	for (int afl : { 183, 184, 200, 255 }) {
		for (uint16_t pid : { kPidSec, kPidPes }) {
			// Adaptation field and payload, the field claiming the whole packet or
			// more.
			Bytes p(kPkt, 0xFF);
			p[0] = kSync;
			p[1] = static_cast<uint8_t>(0x40 | (pid >> 8));
			p[2] = static_cast<uint8_t>(pid);
			p[3] = static_cast<uint8_t>(0x30 | b.next_cc(pid));
			p[4] = static_cast<uint8_t>(afl);
			p[5] = 0x00;
			b.append(p);
		}
		b.good(1);
	}
	return b.done();
}

Case afc_00()
{
	Builder b("AdaptationFieldControl00");
	b.good();
	for (uint16_t pid : { kPidSec, kPidPes }) {
		Bytes p(kPkt, 0x00);
		p[0] = kSync;
		p[1] = static_cast<uint8_t>(0x40 | (pid >> 8));
		p[2] = static_cast<uint8_t>(pid);
		p[3] = 0x00; // reserved: no adaptation field, no payload
		p[4] = 0x00;
		p[5] = 0x00;
		p[6] = 0x01;
		b.append(p);
	}
	b.good();
	return b.done();
}

Case pointer_past_end()
{
	Builder b("PointerFieldPastTheEnd");
	b.good();
	for (uint8_t ptr : { 183, 184, 200, 255 }) {
		Bytes payload(184, 0x00);
		payload[0] = ptr;
		b.append(b.packet(kPidSec, true, payload));
		b.good(1);
	}
	return b.done();
}

// A long-form section header with the given section_length, followed by `data` bytes.
Bytes section_head(uint16_t section_length, size_t data)
{
	Bytes s(3 + data, 0x5A);
	s[0] = 0x40;
	s[1] = static_cast<uint8_t>(0xB0 | (section_length >> 8));
	s[2] = static_cast<uint8_t>(section_length);
	return s;
}

// Sends a section in packets of its own (the first with a pointer field of 0), as no
// unit: it must not arrive.
void carry_section(Builder &b, const Bytes &sec)
{
	const std::vector<Bytes> pl = section_payloads(sec);
	for (size_t i = 0; i < pl.size(); i++)
		b.append(b.packet(kPidSec, i == 0, pl[i]));
}

Case section_lengths()
{
	Builder b("SectionLength4095AndPastTheData");
	b.good();
	// None of these is a whole section, so none may arrive.
	// section_length 4095: longer than any section may be, with all its bytes.
	carry_section(b, section_head(4095, 4095));
	b.good(1);
	// A section that claims more than comes before the next one starts.
	carry_section(b, section_head(1000, 300));
	b.good(1);
	carry_section(b, section_head(4095, 10));
	b.good(2);
	return b.done();
}

Case header_split()
{
	Builder b("HeaderSplitBeforeByte3");
	b.good(1);
	// A section of 182 (181) bytes in a packet with a pointer field leaves 1 (2) bytes
	// of the packet for the next section's header.
	for (size_t first : { 182u, 181u }) {
		const Bytes a =
		        zoh::seq_section(0x41, 900 + static_cast<uint32_t>(first), first - 12);
		const Bytes next = b.section(100);
		b.sections({ a, next }, true);
		b.good(1);
	}
	return b.done();
}

Case many_packets()
{
	Builder b("SectionsOverManyPackets");
	b.good(1);
	b.good_section(4000); // 4012 bytes over 22 packets
	b.sections({ b.section(1500), b.section(3000) }, true);
	b.good(1);
	return b.done();
}

Case many_in_one()
{
	Builder b("ManySectionsInOnePacket");
	b.good(1);
	std::vector<Bytes> tiny;
	for (int i = 0; i < 15; i++)
		tiny.push_back(b.section(0)); // 12 bytes each: 15 in one packet
	b.sections(tiny, true);
	b.good(1);
	return b.done();
}

Case cc_jump()
{
	Builder b("ContinuityJump");
	b.good();
	// A section over three packets whose last packet skips counters: it is lost.
	const Bytes s = b.section(450);
	const std::vector<Bytes> pl = section_payloads(s);
	for (size_t i = 0; i < pl.size(); i++) {
		if (i == 2) {
			(void)b.next_cc(kPidSec);
			(void)b.next_cc(kPidSec);
		}
		b.append(b.packet(kPidSec, i == 0, pl[i]));
	}
	b.unit(kPidSec, s, true);
	// A PES packet whose second packet is missing.
	const Bytes p = b.pes(600);
	const std::vector<Bytes> ppl = pes_payloads(p);
	for (size_t i = 0; i < ppl.size(); i++) {
		const Bytes pk = b.packet(kPidPes, i == 0, ppl[i]);
		if (i != 1)
			b.append(pk);
	}
	b.unit(kPidPes, p, true);
	b.good();
	b.c().counted.cc_errors = 2;
	return b.done();
}

Case cc_duplicate()
{
	Builder b("ContinuityDuplicate");
	b.good();
	// Every packet of a section over three packets, and of a PES, sent twice, as a
	// duplicate is: each arrives once.
	const Bytes s = b.section(450);
	const std::vector<Bytes> pl = section_payloads(s);
	for (size_t i = 0; i < pl.size(); i++) {
		const Bytes p = b.packet(kPidSec, i == 0, pl[i]);
		b.append(p);
		b.append(p);
	}
	b.unit(kPidSec, s, false);
	const Bytes pes = b.pes(500);
	const std::vector<Bytes> ppl = pes_payloads(pes);
	for (size_t i = 0; i < ppl.size(); i++) {
		const Bytes p = b.packet(kPidPes, i == 0, ppl[i]);
		b.append(p);
		b.append(p);
	}
	b.unit(kPidPes, pes, false);
	b.good();
	return b.done();
}

Case cc_repeat_not_duplicate()
{
	Builder b("ContinuityRepeatNotADuplicate");
	b.good();
	// A packet that starts a new section with the counter of the packet before it: not
	// a duplicate (other bytes), so a continuity error whose payload is used.
	const Bytes s = b.section(30);
	Bytes payload(1, 0x00);
	payload.insert(payload.end(), s.begin(), s.end());
	payload.resize(184, 0xFF);
	Bytes p = zotest::make_packet(kPidSec, true, 0, payload.data(), payload.size());
	// The counter of the last packet of kPidSec: one back from the next.
	const uint8_t next = b.next_cc(kPidSec);
	p[3] = static_cast<uint8_t>((p[3] & 0xF0) | ((next + 15) & 0x0F));
	b.append(p);
	b.unit(kPidSec, s, false);
	b.good();
	b.c().counted.cc_errors = 1;
	return b.done();
}

Case pes_length_0()
{
	Builder b("PesLength0");
	b.good();
	// An unbounded PES packet ends when the next one starts.
	const Bytes p = b.pes(2500, true);
	const std::vector<Bytes> pl = pes_payloads(p);
	for (size_t i = 0; i < pl.size(); i++)
		b.append(b.packet(kPidPes, i == 0, pl[i]));
	b.unit(kPidPes, p, false);
	b.good();
	return b.done();
}

// Packets of pid carrying bytes, the first (with the start indicator) only first_len of
// them; short packets padded with adaptation-field stuffing.
void carry(Builder &b, uint16_t pid, const Bytes &bytes, size_t first_len = 184)
{
	size_t off = 0;
	bool first = true;
	while (off < bytes.size()) {
		const size_t room = first ? first_len : 184;
		const size_t n = std::min(room, bytes.size() - off);
		b.append(b.packet(pid, first,
		                  Bytes(bytes.begin() + static_cast<long>(off),
		                        bytes.begin() + static_cast<long>(off + n))));
		off += n;
		first = false;
	}
}

Case pes_longer()
{
	Builder b("PesLengthLongerThanTheData");
	b.good();
	// PES_packet_length says 5000 bytes; 1000 come before the next PES starts.
	Bytes p = b.pes(4991);
	p.resize(1000);
	carry(b, kPidPes, p);
	b.unit(kPidPes, p, true);
	b.good();
	return b.done();
}

Case pes_header_split()
{
	Builder b("PesHeaderSplit");
	b.good(1);
	// The PES header spread over two packets: the first carries only 4, 6 or 9 bytes.
	for (size_t first : { 4u, 6u, 9u }) {
		const Bytes p = b.pes(700);
		carry(b, kPidPes, p, first);
		b.unit(kPidPes, p, false);
		b.good(1);
	}
	return b.done();
}

Case scrambled(bool counted)
{
	Builder b(counted ? "ScrambledWithoutKeyCounted" : "ScrambledWithoutKey");
	b.good();
	// A section and a PES packet sent scrambled (even key), with no key anywhere.
	const Bytes s = b.section(300);
	const std::vector<Bytes> pl = section_payloads(s);
	for (size_t i = 0; i < pl.size(); i++)
		b.append(b.packet(kPidSec, i == 0, pl[i], 2));
	b.unit(kPidSec, s, true);
	const Bytes p = b.pes(400);
	const std::vector<Bytes> ppl = pes_payloads(p);
	for (size_t i = 0; i < ppl.size(); i++)
		b.append(b.packet(kPidPes, i == 0, ppl[i], 2));
	b.unit(kPidPes, p, true);
	b.good();
	if (counted) {
		// With no descrambler attached anywhere, every scrambled packet is counted as
		// left scrambled, in all and by the channel that received it.
		b.c().counted.left_scrambled = pl.size() + ppl.size();
		b.c().counted.left_scrambled_sec = pl.size();
		b.c().counted.left_scrambled_pes = ppl.size();
	}
	return b.done();
}

Case nulls()
{
	Builder b("NullPackets");
	b.good(1);
	b.append(zotest::null_packets(50));
	b.good(1);
	// Null packets between the packets of one section.
	const Bytes s = b.section(600);
	const std::vector<Bytes> pl = section_payloads(s);
	for (size_t i = 0; i < pl.size(); i++) {
		b.append(b.packet(kPidSec, i == 0, pl[i]));
		b.append(zotest::null_packets(3));
	}
	b.unit(kPidSec, s, false);
	b.good(1);
	return b.done();
}

Case random_bytes()
{
	Builder b("RandomBytes");
	b.good();
	b.append(garbage(5000, 7, true));
	b.good();
	// Whole packets of random content on other PIDs, in sync.
	std::mt19937 rng(11);
	for (int i = 0; i < 40; i++) {
		Bytes p(kPkt);
		for (uint8_t &x : p)
			x = static_cast<uint8_t>(rng());
		p[0] = kSync;
		uint16_t pid = static_cast<uint16_t>(rng() & 0x1FFF);
		if (pid == kPidSec || pid == kPidPes)
			pid = 0x0200;
		p[1] = static_cast<uint8_t>((p[1] & 0xE0) | (pid >> 8));
		p[2] = static_cast<uint8_t>(pid);
		b.append(p);
	}
	b.good();
	b.c().counted.sync_loss = 1;
	return b.done();
}

Case burst(bool lossless)
{
	Builder b(lossless ? "BurstFasterThanTheConsumerLosesNothing"
	                   : "BurstFasterThanTheConsumer");
	// About 1 MiB of sections, more than a channel holds, against a consumer that
	// takes half a millisecond for each.
	for (int i = 0; i < 3000; i++)
		b.good_section(200 + static_cast<size_t>(i % 5) * 40);
	for (int i = 0; i < 40; i++)
		b.good_pes(1500);
	b.c().slow_consumer = true;
	b.c().puts = { 64 * 1024 };
	// Injected from memory, nothing need be lost: the engine waits for the consumer.
	b.c().lossless = lossless;
	return b.done();
}

} // namespace

std::vector<Case> all_cases()
{
	return {
		lost_sync(),
		truncated_last(),
		split_puts(1),
		split_puts(187),
		tei(),
		adaptation_field_lengths(),
		afc_00(),
		pointer_past_end(),
		section_lengths(),
		header_split(),
		many_packets(),
		many_in_one(),
		cc_jump(),
		cc_duplicate(),
		cc_repeat_not_duplicate(),
		pes_length_0(),
		pes_longer(),
		pes_header_split(),
		scrambled(false),
		scrambled(true),
		nulls(),
		random_bytes(),
		burst(false),
		burst(true),
	};
}

std::vector<Unit> units_of(const Case &c, uint16_t pid)
{
	std::vector<Unit> out;
	for (const Unit &u : c.units)
		if (u.pid == pid)
			out.push_back(u);
	return out;
}

} // namespace badstream
