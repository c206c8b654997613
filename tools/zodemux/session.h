// The tool as the consuming module: starts the filter service, attaches demux 0 to the
// input's port, feeds the stream, starts and stops filters and collects what the
// module's data callback delivers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common.h"

namespace zodemux
{

// Set by SIGINT / SIGTERM: every loop ends cleanly when it sees it.
extern std::atomic<bool> g_stop;
void install_signal_handlers();

struct Delivery {
	int id;
	Bytes data;
};

// Filter bytes in the request's sense: byte 0 is the table id, byte k > 0 is section
// byte k + 2; a mask bit of 1 is a bit to compare.
struct SectionMatch {
	uint8_t match[16] = {};
	uint8_t mask[16] = {};
	uint8_t negate[16] = {};
};

class Session
{
      public:
	// live: the input is fed to tuner port 0 (as a front end would) instead of the
	// first injection buffer (RAM port 128, flow-controlled, nothing lost).
	Session(bool verbose, bool live);
	~Session();
	Session(const Session &) = delete;
	Session &operator=(const Session &) = delete;

	// Starts a section / PES filter on demux 0; returns its filter id. ToolError when
	// the module refuses it.
	int start_section(uint16_t pid, const SectionMatch &m, uint32_t timeout_ms, bool crc);
	int start_pes(uint16_t pid);
	void stop(int id);
	void stop_all();

	// Hands bytes to the demux; returns false when stopped by Ctrl-C before all went in.
	bool feed(const uint8_t *data, size_t len);
	// Waits until the engine has processed everything fed and the pump has delivered
	// every piece the channels of demux 0 hold. False when that did not happen in time.
	bool settle();
	// Deliveries since the last call, in order.
	std::vector<Delivery> take();
	// Waits up to timeout_ms for a delivery.
	void wait(int timeout_ms);
	uint64_t delivered_bytes() const { return delivered_bytes_.load(); }

	// The module's kernel log: messages at error level kept for a failure report.
	void trim_log();
	void print_errors() const;
	bool verbose() const { return verbose_; }
	bool live() const { return live_; }

	static Session *current() { return current_; }
	void push(int id, const uint8_t *data, uint32_t len);

      private:
	bool verbose_;
	bool live_;
	bool started_ = false;
	std::vector<int> filters_; // started filter ids
	std::vector<bool> used_;   // filter ids 0-63 in use
	size_t next_id_ = 0;
	std::mutex lock_;
	std::condition_variable cv_;
	std::deque<Delivery> queue_;
	std::atomic<uint64_t> delivered_bytes_{ 0 };
	std::vector<std::string> errors_;
	static Session *current_;
};

// The module's read-only table views (filter slots, record groups, key slots), as the
// services render them; empty for a service whose view is not built in.
std::string module_status();
// The same views as objects (a view that is not built in is null).
nlohmann::json module_status_json();

} // namespace zodemux
