// Front end of the simulated SoC: feeds for tuner ports that read a file (as fast as the
// engine takes it, or paced at a bit rate) or receive UDP datagrams on loopback (plain
// TS or RTP-wrapped TS), each on its own thread, passing the transport stream to
// zo_sim_tuner_feed(). Control functions are documented in zo_sim_ext.h.

#include "sim_internal.h"
#include "zo_sim_ext.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zosim
{
namespace
{

constexpr u32 kTunerSlots = 64;              // tuner port numbers 0-15 and 32-47
constexpr u32 kFastChunk = 64 * kPacketSize; // file read size when not paced
constexpr u32 kPacedChunk = 7 * kPacketSize; // file read size when paced
constexpr size_t kDatagramMax = 65536;
constexpr int kSocketBuffer = 4 << 20; // asked for; the kernel may grant less

constexpr u32 kSourceNone = 0;
constexpr u32 kSourceFile = 1;
constexpr u32 kSourceUdp = 2;

// RTP fixed header (RFC 3550): V=2, P, X, CC; M, PT; sequence; timestamp; SSRC.
constexpr size_t kRtpHeader = 12;
inline bool rtp_version2(const u8 *d)
{
	return (d[0] & 0xC0) == 0x80;
}
inline bool rtp_padding(const u8 *d)
{
	return (d[0] & 0x20) != 0;
}
inline bool rtp_extension(const u8 *d)
{
	return (d[0] & 0x10) != 0;
}
inline u32 rtp_csrc_count(const u8 *d)
{
	return d[0] & 0x0F;
}
inline u16 rtp_sequence(const u8 *d)
{
	return static_cast<u16>((d[2] << 8) | d[3]);
}

// A feed's shared state: the thread writes the counters, status readers load them.
struct FeedState {
	u32 u32Tuner = 0;
	u32 enSource = kSourceNone;
	std::string strPath;
	u32 u32BitRate = 0;
	u32 enMode = ZO_SIM_UDP_AUTO;
	int fdSocket = -1;
	int fdWake = -1; // eventfd that ends the UDP thread's poll
	std::atomic<bool> bStop{ false };
	std::atomic<bool> bEnded{ false };
	std::atomic<u64> u64Bytes{ 0 };
	std::atomic<u64> u64Datagrams{ 0 };
	std::atomic<u64> u64Rtp{ 0 };
	std::atomic<u64> u64Bad{ 0 };
	std::atomic<u64> u64Gaps{ 0 };
	std::atomic<s32> s32LastError{ 0 };
	// For paced sleeps and for zo_sim_frontend_wait; guards nothing else.
	std::mutex mtx;
	std::condition_variable cv;

	~FeedState()
	{
		if (fdSocket >= 0)
			close(fdSocket);
		if (fdWake >= 0)
			close(fdWake);
	}
};

struct FeedSlot {
	std::shared_ptr<FeedState> st; // kept after the feed ends, for its status
	std::thread th;
};

// Guarded by g_feedLock (never lock(): feeding takes that one). A thread is joined
// only after it has been taken out of its slot, with g_feedLock released.
std::mutex g_feedLock;
FeedSlot g_aFeed[kTunerSlots];

void mark_ended(FeedState &st)
{
	{
		std::lock_guard<std::mutex> g(st.mtx);
		st.bEnded.store(true);
	}
	st.cv.notify_all();
}

bool feed(FeedState &st, const u8 *pu8Data, u32 u32Len)
{
	if (u32Len == 0)
		return true;
	const s32 s32Status = zo_sim_tuner_feed(st.u32Tuner, pu8Data, u32Len);
	if (s32Status != 0) {
		st.s32LastError.store(s32Status);
		return false;
	}
	st.u64Bytes.fetch_add(u32Len);
	return true;
}

// The thread's own reference keeps the feed's state alive until it ends.
void file_thread(std::shared_ptr<FeedState> sp) // NOLINT(performance-unnecessary-value-param)
{
	FeedState &st = *sp;
	std::FILE *f = std::fopen(st.strPath.c_str(), "rb");
	if (!f) {
		st.s32LastError.store(ZO_SIM_E_INVALID);
		mark_ended(st);
		return;
	}
	const u32 u32Chunk = st.u32BitRate ? kPacedChunk : kFastChunk;
	std::vector<u8> buf(u32Chunk);
	const auto t0 = std::chrono::steady_clock::now();
	u64 u64Sent = 0;
	while (!st.bStop.load()) {
		if (st.u32BitRate) {
			// Bytes leave at the bit rate: this chunk is due when the previous ones
			// have taken their time on the wire.
			const auto due = t0 + std::chrono::microseconds(u64Sent * 8 * 1000000 /
			                                                st.u32BitRate);
			std::unique_lock<std::mutex> g(st.mtx);
			st.cv.wait_until(g, due, [&] { return st.bStop.load(); });
			if (st.bStop.load())
				break;
		}
		const size_t n = std::fread(buf.data(), 1, buf.size(), f);
		if (n == 0) {
			if (std::ferror(f))
				st.s32LastError.store(ZO_SIM_E_INVALID);
			break;
		}
		if (!feed(st, buf.data(), static_cast<u32>(n)))
			break;
		u64Sent += n;
	}
	std::fclose(f);
	mark_ended(st);
}

// The transport stream inside one datagram, or nothing when it is a broken RTP one.
bool udp_payload(FeedState &st, const u8 *d, size_t n, u16 &u16LastSeq, bool &bHaveSeq,
                 size_t *pOff, size_t *pLen)
{
	bool bRtp = st.enMode == ZO_SIM_UDP_RTP;
	if (st.enMode == ZO_SIM_UDP_AUTO)
		bRtp = n >= kRtpHeader && d[0] != 0x47 && rtp_version2(d);
	if (!bRtp) {
		*pOff = 0;
		*pLen = n;
		return true;
	}
	if (n < kRtpHeader || !rtp_version2(d))
		return false;
	size_t off = kRtpHeader + 4 * rtp_csrc_count(d);
	if (rtp_extension(d)) {
		if (off + 4 > n)
			return false;
		off += 4 + 4 * static_cast<size_t>((d[off + 2] << 8) | d[off + 3]);
	}
	size_t end = n;
	if (rtp_padding(d)) {
		const size_t pad = d[n - 1];
		if (pad > end)
			return false;
		end -= pad;
	}
	if (off > end)
		return false;
	st.u64Rtp.fetch_add(1);
	const u16 u16Seq = rtp_sequence(d);
	if (bHaveSeq) {
		const u16 u16Gap = static_cast<u16>(u16Seq - static_cast<u16>(u16LastSeq + 1));
		if (u16Gap != 0 && u16Gap < 0x8000)
			st.u64Gaps.fetch_add(u16Gap);
	}
	if (!bHaveSeq || static_cast<u16>(u16Seq - u16LastSeq) < 0x8000)
		u16LastSeq = u16Seq; // a late or repeated datagram does not move the sequence back
	bHaveSeq = true;
	*pOff = off;
	*pLen = end - off;
	return true;
}

// The thread's own reference keeps the feed's state alive until it ends.
void udp_thread(std::shared_ptr<FeedState> sp) // NOLINT(performance-unnecessary-value-param)
{
	FeedState &st = *sp;
	std::vector<u8> buf(kDatagramMax);
	u16 u16LastSeq = 0;
	bool bHaveSeq = false;
	pollfd afd[2] = { { st.fdSocket, POLLIN, 0 }, { st.fdWake, POLLIN, 0 } };
	while (!st.bStop.load()) {
		afd[0].revents = afd[1].revents = 0;
		if (poll(afd, 2, -1) < 0)
			continue; // interrupted
		if (afd[1].revents || st.bStop.load())
			break;
		if (!(afd[0].revents & POLLIN))
			continue;
		const ssize_t n = recv(st.fdSocket, buf.data(), buf.size(), MSG_DONTWAIT);
		if (n < 0)
			continue;
		st.u64Datagrams.fetch_add(1);
		size_t off = 0, len = 0;
		if (!udp_payload(st, buf.data(), static_cast<size_t>(n), u16LastSeq, bHaveSeq, &off,
		                 &len)) {
			st.u64Bad.fetch_add(1);
			continue;
		}
		feed(st, buf.data() + off, static_cast<u32>(len));
	}
	mark_ended(st);
}

// Puts a new feed into a free slot and starts its thread.
s32 start(u32 u32Tuner, std::shared_ptr<FeedState> sp,
          void (*pfnThread)(std::shared_ptr<FeedState>))
{
	std::lock_guard<std::mutex> g(g_feedLock);
	FeedSlot &slot = g_aFeed[u32Tuner];
	if (slot.th.joinable()) {
		if (!slot.st->bEnded.load())
			return ZO_SIM_E_BAD_STATE;
		slot.th.join(); // a file feed that reached its end; its thread is returning
	}
	slot.st = sp;
	slot.th = std::thread(pfnThread, sp);
	return 0;
}

std::shared_ptr<FeedState> state_of(u32 u32Tuner)
{
	if (u32Tuner >= kTunerSlots)
		return nullptr;
	std::lock_guard<std::mutex> g(g_feedLock);
	return g_aFeed[u32Tuner].st;
}

void stop(u32 u32Tuner, bool bForget)
{
	std::thread th;
	std::shared_ptr<FeedState> sp;
	{
		std::lock_guard<std::mutex> g(g_feedLock);
		FeedSlot &slot = g_aFeed[u32Tuner];
		th = std::move(slot.th);
		sp = slot.st;
		if (bForget)
			slot.st.reset();
	}
	if (sp) {
		{
			std::lock_guard<std::mutex> g(sp->mtx);
			sp->bStop.store(true);
		}
		sp->cv.notify_all();
		if (sp->fdWake >= 0) {
			const uint64_t one = 1;
			(void)!write(sp->fdWake, &one, sizeof(one));
		}
	}
	if (th.joinable()) {
		th.join();
		// The thread is gone: free the socket's port now, the status stays readable.
		if (sp && sp->fdSocket >= 0) {
			close(sp->fdSocket);
			sp->fdSocket = -1;
		}
	}
}

} // namespace

void frontend_reset()
{
	for (u32 t = 0; t < kTunerSlots; t++)
		stop(t, true);
}

} // namespace zosim

using namespace zosim;

extern "C" s32 zo_sim_frontend_file_start(u32 u32Tuner, const char *pszPath, u32 u32BitRate)
{
	if (u32Tuner >= kTunerSlots || !pszPath)
		return ZO_SIM_E_INVALID;
	std::FILE *f = std::fopen(pszPath, "rb");
	if (!f)
		return ZO_SIM_E_INVALID;
	std::fclose(f);
	auto sp = std::make_shared<FeedState>();
	sp->u32Tuner = u32Tuner;
	sp->enSource = kSourceFile;
	sp->strPath = pszPath;
	sp->u32BitRate = u32BitRate;
	return start(u32Tuner, sp, file_thread);
}

extern "C" s32 zo_sim_frontend_udp_start(u32 u32Tuner, u16 u16Port, u32 enMode, u16 *pu16BoundPort)
{
	if (u32Tuner >= kTunerSlots || enMode > ZO_SIM_UDP_RTP)
		return ZO_SIM_E_INVALID;
	auto sp = std::make_shared<FeedState>();
	sp->u32Tuner = u32Tuner;
	sp->enSource = kSourceUdp;
	sp->enMode = enMode;
	sp->fdSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	sp->fdWake = eventfd(0, EFD_CLOEXEC);
	if (sp->fdSocket < 0 || sp->fdWake < 0)
		return ZO_SIM_E_INVALID;
	const int rcvbuf = kSocketBuffer;
	(void)setsockopt(sp->fdSocket, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
	sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_port = htons(u16Port);
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (bind(sp->fdSocket, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
		return ZO_SIM_E_INVALID;
	socklen_t alen = sizeof(addr);
	if (getsockname(sp->fdSocket, reinterpret_cast<sockaddr *>(&addr), &alen) != 0)
		return ZO_SIM_E_INVALID;
	if (s32 st = start(u32Tuner, sp, udp_thread))
		return st;
	if (pu16BoundPort)
		*pu16BoundPort = ntohs(addr.sin_port);
	return 0;
}

extern "C" s32 zo_sim_frontend_stop(u32 u32Tuner)
{
	if (u32Tuner >= kTunerSlots)
		return ZO_SIM_E_INVALID;
	stop(u32Tuner, false);
	return 0;
}

extern "C" s32 zo_sim_frontend_wait(u32 u32Tuner, u32 u32TimeoutMs)
{
	std::shared_ptr<FeedState> sp = state_of(u32Tuner);
	if (!sp)
		return 0;
	std::unique_lock<std::mutex> g(sp->mtx);
	const bool bEnded = sp->cv.wait_for(g, std::chrono::milliseconds(u32TimeoutMs),
	                                    [&] { return sp->bEnded.load() || sp->bStop.load(); });
	return bEnded ? 0 : ZO_SIM_E_TIMEOUT;
}

extern "C" void zo_sim_frontend_status(u32 u32Tuner, ZoSimFrontendStatus *pstStatus)
{
	if (!pstStatus)
		return;
	*pstStatus = ZoSimFrontendStatus{};
	std::shared_ptr<FeedState> sp = state_of(u32Tuner);
	if (!sp)
		return;
	pstStatus->bRunning = !sp->bEnded.load();
	pstStatus->enSource = sp->enSource;
	pstStatus->u64Bytes = sp->u64Bytes.load();
	pstStatus->u64Datagrams = sp->u64Datagrams.load();
	pstStatus->u64RtpDatagrams = sp->u64Rtp.load();
	pstStatus->u64BadDatagrams = sp->u64Bad.load();
	pstStatus->u64RtpSeqGaps = sp->u64Gaps.load();
	pstStatus->s32LastError = sp->s32LastError.load();
}
