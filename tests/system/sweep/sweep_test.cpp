// Fault sweep over the services' whole sequence: ZO_FILTER_Init, filters started on
// several PIDs (through the consumer adapter and through the filter operations), three
// PIDs recorded in one group, a key slot on one PID with both control words, a stream
// pushed through an injection buffer, the key slot and the recording taken down, the
// filters stopped, ZO_FILTER_DeInit. One point
// makes one thing fail: the Nth allocation, the Nth thread creation, or the Nth call
// of one driver function, for every N a clean run of the sequence reaches (sampled
// where a function is called very often). Each point is one test and one process:
//   - every step that fails says so: a status other than 0 comes with a log line;
//   - nothing is reported as delivered that is not, and no data is lost unless the
//     loss is counted where a reader can see it;
//   - after DeInit (repeated while it reports a failure) nothing is allocated, mapped
//     or running;
//   - a clean run afterwards in the same process works in full.
//
// The points come from a clean run of the sequence with the sim's and the kernel
// layer's call counters. The test listing makes that run and keeps the result next
// to the executable, so that the processes of the single points do not repeat it.
#include "zo_harness.h"

#include <zodemux/zo_descrambler.h>
#include <zodemux/zo_record.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <tuple>

using zoh::Bytes;
using zoh::kKindUser;
using zoh::sink;

namespace
{

// Every function of the platform driver interface.
const char *const kDriverFuncs[] = {
	"ZO_DRV_MMZ_Map",
	"ZO_DRV_MMZ_Unmap",
	"ZO_DRV_SMMU_Map",
	"ZO_DRV_SMMU_Unmap",
	"ZO_DRV_STAT_Event",
	"ZO_DRV_DMX_Init",
	"ZO_DRV_DMX_GetCapability",
	"ZO_DRV_DMX_GetPoolBufAddr",
	"ZO_DRV_DMX_AttachPort",
	"ZO_DRV_DMX_DetachPort",
	"ZO_DRV_DMX_GetPortId",
	"ZO_DRV_DMX_TunerPortGetAttr",
	"ZO_DRV_DMX_TunerPortSetAttr",
	"ZO_DRV_DMX_TunerPortGetPacketNum",
	"ZO_DRV_DMX_RamPortGetAttr",
	"ZO_DRV_DMX_RamPortSetAttr",
	"ZO_DRV_DMX_RamPortGetPacketNum",
	"ZO_DRV_DMX_CreateTSBuffer",
	"ZO_DRV_DMX_DestroyTSBuffer",
	"ZO_DRV_DMX_GetTSBuffer",
	"ZO_DRV_DMX_PutTSBuffer",
	"ZO_DRV_DMX_ResetTSBuffer",
	"ZO_DRV_DMX_GetTSBufferStatus",
	"ZO_DRV_DMX_CreateChannel",
	"ZO_DRV_DMX_DestroyChannel",
	"ZO_DRV_DMX_GetChannelAttr",
	"ZO_DRV_DMX_SetChannelAttr",
	"ZO_DRV_DMX_SetChannelPID",
	"ZO_DRV_DMX_GetChannelPID",
	"ZO_DRV_DMX_OpenChannel",
	"ZO_DRV_DMX_CloseChannel",
	"ZO_DRV_DMX_GetChannelStatus",
	"ZO_DRV_DMX_GetChannelHandle",
	"ZO_DRV_DMX_GetChannelHandles",
	"ZO_DRV_DMX_GetFreeChannelCount",
	"ZO_DRV_DMX_GetScrambledFlag",
	"ZO_DRV_DMX_SetChannelEosFlag",
	"ZO_DRV_DMX_GetChannelTsCount",
	"ZO_DRV_DMX_CreateFilter",
	"ZO_DRV_DMX_DestroyFilter",
	"ZO_DRV_DMX_DestroyAllFilter",
	"ZO_DRV_DMX_SetFilterAttr",
	"ZO_DRV_DMX_GetFilterAttr",
	"ZO_DRV_DMX_AttachFilter",
	"ZO_DRV_DMX_DetachFilter",
	"ZO_DRV_DMX_GetFilterChannelHandle",
	"ZO_DRV_DMX_GetFreeFilterCount",
	"ZO_DRV_DMX_GetDataHandle",
	"ZO_DRV_DMX_SelectDataHandle",
	"ZO_DRV_DMX_AcquireBuf",
	"ZO_DRV_DMX_ReleaseBuf",
	"ZO_DRV_DMX_GetPESBufferStatus",
	"ZO_DRV_DMX_AcquireEs",
	"ZO_DRV_DMX_ReleaseEs",
	"ZO_DRV_DMX_CreateRecChn",
	"ZO_DRV_DMX_DestroyRecChn",
	"ZO_DRV_DMX_AddRecPid",
	"ZO_DRV_DMX_DelRecPid",
	"ZO_DRV_DMX_DelAllRecPid",
	"ZO_DRV_DMX_AddExcludeRecPid",
	"ZO_DRV_DMX_DelExcludeRecPid",
	"ZO_DRV_DMX_DelAllExcludeRecPid",
	"ZO_DRV_DMX_StartRecChn",
	"ZO_DRV_DMX_StopRecChn",
	"ZO_DRV_DMX_AcquireRecData",
	"ZO_DRV_DMX_ReleaseRecData",
	"ZO_DRV_DMX_GetRecBufferStatus",
	"ZO_DRV_DMX_CreatePcrChannel",
	"ZO_DRV_DMX_DestroyPcrChannel",
	"ZO_DRV_DMX_PcrPidSet",
	"ZO_DRV_DMX_PcrPidGet",
	"ZO_DRV_DMX_PcrScrGet",
	"ZO_DRV_DMX_PcrSyncAttach",
	"ZO_DRV_DMX_PcrSyncDetach",
	"ZO_DRV_DMX_CreateDescrambler",
	"ZO_DRV_DMX_DestroyDescrambler",
	"ZO_DRV_DMX_AttachDescrambler",
	"ZO_DRV_DMX_DetachDescrambler",
	"ZO_DRV_DMX_SetDescramblerEvenKey",
	"ZO_DRV_DMX_SetDescramblerOddKey",
	"ZO_DRV_DMX_SetDescramblerEvenIVKey",
	"ZO_DRV_DMX_SetDescramblerOddIVKey",
	"ZO_DRV_DMX_GetDescramblerKeyHandle",
	"ZO_DRV_DMX_GetFreeDescramblerKeyCount",
};

/* ---- the sequence ---------------------------------------------------------------- */

constexpr u32 kBuf = 0; // injection buffer 0 feeds RAM port 128
constexpr u32 kDmx = 0;
constexpr u32 kPort = 128;
constexpr u16 kPidPat = 0x0000;
constexpr u16 kPidTables = 0x0100;
constexpr u16 kPidPes = 0x0101;
constexpr u16 kPidSilent = 0x1777;
constexpr u8 kTidKept = 0x50;
constexpr u8 kTidOther = 0x4E;
constexpr size_t kChunk = 3 * 1024 + 17; // puts do not line up with packets

// The filters of the sequence, by slot.
enum : s32 {
	kSlotPat = 0,    // adapter, section, table id 0x00, CRC checked
	kSlotTables = 1, // adapter, section, depth 0: every section of kPidTables
	kSlotCopy = 2,   // filter operations, table id kTidKept, copy buffer
	kSlotPes = 3,    // adapter, PES
	kSlotSilent = 4, // adapter, section with a 50 ms time-out, never any data
	kSlotNum = 5,
};

struct Stream {
	Bytes ts;
};

// PAT-like sections on PID 0, two tables on one PID (several sections per packet and
// sections over many packets), and PES packets on a third PID, interleaved.
const Stream &stream()
{
	static const Stream s = [] {
		Stream st;
		u8 cc_pat = 0, cc_tab = 0, cc_pes = 0;
		for (u32 i = 0; i < 12; i++) {
			Bytes p = zotest::packetize_sections(
			        kPidPat, { zoh::seq_section(0x00, i, 12) }, cc_pat);
			st.ts.insert(st.ts.end(), p.begin(), p.end());
			std::vector<Bytes> secs;
			for (u32 k = 0; k < 4; k++) {
				const u32 seq = i * 4 + k;
				const size_t len =
				        (seq % 5 == 0) ? 700 + seq * 3 : 20 + (seq % 7) * 9;
				secs.push_back(
				        zoh::seq_section(k % 2 ? kTidKept : kTidOther, seq, len));
			}
			p = zotest::packetize_sections(kPidTables, secs, cc_tab, true);
			st.ts.insert(st.ts.end(), p.begin(), p.end());
			Bytes payload(300 + i * 211);
			for (size_t k = 0; k < payload.size(); k++)
				payload[k] = static_cast<u8>(i + k * 3);
			p = zotest::packetize_pes(
			        kPidPes, zotest::make_pes(0xBD, payload, 9000 * i), cc_pes);
			st.ts.insert(st.ts.end(), p.begin(), p.end());
		}
		return st;
	}();
	return s;
}

// What each filter should receive from the bytes `ts` (whole packets only).
std::vector<Bytes> expected(s32 slot, const Bytes &ts)
{
	std::vector<Bytes> out;
	switch (slot) {
	case kSlotPat:
		for (const Bytes &s : zotest::parse_sections(ts, kPidPat))
			if (s[0] == 0x00 && zotest::section_crc_ok(s))
				out.push_back(s);
		break;
	case kSlotTables:
		out = zotest::parse_sections(ts, kPidTables);
		break;
	case kSlotCopy:
		for (const Bytes &s : zotest::parse_sections(ts, kPidTables))
			if (s[0] == kTidKept)
				out.push_back(s);
		break;
	case kSlotPes:
		for (const Bytes &p : zotest::parse_pes(ts, kPidPes)) {
			// Only complete PES packets are due.
			const size_t len = (static_cast<size_t>(p[4]) << 8) | p[5];
			if (p.size() == len + 6)
				out.push_back(p);
		}
		break;
	default:
		break;
	}
	return out;
}

// Deliveries of a slot: the consumer's callback, or the copies of kSlotCopy.
std::vector<Bytes> delivered(s32 slot)
{
	return slot == kSlotCopy ? sink().of(slot, FLT_CB_COPIED) : sink().of(slot, kKindUser);
}

// The sequence in three phases. A point counts its Nth call from the start of its
// phase, so that the calls of the start-up and of the shutdown are hit exactly,
// whatever the pump did in between.
enum Phase : int {
	kSetup = 0,    // ZO_FILTER_Init, the port attached, the filters started
	kStream = 1,   // the stream pushed and delivered
	kTeardown = 2, // the filters stopped, ZO_FILTER_DeInit
	kPhaseNum = 3,
};
const char *const kPhaseName[kPhaseNum] = { "Setup", "Stream", "Teardown" };
using Arm = std::function<void(Phase)>;

struct Step {
	std::string name;
	s32 status = 0;
	size_t log_from = 0;
	size_t errors = 0; // error-level messages logged during the step
};

struct RunResult {
	std::vector<Step> steps;
	bool init_ok = false;
	bool attach_ok = false; // without the port, nothing reaches the demux
	s32 start_status[kSlotNum] = {};
	size_t taken = 0;
	bool idle = false;
	bool timeout_seen = false;
	s32 deinit_status = 0;
	int deinit_tries = 0;
	u64 sim_drops_before = 0;
	u64 sim_drops_after = 0;
	u64 service_drops = 0; // what the filter service counted as not delivered
	u64 rec_dropped = 0;   // packets the sim's record rings dropped
	bool rec_failure_logged = false;
	bool key_attached = false; // the PES channel had slot 0's descrambler attached
	size_t log_from = 0;
	std::string report() const
	{
		std::ostringstream o;
		for (const Step &s : steps)
			o << "  " << s.name << " -> " << s.status << " (" << s.errors
			  << " errors logged)\n";
		o << "  bytes taken " << taken << " of " << stream().ts.size() << ", idle " << idle
		  << ", DeInit tries " << deinit_tries << "\n";
		return o.str();
	}
};

template <typename F> s32 step(RunResult &r, const std::string &name, F &&f)
{
	Step s;
	s.name = name;
	s.log_from = zo_klog_count();
	s.status = f();
	s.errors = zoh::klog_errors_since(s.log_from);
	r.steps.push_back(s);
	return s.status;
}

SecFilterReq sec_req(s32 id, u16 pid, std::initializer_list<u8> match, u32 flags, u32 timeout)
{
	SecFilterReq q;
	std::memset(&q, 0, sizeof(q));
	q.s32Filterid = id;
	q.u32Enable = 1;
	q.u16Pid = pid;
	size_t k = 0;
	for (u8 b : match) {
		q.au8Match[k] = b;
		q.au8Mask[k] = 0xFF;
		k++;
	}
	q.u32Flags = flags;
	q.u32TimeoutMs = timeout;
	return q;
}

PesFilterReq pes_req(s32 id, u16 pid)
{
	PesFilterReq q;
	std::memset(&q, 0, sizeof(q));
	q.s32Filterid = id;
	q.u16Pid = pid;
	q.u32Enable = 1;
	q.u32PesType = 20;
	return q;
}

u8 g_copy_buf[8192];

// The recording: PIDs kPidPat, kPidTables and kPidPes of demux kDmx in one group, so
// that each recorded stretch comes whole; and key slot 0 on kPidPes with both control
// words (its packets are clear, so the descrambler leaves them as they are).
constexpr u32 kRecGroup = 0x70; // identifier of the group's PID 0: the callback value
constexpr u32 kRecUniqTables = 0x71;
constexpr u32 kRecUniqPes = 0x72;
constexpr s32 kRecSink = 1000; // the sink's key for recorded stretches
constexpr s32 kDescrSlot = 0;

// Stretches that came with another callback value than the group's.
std::atomic<u32> g_rec_foreign{ 0 };

void rec_cb(u32 u32Value, u8 *pu8Data, u32 u32Len)
{
	if (u32Value != kRecGroup)
		g_rec_foreign++;
	sink().add(kRecSink, kRecGroup, pu8Data, u32Len);
}

// The packets the recording should hold from the bytes `ts`.
std::vector<Bytes> expected_recorded(const Bytes &ts)
{
	std::vector<Bytes> out;
	for (size_t i = 0; i + zotest::kTsPacket <= ts.size(); i += zotest::kTsPacket) {
		const u16 pid = zotest::packet_pid(&ts[i]);
		if (pid == kPidPat || pid == kPidTables || pid == kPidPes)
			out.emplace_back(ts.begin() + static_cast<long>(i),
			                 ts.begin() + static_cast<long>(i + zotest::kTsPacket));
	}
	return out;
}

// What the recording delivered, cut into packets; *whole is false when a stretch was
// not a multiple of a packet or came with another callback value.
std::vector<Bytes> recorded(bool *whole)
{
	std::vector<Bytes> out;
	*whole = true;
	for (const Bytes &b : sink().of(kRecSink, kRecGroup)) {
		if (b.size() % zotest::kTsPacket)
			*whole = false;
		for (size_t i = 0; i + zotest::kTsPacket <= b.size(); i += zotest::kTsPacket)
			out.emplace_back(b.begin() + static_cast<long>(i),
			                 b.begin() + static_cast<long>(i + zotest::kTsPacket));
	}
	if (g_rec_foreign.load() != 0)
		*whole = false;
	return out;
}

// A message of the record or descrambler service that reports a failure.
bool service_failure_logged(size_t from)
{
	char buf[512];
	for (size_t i = from; i < zo_klog_count(); i++) {
		(void)zo_klog_get(i, buf, sizeof(buf));
		const std::string m(buf);
		if (m.find("failed") != std::string::npos || m.find("error") != std::string::npos ||
		    m.find("over flow") != std::string::npos ||
		    m.find("no key") != std::string::npos)
			return true;
	}
	return false;
}

// Runs the whole sequence once; arm is called at the start of each phase.
RunResult run_sequence(const Arm &arm = Arm())
{
	RunResult r;
	sink().clear();
	g_rec_foreign = 0;
	r.sim_drops_before = zoh::sim_drops();
	auto enter = [&arm](Phase ph) {
		if (arm)
			arm(ph);
	};

	const SecFilterReq pat = sec_req(kSlotPat, kPidPat, { 0x00 }, 1, 0);
	const SecFilterReq tables = sec_req(kSlotTables, kPidTables, {}, 0, 0);
	const SecFilterReq silent = sec_req(kSlotSilent, kPidSilent, {}, 0, 50);
	const PesFilterReq pes = pes_req(kSlotPes, kPidPes);
	FltAttr copy;
	std::memset(&copy, 0, sizeof(copy));
	copy.u32DmxId = kDmx;
	copy.u32Pid = kPidTables;
	copy.pu8UserBuf = g_copy_buf;
	copy.u32UserBufSize = sizeof(g_copy_buf);
	copy.u32DirectMode = 0;
	copy.u32FltType = 0;
	copy.u32FilterDepth = 1;
	copy.au8Match[0] = kTidKept;
	copy.pfnCallback = zoh::flt_cb;

	r.log_from = zo_klog_count();
	ZoSimCounters cnt0;
	zo_sim_counters(&cnt0);
	enter(kSetup);
	r.init_ok = step(r, "ZO_FILTER_Init", [] { return ZO_FILTER_Init(); }) == 0;
	if (r.init_ok) {
		r.attach_ok = step(r, "ZO_UNF_DMX_AttachTSPort",
		                   [] { return ZO_UNF_DMX_AttachTSPort(kDmx, kPort); }) == 0;
		zoka_demux_init(zoh::user_cb);
		r.start_status[kSlotPat] = step(r, "zoka_section_filter_start(PAT)",
		                                [&] { return zoka_section_filter_start(&pat); });
		r.start_status[kSlotTables] = step(r, "zoka_section_filter_start(tables)", [&] {
			return zoka_section_filter_start(&tables);
		});
		const s32 creat = step(r, "ZO_FILTER_Creat(copy)",
		                       [&] { return ZO_FILTER_Creat(&copy, kSlotCopy); });
		r.start_status[kSlotCopy] =
		        creat != 0 ? creat : step(r, "ZO_FILTER_Start(copy)", [] {
			        return ZO_FILTER_Start(kSlotCopy);
		        });
		r.start_status[kSlotPes] = step(r, "zoka_pes_filter_start",
		                                [&] { return zoka_pes_filter_start(&pes); });
		r.start_status[kSlotSilent] = step(r, "zoka_section_filter_start(silent)", [&] {
			return zoka_section_filter_start(&silent);
		});
		step(r, "record_init", [] {
			record_init(kDmx, rec_cb, 0);
			return 0;
		});
		step(r, "record_add_pid(0)", [] {
			record_add_pid(kDmx, kPidPat, kRecGroup);
			return 0;
		});
		step(r, "record_add_pid(tables)", [] {
			record_add_pid(kDmx, kPidTables, kRecUniqTables);
			return 0;
		});
		step(r, "record_add_pid(PES)", [] {
			record_add_pid(kDmx, kPidPes, kRecUniqPes);
			return 0;
		});
		step(r, "zoka_descr_info_init", [] { return zoka_descr_info_init(); });
		step(r, "zoka_descr_attach_pid",
		     [] { return zoka_descr_attach_pid(kDescrSlot, kPidPes); });
		for (u32 parity : { 0u, 1u }) {
			ca_descr_t ca;
			std::memset(&ca, 0, sizeof(ca));
			ca.index = kDescrSlot;
			ca.parity = parity;
			for (u32 k = 0; k < sizeof(ca.cw); k++)
				ca.cw[k] = static_cast<u8>(0x11 * (k + 1) + parity);
			step(r, "zoka_descr_set_cw", [&] { return zoka_descr_set_cw(&ca); });
		}
		{
			ZoSimChannelInfo info;
			std::memset(&info, 0, sizeof(info));
			r.key_attached =
			        zo_sim_channel_info(g_FltAttrArr[kSlotPes].hChannel, &info) == 0 &&
			        info.bExists && info.hKey != 0;
		}

		enter(kStream);
		r.taken = zoh::push(kBuf, stream().ts, kChunk, 6);
		// Wait until every due unit arrived, or the pipeline is idle.
		std::vector<u32> channels;
		for (s32 id = 0; id < kSlotNum; id++)
			channels.push_back(g_FltAttrArr[id].hChannel);
		const Bytes taken(stream().ts.begin(),
		                  stream().ts.begin() +
		                          static_cast<long>(r.attach_ok ? r.taken : 0));
		const auto end = zoh::Clock::now() + std::chrono::seconds(10);
		while (zoh::Clock::now() < end) {
			bool all = true;
			for (s32 id = 0; id < kSlotNum && all; id++)
				all = delivered(id).size() >= expected(id, taken).size();
			if (all || zoh::wait_idle(channels, 2000)) {
				r.idle = true;
				break;
			}
		}
		// The recording catches up.
		const size_t rec_due = r.attach_ok ? expected_recorded(taken).size() : 0;
		for (const auto rec_end = zoh::Clock::now() + std::chrono::seconds(3);
		     zoh::Clock::now() < rec_end;) {
			bool whole = true;
			if (recorded(&whole).size() >= rec_due)
				break;
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
		}
		// The silent filter reports its time-out (50 ms) before it is stopped.
		if (r.start_status[kSlotSilent] == 0)
			r.timeout_seen = zo_klog_wait_sub(">>>>id:4 time out!", 3000) != 0;

		enter(kTeardown);
		step(r, "zoka_descr_attach_pid(remove)",
		     [] { return zoka_descr_attach_pid(-1, kPidPes); });
		step(r, "zoka_descr_info_destory", [] { return zoka_descr_info_destory(); });
		for (u32 uniq : { kRecUniqPes, kRecUniqTables, kRecGroup })
			step(r, "record_remove_pid", [uniq] {
				record_remove_pid(kDmx, uniq);
				return 0;
			});
		step(r, "zoka_section_filter_stop(PAT)",
		     [&] { return zoka_section_filter_stop(&pat); });
		step(r, "ZO_FILTER_Stop(copy)", [] { return ZO_FILTER_Stop(kSlotCopy); });
		step(r, "zoka_section_filter_stop(tables)",
		     [&] { return zoka_section_filter_stop(&tables); });
		step(r, "zoka_pes_filter_stop", [&] { return zoka_pes_filter_stop(&pes); });
		step(r, "zoka_section_filter_stop(silent)",
		     [&] { return zoka_section_filter_stop(&silent); });
		zoka_demux_init(nullptr);
	} else {
		enter(kStream);
		enter(kTeardown);
		// Nothing works without the service, and nothing may pretend to.
		EXPECT_NE(zoka_section_filter_start(&pat), 0)
		        << "a filter started without the service";
		EXPECT_EQ(ZO_TS_PutBuffer(kBuf, stream().ts.data(), kChunk), 0)
		        << "a put taken without the service";
	}
	r.sim_drops_after = zoh::sim_drops();
	ZoSimCounters cnt1;
	zo_sim_counters(&cnt1);
	r.rec_dropped = cnt1.u64RecDropped - cnt0.u64RecDropped;
	r.rec_failure_logged = service_failure_logged(r.log_from);
	FltStats st;
	std::memset(&st, 0, sizeof(st));
	if (r.init_ok && ZO_FILTER_GetStats(&st) == 0)
		r.service_drops = u64(st.u32AcquireErrors) + st.u32ReleaseLost + st.u32Undelivered +
		                  st.u32PesCut + st.u32PesPartial;

	// A DeInit that reports a failure is repeated; the failure is injected once.
	for (r.deinit_tries = 1; r.deinit_tries <= 3; r.deinit_tries++) {
		r.deinit_status = step(r, "ZO_FILTER_DeInit", [] { return ZO_FILTER_DeInit(); });
		if (r.deinit_status == 0)
			break;
	}
	return r;
}

// The checks every run must pass. clean: no fault was injected, so everything must
// have succeeded.
void check_run(const RunResult &r, bool clean)
{
	SCOPED_TRACE("steps:\n" + r.report());
	for (const Step &s : r.steps) {
		if (clean) {
			EXPECT_EQ(s.status, 0) << s.name << " failed in a clean run";
		}
		// A failure of the service says so in the log (DeInit reports by its status
		// alone, the demux API by its status only).
		if (s.status != 0 && s.name != "ZO_FILTER_DeInit" &&
		    s.name.rfind("ZO_UNF_", 0) != 0) {
			EXPECT_GT(s.errors, 0u)
			        << s.name << " returned " << s.status << " without a log line";
		}
		if (s.name.rfind("ZO_FILTER_", 0) == 0 || s.name.rfind("zoka_", 0) == 0) {
			EXPECT_TRUE(s.status == 0 || s.status == -1)
			        << s.name << " returned " << s.status;
		}
	}
	EXPECT_EQ(r.deinit_status, 0) << "DeInit keeps failing";
	if (clean) {
		EXPECT_TRUE(r.init_ok);
		EXPECT_EQ(r.taken, stream().ts.size()) << "a clean run could not push the stream";
	}
	if (!r.init_ok)
		return;

	EXPECT_TRUE(r.idle) << "the pump never finished the stream";
	const size_t due = r.attach_ok ? r.taken : 0;
	const Bytes taken(stream().ts.begin(), stream().ts.begin() + static_cast<long>(due));
	const u64 counted = r.sim_drops_after - r.sim_drops_before + r.service_drops;
	for (s32 id = 0; id < kSlotNum; id++) {
		const std::vector<Bytes> want = expected(id, taken);
		const std::vector<Bytes> got = delivered(id);
		size_t missing = 0;
		const std::string bad = zoh::subsequence(got, want, &missing);
		EXPECT_EQ(bad, "") << "filter " << id;
		if (r.start_status[id] != 0)
			continue; // a filter whose start failed owes nothing, but gives nothing
			          // false
		if (clean) {
			EXPECT_EQ(missing, 0u) << "filter " << id << ": " << got.size() << " of "
			                       << want.size() << " units arrived in a clean run";
		} else if (missing != 0) {
			EXPECT_GT(counted, 0u)
			        << "filter " << id << ": " << missing << " of " << want.size()
			        << " units lost, reported as taken and started, and no "
			           "drop counted";
		}
	}
	// The recording: whole stretches of the group, the packets in order; what is missing
	// was dropped by the record ring or its loss reported.
	bool whole = true;
	const std::vector<Bytes> rec = recorded(&whole);
	const std::vector<Bytes> rec_want = expected_recorded(taken);
	size_t rec_missing = 0;
	EXPECT_EQ(zoh::subsequence(rec, rec_want, &rec_missing), "") << "recording";
	EXPECT_TRUE(whole) << "a recorded stretch not of whole packets or of another group";
	if (clean) {
		EXPECT_EQ(rec_missing, 0u) << rec.size() << " of " << rec_want.size()
		                           << " packets recorded in a clean run";
		EXPECT_TRUE(r.key_attached) << "key slot 0 has no descrambler on its PID's channel";
	} else if (rec_missing != 0) {
		EXPECT_TRUE(r.rec_dropped > 0 || r.rec_failure_logged)
		        << rec_missing << " of " << rec_want.size()
		        << " packets not recorded, and neither dropped nor a failure logged";
	}
	if (clean && r.start_status[kSlotSilent] == 0) {
		EXPECT_TRUE(r.timeout_seen) << "no time-out report";
	}
}

/* ---- the points ------------------------------------------------------------------- */

struct Point {
	Phase phase;
	std::string kind;      // "drv", "kmalloc" or "kthread"
	std::string func;      // the driver function for "drv"
	u32 nth;               // counted from the start of the phase
	std::string waits_for; // the known fault this point waits for, empty when none
};

void PrintTo(const Point &p, std::ostream *os)
{
	*os << kPhaseName[p.phase] << " " << p.kind << " " << p.func << " #" << p.nth;
}

// Points that fail because of faults being mended now: kept out of the default run
// (their group is DISABLED_) until the mend is on main. kind "drv" names a driver function.
struct KnownFault {
	Phase phase;
	const char *kind;
	const char *func;
	const char *fault;
};
// Every fault the sweep has found so far is mended; a new one goes here, with the
// point's phase and function, until its mend lands.
const std::vector<KnownFault> kKnown = {};

std::string known_fault(Phase phase, const std::string &kind, const std::string &func)
{
	for (const KnownFault &k : kKnown)
		if (k.phase == phase && kind == k.kind && func == k.func)
			return k.fault;
	return std::string();
}

// Ns to sweep for a function called `count` times in a phase: all of them up to a
// limit, then a spread that keeps the first calls, some in between and the last.
std::vector<u32> sample(u32 count)
{
	constexpr u32 kAll = 12;
	std::vector<u32> out;
	if (count <= kAll) {
		for (u32 n = 1; n <= count; n++)
			out.push_back(n);
		return out;
	}
	std::set<u32> picks;
	for (u32 n = 1; n <= 6; n++)
		picks.insert(n);
	for (u32 n = 8; n < count; n = n * 3 / 2)
		picks.insert(n);
	picks.insert(count);
	out.assign(picks.begin(), picks.end());
	return out;
}

// Calls made in each phase of a clean run: (phase, kind, function) -> count.
using Counts = std::map<std::tuple<int, std::string, std::string>, u32>;

Counts count_clean_run()
{
	zo_sim_reset();
	zo_klog_clear();
	Counts c;
	std::map<std::string, u32> drv0;
	unsigned long mem0 = 0, thr0 = 0;
	int current = -1;
	auto close_phase = [&] {
		if (current < 0)
			return;
		for (const char *f : kDriverFuncs) {
			const u32 n = zo_sim_call_count(f) - drv0[f];
			if (n)
				c[{ current, "drv", f }] = n;
		}
		if (const u32 n = static_cast<u32>(zo_kmem_alloc_count() - mem0))
			c[{ current, "kmalloc", "-" }] = n;
		if (const u32 n = static_cast<u32>(zo_kthread_create_count() - thr0))
			c[{ current, "kthread", "-" }] = n;
	};
	auto open_phase = [&](int ph) {
		for (const char *f : kDriverFuncs)
			drv0[f] = zo_sim_call_count(f);
		mem0 = zo_kmem_alloc_count();
		thr0 = zo_kthread_create_count();
		current = ph;
	};
	(void)run_sequence([&](Phase ph) {
		close_phase();
		open_phase(ph);
	});
	close_phase();
	zo_sim_reset();
	zo_klog_clear();
	return c;
}

std::string self_path()
{
	char buf[4096];
	const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
	if (n <= 0)
		return std::string();
	buf[n] = 0;
	return buf;
}

std::string exe_stamp(const std::string &exe)
{
	struct stat st;
	if (exe.empty() || stat(exe.c_str(), &st) != 0)
		return std::string();
	std::ostringstream o;
	o << st.st_size << ":" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
	return o.str();
}

// The counts of a clean run, from the file the listing left for this executable, or
// counted now (and left for the next process).
Counts counts()
{
	const std::string exe = self_path();
	const std::string stamp = exe_stamp(exe);
	const std::string cache = exe + ".points";
	if (!stamp.empty()) {
		std::ifstream in(cache);
		std::string line;
		if (in && std::getline(in, line) && line == stamp) {
			Counts c;
			int phase = 0;
			std::string kind, name;
			u32 n = 0;
			while (in >> phase >> kind >> name >> n)
				c[{ phase, kind, name }] = n;
			return c;
		}
	}
	const Counts c = count_clean_run();
	if (!stamp.empty()) {
		const std::string tmp = cache + "." + std::to_string(getpid());
		{
			std::ofstream out(tmp);
			out << stamp << "\n";
			for (const auto &[key, n] : c)
				out << std::get<0>(key) << " " << std::get<1>(key) << " "
				    << std::get<2>(key) << " " << n << "\n";
		}
		std::rename(tmp.c_str(), cache.c_str());
	}
	return c;
}

// The points of one group: those that wait for a mend, or those that do not.
std::vector<Point> points(bool waiting)
{
	std::vector<Point> out;
	for (const auto &[key, n] : counts()) {
		const Phase phase = static_cast<Phase>(std::get<0>(key));
		const std::string &kind = std::get<1>(key);
		const std::string func = kind == "drv" ? std::get<2>(key) : "";
		const std::string fault = known_fault(phase, kind, func);
		if (fault.empty() == waiting)
			continue;
		// Thread creations are few: every one of them.
		std::vector<u32> ns;
		if (kind == "kthread")
			for (u32 k = 1; k <= n; k++)
				ns.push_back(k);
		else
			ns = sample(n);
		for (u32 k : ns)
			out.push_back({ phase, kind, func, k, fault });
	}
	return out;
}

std::string point_name(const ::testing::TestParamInfo<Point> &info)
{
	const Point &p = info.param;
	std::string name = kPhaseName[p.phase];
	name += "_";
	name += p.kind == "drv" ? p.func.substr(std::strlen("ZO_DRV_")) : p.kind;
	return name + "_" + std::to_string(p.nth);
}

class FaultSweep : public ::testing::TestWithParam<Point>
{
};

TEST_P(FaultSweep, Point)
{
	const Point &p = GetParam();
	if (!p.waits_for.empty())
		RecordProperty("waits_for", p.waits_for);
	zo_sim_reset();
	zo_klog_clear();
	const zoh::Holdings base = zoh::holdings();

	// Armed at the start of the point's phase, counted from there.
	u32 calls0 = 0;
	unsigned long mem0 = 0, thr0 = 0;
	const RunResult faulted = run_sequence([&](Phase ph) {
		if (ph != p.phase)
			return;
		calls0 = p.kind == "drv" ? zo_sim_call_count(p.func.c_str()) : 0;
		mem0 = zo_kmem_alloc_count();
		thr0 = zo_kthread_create_count();
		if (p.kind == "drv")
			zo_sim_fail_nth(p.func.c_str(), p.nth, 0);
		else if (p.kind == "kmalloc")
			zo_kfault_kmalloc_nth(p.nth);
		else
			zo_kfault_thread_nth(p.nth);
	});
	bool hit = false;
	if (p.kind == "drv")
		hit = zo_sim_call_count(p.func.c_str()) - calls0 >= p.nth;
	else if (p.kind == "kmalloc")
		hit = zo_kmem_alloc_count() - mem0 >= p.nth;
	else
		hit = zo_kthread_create_count() - thr0 >= p.nth;
	RecordProperty("fault_reached", hit ? "yes" : "no");
	zo_sim_clear_faults();
	zo_kfault_kmalloc_nth(0);
	zo_kfault_thread_nth(0);

	{
		SCOPED_TRACE("faulted run (fault reached: " + std::string(hit ? "yes" : "no") +
		             "), log:\n" + zoh::klog_since(0));
		check_run(faulted, false);
		EXPECT_EQ(zoh::left_behind(base), "") << "left behind after DeInit";
	}

	// The same process, the same module: a clean run works in full.
	const size_t log_from = zo_klog_count();
	const RunResult clean = run_sequence();
	{
		SCOPED_TRACE("clean run after the fault, log:\n" + zoh::klog_since(log_from));
		check_run(clean, true);
		EXPECT_EQ(zoh::left_behind(base), "") << "left behind after the clean run";
	}
}

INSTANTIATE_TEST_SUITE_P(Sweep, FaultSweep, ::testing::ValuesIn(points(false)), point_name);
// Run them with --gtest_also_run_disabled_tests; each records the fault it waits for.
INSTANTIATE_TEST_SUITE_P(DISABLED_WaitingForMend, FaultSweep, ::testing::ValuesIn(points(true)),
                         point_name);

// The sweep's own premise: a clean run of the sequence delivers everything and leaves
// nothing, twice in one process.
TEST(FaultSweepSequence, CleanRunsTwice)
{
	zo_sim_reset();
	zo_klog_clear();
	const zoh::Holdings base = zoh::holdings();
	for (int i = 0; i < 2; i++) {
		SCOPED_TRACE("run " + std::to_string(i));
		const RunResult r = run_sequence();
		check_run(r, true);
		for (s32 id = 0; id < kSlotNum; id++)
			if (id != kSlotSilent) {
				EXPECT_GT(delivered(id).size(), 0u)
				        << "filter " << id << " got nothing";
			}
		EXPECT_EQ(zoh::left_behind(base), "");
	}
}

} // namespace
