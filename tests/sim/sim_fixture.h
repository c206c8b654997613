// Fixture and helpers of the sim suite: a fresh, initialised driver, TS buffers fed
// through their grant/commit protocol, channels read back through their mapping, and
// a check that every test leaves nothing live behind.
#pragma once

#include "ts_build.h"

#include <zo_drv_dmx.h>
#include <zo_sim.h>

#include <gtest/gtest.h>

#include <vector>

namespace simtest
{

using zotest::Bytes;

constexpr u32 kRam = 0; // RAM port index used by the fixture
constexpr u32 kTuner = 0;

struct Piece {
	Bytes data;
	u32 type = 0;
};

// Fresh sim, driver initialised; every buffer class of kernel kind unless a test
// chooses otherwise before Init (set kind_ before SetUp via the constructor).
class SimTest : public ::testing::Test
{
      protected:
	void SetUp() override;
	void TearDown() override;

	// Initialises the driver (done by SetUp unless init_in_setup_ is false).
	void init();

	// TS buffer on RAM port kRam with demux dmx attached.
	void ram_port(u32 dmx = 0, u32 size = 1u << 20);
	// Writes bytes through the TS buffer in grants of at most chunk bytes, then
	// waits until the engine has taken them.
	void put(const Bytes &ts, u32 chunk = 65536, u32 port = kRam);
	// Feeds a tuner port and waits.
	void feed(const Bytes &ts, u32 tuner = kTuner);

	// A channel on a PID, PID set and opened.
	u32 channel(u32 dmx, u32 pid, u32 type, u32 bufsize = 1u << 16, u32 crc = 0,
	            u32 output = 1);
	// A filter with the given bytes, attached to the channel.
	u32 filter(u32 hChannel, std::vector<u8> match = {}, std::vector<u8> mask = {},
	           std::vector<u8> negate = {});

	// Every pending piece of a channel, acquired and released again.
	std::vector<Piece> drain_pieces(u32 hChannel);
	Bytes drain_bytes(u32 hChannel);
	std::vector<Bytes> drain_units(u32 hChannel);

	// Host address of a device address inside a channel's own buffer or the pool.
	const u8 *host(u32 dev);

	void destroy_all_channels();
	ZoSimChannelInfo info(u32 hChannel);
	ZoSimCounters counters();

	bool init_in_setup_ = true;
	bool check_leaks_ = true;
	DmxBufDesc pool_ = {};
	std::vector<u32> channels_;
	std::vector<u32> filters_;
	std::vector<DmxBufDesc> bufs_;
	bool ram_ = false;
};

} // namespace simtest
