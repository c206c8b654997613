// Helpers of the sim_ext suite: a started sim with a tuner port on demux 0, channels
// read back whole, and a scrambler (libdvbcsa, nettle) that is independent of the
// descrambler under test.
#pragma once

#include "ts_build.h"

#include <zo_drv_dmx.h>
#include <zo_sim.h>
#include <zo_sim_ext.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace simext
{

using zotest::Bytes;
using Key16 = std::array<uint8_t, DMX_KEY_BYTES>;

constexpr u32 kTuner = 0;
constexpr u32 kChanRaw = 4; // DmxChanAttr.enChannelType of raw TS packets
constexpr u32 kChanSection = 0;

// Fresh sim, channel and pool buffers of kernel kind (device address == host address),
// driver initialised, tuner port kTuner attached to demux 0.
class SimTest : public ::testing::Test
{
      protected:
	void SetUp() override;
	void TearDown() override;
};

// Payload offset of a packet (188 when none).
size_t payload_offset(const uint8_t *pkt);

// Feeds bytes to tuner kTuner and waits until the engine has processed them.
void feed(const Bytes &ts, u32 tuner = kTuner);

// A channel of the given type on a PID, opened. Section channels get one filter that
// passes every section.
u32 open_channel(u32 dmx, u32 pid, u32 type = kChanRaw, u32 bufsize = 1u << 20);
// Everything the channel holds, acquired and released again, concatenated.
Bytes read_channel(u32 hChannel);
// Every piece the channel holds, one vector per piece.
std::vector<Bytes> read_pieces(u32 hChannel);

// Host address of a device address of a record ring (any mapping kind).
uint8_t *rec_host(const DmxBufDesc &buf, u32 devaddr);

u32 create_descrambler(u32 type, u32 dmx = 0);
void set_key(u32 hKey, u32 parity, const Key16 &key);
void set_iv(u32 hKey, u32 parity, const Key16 &iv);
Key16 key_from(const Bytes &b); // first 16 bytes, zero-padded

// Scrambles the payload of every packet of pid in ts with a cipher of the given type
// (ZO_SIM_DESCR_...) and sets the scrambling-control bits of the parity. Packets without
// payload keep their bits clear.
void scramble(Bytes &ts, u32 pid, u32 type, u32 parity, const Key16 &key, const Key16 &iv = {});
// Scrambles one packet in place (same rules).
void scramble_packet(uint8_t *pkt, u32 type, u32 parity, const Key16 &key, const Key16 &iv = {});

// Packets of a PID whose scrambling-control bits say even or odd.
size_t count_scrambled(const Bytes &ts, u32 pid);

// Packets of a PID from a stream, as one byte string, with their scrambling bits cleared.
Bytes packets_of(const Bytes &ts, u32 pid);

std::string to_hex(const uint8_t *p, size_t n);
// "" when equal, else both sizes and the first offset where they differ.
std::string difference(const Bytes &got, const Bytes &want);

} // namespace simext
