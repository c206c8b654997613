// Helpers of the demux API suite: a fresh sim and a closed API for every test, call
// counting, a TS buffer on a RAM port to feed transport stream through, and channels read
// back piece by piece.
#pragma once

#include "ts_build.h"
#include "zo_test_util.h"

#include "mpi_demux_internal.h"
#include "unf_demux.h"
#include <zo_drv_dmx.h>
#include <zo_ktest.h>
#include <zo_sim.h>
#include <zo_sim_ext.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace apitest
{

using zotest::Bytes;

constexpr u32 kRamPort = 128; // RAM port 0 in the module's numbering
constexpr u32 kChanSection = 0;
constexpr u32 kChanPes = 1;
constexpr u32 kChanAudioEs = 2;
constexpr u32 kChanVideoEs = 3;
constexpr u32 kChanRaw = 4;
constexpr u32 kChanEcm = 5;
constexpr s32 kFail = -1;
constexpr s32 kInjected = ZO_SIM_E_INJECTED;
constexpr unsigned kWaitMs = 10000; // bound of every wait for an event

// Every test starts from a fresh sim and a closed API; the API is closed again at the end
// (a DeInit that stops early is repeated) and no module allocation may be left over.
class ApiTest : public ::testing::Test
{
      protected:
	void SetUp() override;
	void TearDown() override;
	// Closes the API; true when it is closed afterwards.
	static bool close_api();

	size_t kmem_at_start_ = 0;
};

// The same with the API opened on the sim's default capability.
class OpenApiTest : public ApiTest
{
      protected:
	void SetUp() override;
};

// Counts the calls of one driver function from its construction on.
class Calls
{
      public:
	explicit Calls(const char *func) : func_(func), base_(zo_sim_call_count(func)) {}
	u32 n() const { return zo_sim_call_count(func_.c_str()) - base_; }

      private:
	std::string func_;
	u32 base_;
};

// True while the API answers as closed.
bool api_closed();

// A TS buffer on RAM port kRamPort (its handle), with demux dmx attached to the port.
u32 open_ts_input(u32 dmx = 0, u32 size = 1u << 20);
// Writes the bytes through the TS buffer in grants of at most chunk bytes and waits until
// the engine has processed them.
void inject(u32 hTsBuffer, const Bytes &ts, u32 chunk = 188 * 64);

// Attributes: the defaults with a type, buffer size, output mode and option.
DmxChanAttr chan_attr(u32 type, u32 bufsize = 0x4000, u32 output = 1, u32 option = 0);
// A channel on a PID, opened. Section channels get one filter that passes every section.
u32 open_channel(u32 dmx, u32 pid, const DmxChanAttr &attr);
inline u32 open_section_channel(u32 dmx, u32 pid, u32 bufsize = 64u << 10)
{
	return open_channel(dmx, pid, chan_attr(kChanSection, bufsize));
}

// One acquired piece, copied out before the release.
struct Piece {
	Bytes data;
	u32 type = 0;
};
// Acquires pieces (at most want per call, no waiting) and releases them until the channel
// gives nothing more; every acquisition and release must succeed.
std::vector<Piece> drain_channel(u32 hChannel, u32 want = 16);
std::vector<Bytes> piece_bytes(const std::vector<Piece> &pieces);
using zotest::concat;

// Packets of one PID taken from a stream, in order.
Bytes packets_of(const Bytes &ts, u16 pid);

// Row of a status table: a call and the status it must give; when drv is set, the driver
// function that it must (called = true) or must not reach.
struct StatusCase {
	const char *name;
	std::function<s32()> call;
	s32 expect;
	const char *drv = nullptr;
	bool called = false;
};
// Runs every row and checks status and driver call count.
void run_cases(const std::vector<StatusCase> &cases);

} // namespace apitest
