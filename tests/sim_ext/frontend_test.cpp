// The sim's front end: a tuner port fed from a file (fast or paced) and from UDP datagrams
// on loopback (plain TS or RTP-wrapped), checked against what a file feed of the same
// stream delivers and against an independent parse of it.
#include "sim_ext_util.h"
#include "zo_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <thread>

using namespace simext;
using zotest::Bytes;
using zotest::eventually;

namespace
{

constexpr u32 kFileTuner = 0; // demux 0
constexpr u32 kUdpTuner = 1;  // demux 1
constexpr size_t kPacketsPerDatagram = 7;
constexpr size_t kRtpHeaderLen = 12;

ZoSimFrontendStatus status(u32 tuner)
{
	ZoSimFrontendStatus st = {};
	zo_sim_frontend_status(tuner, &st);
	return st;
}

// RTP fixed header, version 2, payload type 33 (MPEG-2 TS), no CSRC.
Bytes rtp_header(uint16_t seq, uint32_t timestamp, uint8_t csrcCount = 0)
{
	Bytes h(kRtpHeaderLen);
	h[0] = static_cast<uint8_t>(0x80 | (csrcCount & 0x0F));
	h[1] = 33;
	h[2] = static_cast<uint8_t>(seq >> 8);
	h[3] = static_cast<uint8_t>(seq);
	for (int i = 0; i < 4; i++)
		h[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
	h[8] = 0x12; // SSRC
	h[9] = 0x34;
	h[10] = 0x56;
	h[11] = 0x78;
	return h;
}

// A UDP socket sending to one loopback port.
class Sender
{
      public:
	explicit Sender(uint16_t port)
	{
		fd_ = socket(AF_INET, SOCK_DGRAM, 0);
		EXPECT_GE(fd_, 0);
		to_.sin_family = AF_INET;
		to_.sin_port = htons(port);
		to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	}
	~Sender()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	void send(const Bytes &d)
	{
		const ssize_t n = sendto(fd_, d.data(), d.size(), 0,
		                         reinterpret_cast<const sockaddr *>(&to_), sizeof(to_));
		EXPECT_EQ(n, static_cast<ssize_t>(d.size()));
	}

      private:
	int fd_ = -1;
	sockaddr_in to_ = {};
};

// Datagrams of seven packets (the last one shorter), each behind an RTP header when rtp.
std::vector<Bytes> datagrams(const Bytes &ts, bool rtp, uint16_t firstSeq = 1000)
{
	std::vector<Bytes> out;
	const size_t step = kPacketsPerDatagram * zotest::kTsPacket;
	uint16_t seq = firstSeq;
	for (size_t off = 0; off < ts.size(); off += step) {
		Bytes d;
		if (rtp)
			d = rtp_header(seq++, static_cast<uint32_t>(off * 90));
		const size_t n = std::min(step, ts.size() - off);
		d.insert(d.end(), ts.begin() + off, ts.begin() + off + n);
		out.push_back(std::move(d));
	}
	return out;
}

// Sends datagrams in bursts small enough for any socket buffer, waiting for the feed to
// take each burst, so that loopback loses nothing; then waits until the engine is idle.
void send_all(u32 tuner, Sender &tx, const std::vector<Bytes> &dgrams, u64 tsBytes)
{
	constexpr size_t kBurst = 16;
	const u64 base = status(tuner).u64Datagrams;
	for (size_t i = 0; i < dgrams.size(); i++) {
		tx.send(dgrams[i]);
		if ((i + 1) % kBurst == 0 || i + 1 == dgrams.size()) {
			ASSERT_TRUE(eventually([&] {
				return status(tuner).u64Datagrams >= base + i + 1;
			})) << "datagram "
			    << i << " not received";
		}
	}
	ASSERT_TRUE(eventually([&] { return status(tuner).u64Bytes >= tsBytes; }))
	        << status(tuner).u64Bytes << " of " << tsBytes << " bytes fed";
	zo_sim_drain();
}

class FrontendTest : public SimTest
{
      protected:
	void SetUp() override
	{
		SimTest::SetUp();
		ASSERT_EQ(ZO_DRV_DMX_AttachPort(1, DMX_PORT_KIND_TUNER, kUdpTuner), 0);
		sample = zotest::load_sample();
		ASSERT_FALSE(sample.empty());
		info = zotest::sample_info(sample);
		ASSERT_NE(info.pmt_pid, 0);
	}
	void TearDown() override
	{
		zo_sim_frontend_stop(kFileTuner);
		zo_sim_frontend_stop(kUdpTuner);
		SimTest::TearDown();
	}

	// Section channels (every section passes) of PAT, SDT and PMT, and a raw channel of
	// the video PID, on one demux.
	struct Outputs {
		u32 hPat, hSdt, hPmt, hVideo;
	};
	Outputs open_outputs(u32 dmx)
	{
		return { open_channel(dmx, zotest::kPidPat, kChanSection),
			 open_channel(dmx, zotest::kPidSdt, kChanSection),
			 open_channel(dmx, info.pmt_pid, kChanSection),
			 open_channel(dmx, info.video_pid, kChanRaw) };
	}
	struct Delivered {
		std::vector<Bytes> pat, sdt, pmt;
		Bytes video;
	};
	static Delivered read_outputs(const Outputs &o)
	{
		return { read_pieces(o.hPat), read_pieces(o.hSdt), read_pieces(o.hPmt),
			 read_channel(o.hVideo) };
	}
	// The file feed of the sample on tuner kFileTuner, run to its end.
	Delivered file_reference()
	{
		const Outputs o = open_outputs(0);
		EXPECT_EQ(zo_sim_frontend_file_start(kFileTuner, sample_path().c_str(), 0), 0);
		EXPECT_EQ(zo_sim_frontend_wait(kFileTuner, 30000), 0);
		zo_sim_drain();
		const ZoSimFrontendStatus st = status(kFileTuner);
		EXPECT_EQ(st.u64Bytes, sample.size());
		EXPECT_EQ(st.s32LastError, 0);
		EXPECT_EQ(st.bRunning, 0u);
		return read_outputs(o);
	}
	static std::string sample_path() { return zotest::data_path("sample.ts"); }

	Bytes sample;
	zotest::SampleInfo info;
};

struct UdpCase {
	const char *name;
	u32 mode;
	bool rtp; // what the sender wraps the packets in
};
void PrintTo(const UdpCase &c, std::ostream *os)
{
	*os << c.name;
}

class UdpFeed : public FrontendTest, public ::testing::WithParamInterface<UdpCase>
{
};

// The whole sample over loopback, seven packets a datagram: every section the file feed
// delivers arrives, in the same order, and so does every video packet.
TEST_P(UdpFeed, GivesEverySectionAFileFeedGives)
{
	const UdpCase &c = GetParam();
	const Delivered ref = file_reference();
	ASSERT_EQ(ref.pat, zotest::parse_sections(sample, zotest::kPidPat));
	ASSERT_EQ(ref.sdt, zotest::parse_sections(sample, zotest::kPidSdt));
	ASSERT_EQ(ref.pmt, zotest::parse_sections(sample, info.pmt_pid));
	ASSERT_FALSE(ref.pat.empty());

	const Outputs o = open_outputs(1);
	uint16_t port = 0;
	ASSERT_EQ(zo_sim_frontend_udp_start(kUdpTuner, 0, c.mode, &port), 0);
	ASSERT_NE(port, 0);
	Sender tx(port);
	const std::vector<Bytes> dgrams = datagrams(sample, c.rtp);
	send_all(kUdpTuner, tx, dgrams, sample.size());
	const Delivered got = read_outputs(o);

	EXPECT_EQ(got.pat, ref.pat);
	EXPECT_EQ(got.sdt, ref.sdt);
	EXPECT_EQ(got.pmt, ref.pmt);
	EXPECT_TRUE(got.video == ref.video)
	        << got.video.size() << " video bytes, " << ref.video.size() << " by file";
	const ZoSimFrontendStatus st = status(kUdpTuner);
	EXPECT_EQ(st.enSource, 2u);
	EXPECT_EQ(st.bRunning, 1u) << "a UDP feed runs until stopped";
	EXPECT_EQ(st.u64Bytes, sample.size());
	EXPECT_EQ(st.u64Datagrams, dgrams.size());
	EXPECT_EQ(st.u64RtpDatagrams, c.rtp ? dgrams.size() : 0u);
	EXPECT_EQ(st.u64BadDatagrams, 0u);
	EXPECT_EQ(st.u64RtpSeqGaps, 0u);
	EXPECT_EQ(st.s32LastError, 0);
	EXPECT_EQ(zo_sim_frontend_wait(kUdpTuner, 10), ZO_SIM_E_TIMEOUT);
	ASSERT_EQ(zo_sim_frontend_stop(kUdpTuner), 0);
	EXPECT_EQ(status(kUdpTuner).bRunning, 0u);
}

const UdpCase kUdpCases[] = {
	{ "plain", ZO_SIM_UDP_PLAIN, false },
	{ "rtp", ZO_SIM_UDP_RTP, true },
	{ "auto_plain", ZO_SIM_UDP_AUTO, false },
	{ "auto_rtp", ZO_SIM_UDP_AUTO, true },
};
INSTANTIATE_TEST_SUITE_P(Modes, UdpFeed, ::testing::ValuesIn(kUdpCases),
                         [](const auto &i) { return std::string(i.param.name); });

// RTP headers with CSRC entries, an extension and padding are skipped exactly; missing
// sequence numbers are counted; a datagram too short for the header it announces is
// dropped and counted, and the stream around it still arrives.
TEST_F(FrontendTest, RtpHeaderFormsGapsAndBrokenDatagrams)
{
	const u32 hVideo = open_channel(1, info.video_pid, kChanRaw);
	uint16_t port = 0;
	ASSERT_EQ(zo_sim_frontend_udp_start(kUdpTuner, 0, ZO_SIM_UDP_RTP, &port), 0);
	Sender tx(port);

	// The first 56 packets of the sample in 8 datagrams, numbered 65530 to 1 (the
	// sequence wraps), several with another header form.
	const Bytes ts(sample.begin(), sample.begin() + 56 * 188);
	std::vector<Bytes> d = datagrams(ts, true, 65530);
	ASSERT_EQ(d.size(), 8u);
	// 1: two CSRC entries.
	{
		Bytes h = rtp_header(65531, 0, 2);
		h.insert(h.end(), 8, 0xCC);
		h.insert(h.end(), d[1].begin() + kRtpHeaderLen, d[1].end());
		d[1] = h;
	}
	// 2: a header extension of two words.
	{
		Bytes h = rtp_header(65532, 0);
		h[0] |= 0x10;
		const Bytes ext = { 0xBE, 0xDE, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 8 };
		h.insert(h.end(), ext.begin(), ext.end());
		h.insert(h.end(), d[2].begin() + kRtpHeaderLen, d[2].end());
		d[2] = h;
	}
	// 3: four bytes of padding at the end.
	d[3][0] |= 0x20;
	d[3].insert(d[3].end(), { 0, 0, 0, 4 });
	// 5 is broken: it announces 15 CSRC entries and carries none. Its sequence number
	// 65535 is missed, and 7's is moved from 1 to 3: three numbers missed in all.
	const Bytes broken = rtp_header(65535, 0, 15);
	d[7][2] = 0;
	d[7][3] = 3;

	const std::vector<Bytes> sent = { d[0], d[1], d[2], d[3], d[4], broken, d[6], d[7] };
	const u32 good[] = { 0, 1, 2, 3, 4, 6, 7 };
	const u64 goodBytes = std::size(good) * kPacketsPerDatagram * zotest::kTsPacket;
	send_all(kUdpTuner, tx, sent, goodBytes);
	const ZoSimFrontendStatus st = status(kUdpTuner);
	EXPECT_EQ(st.u64Datagrams, 8u);
	EXPECT_EQ(st.u64BadDatagrams, 1u);
	EXPECT_EQ(st.u64RtpDatagrams, 7u);
	EXPECT_EQ(st.u64RtpSeqGaps, 3u);
	EXPECT_EQ(st.u64Bytes, goodBytes);

	Bytes expect;
	for (u32 i : good) {
		const size_t len = kPacketsPerDatagram * zotest::kTsPacket;
		const Bytes part(ts.begin() + i * len, ts.begin() + (i + 1) * len);
		const Bytes v = packets_of(part, info.video_pid);
		expect.insert(expect.end(), v.begin(), v.end());
	}
	ASSERT_FALSE(expect.empty());
	EXPECT_TRUE(read_channel(hVideo) == expect);
}

// A file fed at a bit rate: the first datagram-sized chunk goes at once, the next one
// only when its time on the wire is due (far beyond this test), and stopping ends the
// paced wait. Fed as fast as possible, a file reaches its end by itself.
TEST_F(FrontendTest, PacedFileFeedWaitsForItsBitRateAndStops)
{
	const u32 hVideo = open_channel(0, info.video_pid, kChanRaw);
	// 7 packets every 60 seconds.
	const u32 bitrate = 7 * 188 * 8 / 60;
	ASSERT_EQ(zo_sim_frontend_file_start(kFileTuner, sample_path().c_str(), bitrate), 0);
	ASSERT_TRUE(eventually([] { return status(kFileTuner).u64Bytes > 0; }));
	ZoSimFrontendStatus st = status(kFileTuner);
	EXPECT_EQ(st.u64Bytes, 7 * 188u);
	EXPECT_EQ(st.bRunning, 1u);
	EXPECT_EQ(st.enSource, 1u);
	EXPECT_EQ(zo_sim_frontend_wait(kFileTuner, 10), ZO_SIM_E_TIMEOUT);
	ASSERT_EQ(zo_sim_frontend_stop(kFileTuner), 0);
	st = status(kFileTuner);
	EXPECT_EQ(st.bRunning, 0u);
	EXPECT_EQ(st.u64Bytes, 7 * 188u);
	zo_sim_drain();
	EXPECT_TRUE(read_channel(hVideo) ==
	            packets_of(Bytes(sample.begin(), sample.begin() + 7 * 188), info.video_pid));

	// The same tuner again, at a rate that passes the sample in about a tenth of a second.
	const u32 fast = static_cast<u32>(sample.size() * 8 * 10);
	ASSERT_EQ(zo_sim_frontend_file_start(kFileTuner, sample_path().c_str(), fast), 0);
	ASSERT_EQ(zo_sim_frontend_wait(kFileTuner, 30000), 0);
	zo_sim_drain();
	EXPECT_EQ(status(kFileTuner).u64Bytes, sample.size());
	EXPECT_TRUE(read_channel(hVideo) == packets_of(sample, info.video_pid));
}

TEST_F(FrontendTest, ControlRefusalsAndLifeCycle)
{
	const std::string path = sample_path();
	// Refusals.
	EXPECT_EQ(zo_sim_frontend_file_start(kFileTuner, "/nonexistent/zodemux.ts", 0),
	          ZO_SIM_E_INVALID);
	EXPECT_EQ(zo_sim_frontend_file_start(kFileTuner, nullptr, 0), ZO_SIM_E_INVALID);
	EXPECT_EQ(zo_sim_frontend_file_start(64, path.c_str(), 0), ZO_SIM_E_INVALID);
	EXPECT_EQ(zo_sim_frontend_udp_start(kUdpTuner, 0, 3, nullptr), ZO_SIM_E_INVALID);
	EXPECT_EQ(zo_sim_frontend_stop(64), ZO_SIM_E_INVALID);
	EXPECT_EQ(zo_sim_frontend_stop(kFileTuner), 0) << "no feed";
	EXPECT_EQ(zo_sim_frontend_wait(kFileTuner, 0), 0) << "no feed";
	EXPECT_EQ(status(kFileTuner).enSource, 0u);

	// One feed per tuner while it runs; a port in use cannot be bound twice.
	uint16_t port = 0;
	ASSERT_EQ(zo_sim_frontend_udp_start(kUdpTuner, 0, ZO_SIM_UDP_PLAIN, &port), 0);
	EXPECT_EQ(zo_sim_frontend_udp_start(kUdpTuner, 0, ZO_SIM_UDP_PLAIN, nullptr),
	          ZO_SIM_E_BAD_STATE);
	EXPECT_EQ(zo_sim_frontend_file_start(kUdpTuner, path.c_str(), 0), ZO_SIM_E_BAD_STATE);
	EXPECT_EQ(zo_sim_frontend_udp_start(kFileTuner, port, ZO_SIM_UDP_PLAIN, nullptr),
	          ZO_SIM_E_INVALID);
	// Stopping frees the port at once.
	ASSERT_EQ(zo_sim_frontend_stop(kUdpTuner), 0);
	ASSERT_EQ(zo_sim_frontend_udp_start(kFileTuner, port, ZO_SIM_UDP_PLAIN, nullptr), 0);
	ASSERT_EQ(zo_sim_frontend_stop(kFileTuner), 0);
	// A file feed that has ended makes room for the next one on its tuner.
	ASSERT_EQ(zo_sim_frontend_file_start(kUdpTuner, path.c_str(), 0), 0);
	ASSERT_EQ(zo_sim_frontend_wait(kUdpTuner, 30000), 0);
	ASSERT_EQ(zo_sim_frontend_udp_start(kUdpTuner, port, ZO_SIM_UDP_PLAIN, nullptr), 0);

	// A failing port stops a file feed and leaves its status behind.
	zo_sim_port_pause(DMX_PORT_KIND_TUNER, kFileTuner);
	ASSERT_EQ(zo_sim_frontend_file_start(kFileTuner, path.c_str(), 0), 0);
	ASSERT_EQ(zo_sim_frontend_wait(kFileTuner, 30000), 0);
	const ZoSimFrontendStatus st = status(kFileTuner);
	EXPECT_EQ(st.bRunning, 0u);
	EXPECT_NE(st.s32LastError, 0);
	EXPECT_LT(st.u64Bytes, sample.size());
	zo_sim_port_resume(DMX_PORT_KIND_TUNER, kFileTuner);

	// A reset stops the running UDP feed and forgets every feed.
	zo_sim_reset();
	for (u32 t : { kFileTuner, kUdpTuner }) {
		const ZoSimFrontendStatus s = status(t);
		EXPECT_EQ(s.bRunning, 0u);
		EXPECT_EQ(s.enSource, 0u);
	}
	EXPECT_EQ(zo_sim_frontend_udp_start(kUdpTuner, port, ZO_SIM_UDP_PLAIN, nullptr), 0)
	        << "the reset closed the socket";
}

} // namespace
