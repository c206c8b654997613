/*
 * Drives demux 0 of the module and turns its callbacks into a queue the tool can poll. The
 * constructor starts the filter service, attaches a port and registers the callback; filters are
 * then started, bytes fed, and sections or PES data collected with take(). For files, settle()
 * between feeding and taking makes the result depend on the stream position, not on timing. The
 * callback has no context argument, so it reaches the session through the static current_. The
 * queue is guarded by lock_; errors the module logs are saved for the message shown when a start
 * fails.
 */
#include "session.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include <zo_ktest.h>
#include <zo_sim.h>
#include <zodemux/demux_user.h>
#include <zodemux/zo_demux.h>
#include <zodemux/zo_filter.h>

namespace zodemux
{

std::atomic<bool> g_stop{ false };
Session *Session::current_ = nullptr;

namespace
{

constexpr uint32_t kDemux = 0;
constexpr uint32_t kRamPort = 128; // fed by injection buffer 0
constexpr uint32_t kTunerPort = 0; // tuner port 0, driver tuner index 0
constexpr uint32_t kInjectBuf = 0;
// Whole packets only, 192512 bytes. A read by Runner is at most 188 * 348 = 65424 bytes, so it
// goes through feed() in one pass.
constexpr size_t kFeedChunk = 188 * 1024;
constexpr int kFilterIds = FLT_PER_DMX; // the slots of demux 0
constexpr int kLevelErr = 3;
constexpr size_t kLogTrim = 4096;
constexpr size_t kErrorsKept = 20;
// Channel handles: 0xA1 in the top byte, demux in bits 8-15, index in bits 0-7.
constexpr uint32_t kChannelHandleBase = 0xA1000000u;
constexpr uint32_t kChannelsPerDemux = 256;

extern "C" void on_signal(int)
{
	g_stop.store(true);
}

s32 user_data_cb(s32 id, u8 *data, u32 len)
{
	if (Session *s = Session::current())
		s->push(id, data, len);
	return 0;
}

} // namespace

void install_signal_handlers()
{
	struct sigaction sa {
	};
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	sa.sa_flags = 0; // no restart: a blocking read returns and the loop sees g_stop
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
	// Writing to a closed pipe then fails with EPIPE instead of killing the process.
	signal(SIGPIPE, SIG_IGN);
}

Session::Session(bool verbose, bool live) : verbose_(verbose), live_(live), used_(kFilterIds)
{
	zo_klog_set_echo(verbose ? 1 : 0);
	if (ZO_FILTER_Init() != 0) {
		print_errors();
		stream_error("the filter service did not start");
	}
	started_ = true;
	const s32 st = ZO_UNF_DMX_AttachTSPort(kDemux, live ? kTunerPort : kRamPort);
	if (st != 0) {
		// A destructor does not run for an object whose constructor failed, so the service is shut
		// down here.
		ZO_FILTER_DeInit();
		stream_error(fmt::format("cannot attach demux 0 to port {}: 0x{:x}",
		                         live ? kTunerPort : kRamPort, static_cast<uint32_t>(st)));
	}
	// Set before the callback is registered, so that the first delivery already finds its session.
	// The destructor undoes the two in reverse.
	current_ = this;
	zoka_demux_init(user_data_cb);
}

Session::~Session()
{
	stop_all();
	zoka_demux_init(nullptr);
	current_ = nullptr;
	if (started_ && ZO_FILTER_DeInit() != 0)
		fmt::print(stderr, "zodemux: the filter service did not shut down\n");
}

// Copies the data before taking the lock, so the module's buffer is not needed after the return
// and the lock is held only for the append.
void Session::push(int id, const uint8_t *data, uint32_t len)
{
	Delivery d{ id, Bytes(data, data + len) };
	delivered_bytes_ += len;
	{
		std::lock_guard<std::mutex> g(lock_);
		queue_.push_back(std::move(d));
	}
	cv_.notify_one();
}

std::vector<Delivery> Session::take()
{
	std::lock_guard<std::mutex> g(lock_);
	std::vector<Delivery> out(std::make_move_iterator(queue_.begin()),
	                          std::make_move_iterator(queue_.end()));
	queue_.clear();
	return out;
}

// Returns at once if something is queued, else after a push or the time-out. It does not tell
// which; take() shows it by an empty result.
void Session::wait(int timeout_ms)
{
	std::unique_lock<std::mutex> g(lock_);
	cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [this] { return !queue_.empty(); });
}

// Ids are handed out round the table, so that an id just stopped is not at once
// given to a new filter while deliveries of the old one may still be in a caller's hand.
static int free_id(std::vector<bool> &used, size_t &next)
{
	for (size_t k = 0; k < used.size(); k++) {
		// After the last slot next equals used.size(), and the modulo brings the search back to 0.
		const size_t i = (next + k) % used.size();
		if (!used[i]) {
			used[i] = true;
			next = i + 1;
			return static_cast<int>(i);
		}
	}
	stream_error(fmt::format("more than {} filters at once", used.size()));
}

int Session::start_section(uint16_t pid, const SectionMatch &m, uint32_t timeout_ms, bool crc)
{
	const int id = free_id(used_, next_id_);
	SecFilterReq req{};
	req.s32Filterid = id;
	req.u32Enable = 1;
	req.u16Pid = pid;
	std::memcpy(req.au8Match, m.match, sizeof(req.au8Match));
	std::memcpy(req.au8Mask, m.mask, sizeof(req.au8Mask));
	std::memcpy(req.au8Negate, m.negate, sizeof(req.au8Negate));
	req.u32TimeoutMs = timeout_ms;
	req.u32Flags = crc ? 1u : 0u;
	if (zoka_section_filter_start(&req) != 0) {
		// The id goes back to the pool before the error is raised, so a refused start leaves no
		// slot taken and nothing in filters_.
		zoka_section_filter_stop(&req);
		used_[static_cast<size_t>(id)] = false;
		print_errors();
		stream_error(
		        fmt::format("the module refused a section filter on PID {}", pid_str(pid)));
	}
	filters_.push_back(id);
	return id;
}

int Session::start_pes(uint16_t pid)
{
	const int id = free_id(used_, next_id_);
	PesFilterReq req{};
	req.s32Filterid = id;
	req.u16Pid = pid;
	req.u32Enable = 1;
	req.u32PesType = 20; // no filter byte: every PES packet of the PID
	if (zoka_pes_filter_start(&req) != 0) {
		zoka_pes_filter_stop(&req);
		used_[static_cast<size_t>(id)] = false;
		print_errors();
		stream_error(
		        fmt::format("the module refused a PES filter on PID {}", pid_str(pid)));
	}
	filters_.push_back(id);
	return id;
}

// An id that is not in filters_ is ignored, so stopping twice does no harm.
void Session::stop(int id)
{
	for (size_t i = 0; i < filters_.size(); i++) {
		if (filters_[i] != id)
			continue;
		SecFilterReq req{};
		req.s32Filterid = id;
		// lock_ must not be held here: a delivery holds the filter lock while push() waits for
		// lock_, and the opposite order could deadlock.
		if (zoka_section_filter_stop(&req) != 0 && verbose_)
			fmt::print(stderr, "zodemux: filter {} did not stop cleanly\n", id);
		filters_.erase(filters_.begin() + static_cast<long>(i));
		used_[static_cast<size_t>(id)] = false;
		// The stop held the filter lock that deliveries run under: nothing more of this
		// filter comes, and what is queued belongs to it alone.
		std::lock_guard<std::mutex> g(lock_);
		for (auto it = queue_.begin(); it != queue_.end();)
			it = it->id == id ? queue_.erase(it) : it + 1;
		return;
	}
}

void Session::stop_all()
{
	while (!filters_.empty())
		stop(filters_.back());
}

// Returns false only when a stop request arrives while the injection buffer is full; pieces
// accepted before that stay fed.
bool Session::feed(const uint8_t *data, size_t len)
{
	while (len > 0) {
		const size_t n = std::min(len, kFeedChunk);
		if (live_) {
			const s32 st = zo_sim_tuner_feed(kTunerPort, data, static_cast<u32>(n));
			if (st != 0)
				stream_error(fmt::format("the tuner port refused input: 0x{:x}",
				                         static_cast<uint32_t>(st)));
		} else {
			// 0: the buffer stayed full for its wait; offer the data again.
			while (ZO_TS_PutBuffer(kInjectBuf, data, static_cast<u32>(n)) == 0) {
				if (g_stop.load())
					return false;
			}
		}
		data += n;
		len -= n;
		trim_log();
	}
	return true;
}

// Waits until no open channel holds pieces, pending or acquired. False means that some were still
// there after 30 seconds.
bool Session::settle()
{
	zo_sim_drain();
	const double deadline = 30.0;
	const auto start = std::chrono::steady_clock::now();
	for (;;) {
		bool busy = false;
		for (uint32_t c = 0; c < kChannelsPerDemux && !busy; c++) {
			ZoSimChannelInfo info{};
			// Channel 5 of demux 0, for example, has the handle 0xA1000005. Indexes that give no
			// info are skipped.
			if (zo_sim_channel_info(kChannelHandleBase + kDemux * 256 + c, &info) != 0)
				continue;
			if (info.bExists && info.bOpen &&
			    (info.u32PiecesPending || info.u32PiecesAcquired))
				busy = true;
		}
		if (!busy)
			return true;
		std::chrono::duration<double> el = std::chrono::steady_clock::now() - start;
		if (el.count() > deadline)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
}

// Keeps the module's log from growing over a long input: from 4096 lines on, the errors move to
// errors_ and the rest is dropped.
void Session::trim_log()
{
	if (zo_klog_count() < kLogTrim)
		return;
	char buf[512];
	for (size_t i = 0;; i++) {
		const int level = zo_klog_get(i, buf, sizeof(buf));
		if (level == -2)
			break;
		if (level == kLevelErr) {
			errors_.emplace_back(buf);
			// One line was added, so removing the oldest one is enough to keep the limit.
			if (errors_.size() > kErrorsKept)
				errors_.erase(errors_.begin());
		}
	}
	zo_klog_clear();
}

void Session::print_errors() const
{
	if (verbose_)
		return; // already shown as it came
	// Saved errors come first, then those logged since the last trim, which keeps them in time
	// order. Nothing is cleared, so a second call repeats them.
	std::vector<std::string> lines = errors_;
	char buf[512];
	for (size_t i = 0;; i++) {
		const int level = zo_klog_get(i, buf, sizeof(buf));
		if (level == -2)
			break;
		if (level == kLevelErr)
			lines.emplace_back(buf);
	}
	// With 20 saved and 7 new lines, the 7 oldest go.
	if (lines.size() > kErrorsKept)
		lines.erase(lines.begin(), lines.end() - kErrorsKept);
	for (const std::string &l : lines)
		fmt::print(stderr, "zodemux: module: {}{}", l,
		           (!l.empty() && l.back() == '\n') ? "" : "\n");
}

} // namespace zodemux
