// Helpers of the descrambler-service suites: the demux API opened on a fresh sim,
// channels by demux and PID, the key slots read back, and the kernel log in order.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "unf_demux.h"
#include "unf_descrambler.h"
#include "zo_descramber.h"
#include "zo_ktest.h"
#include "zo_sim.h"
#include "zo_sim_ext.h"

namespace descr
{

// A closed channel of the default attributes with its PID set (lookups find it).
inline u32 make_channel(u32 dmx, u32 pid)
{
	DmxChanAttr a;
	EXPECT_EQ(ZO_UNF_DMX_GetChannelDefaultAttr(&a), 0);
	u32 h = 0;
	EXPECT_EQ(ZO_UNF_DMX_CreateChannel(dmx, &a, &h), 0);
	EXPECT_EQ(ZO_UNF_DMX_SetChannelPID(h, pid), 0);
	return h;
}

// The descrambler attached to a channel, 0 for none.
inline u32 key_of(u32 hChannel)
{
	ZoSimDescrChannel dc;
	std::memset(&dc, 0, sizeof(dc));
	zo_sim_descr_channel(hChannel, &dc);
	return dc.hKey;
}

inline ZoSimDescrInfo key_info(u32 hKey)
{
	ZoSimDescrInfo info;
	std::memset(&info, 0xEE, sizeof(info));
	EXPECT_EQ(zo_sim_descr_info(hKey, &info), 0) << "descrambler " << hKey;
	return info;
}

inline bool key_alive(u32 hKey)
{
	ZoSimDescrInfo info;
	return zo_sim_descr_info(hKey, &info) == 0;
}

inline ca_descr_t cw_req(u32 index, u32 parity, std::initializer_list<u8> cw)
{
	ca_descr_t r;
	std::memset(&r, 0, sizeof(r));
	r.index = index;
	r.parity = parity;
	size_t k = 0;
	for (u8 b : cw)
		r.cw[k++] = b;
	return r;
}

inline const DescrSlot &slot(u32 n)
{
	return zoka_descr_info[n];
}

// The PIDs a slot lists, in entry order.
inline std::vector<u32> slot_pids(u32 n)
{
	std::vector<u32> out;
	for (u32 e = 0; e < DESCR_SLOT_PID_MAX; e++)
		if ((g_au8DescrPidUsed[n] >> e) & 1u)
			out.push_back(zoka_descr_info[n].au32Pid[e]);
	return out;
}

// Every message captured since the last clear, level stripped, in order.
inline std::vector<std::string> log_lines()
{
	std::vector<std::string> out;
	char buf[512];
	for (size_t i = 0; zo_klog_get(i, buf, sizeof(buf)) != -2; i++)
		out.emplace_back(buf);
	return out;
}

inline std::string fmt(const char *f, unsigned a, unsigned b, unsigned c)
{
	char buf[256];
	std::snprintf(buf, sizeof(buf), f, a, b, c);
	return buf;
}

// The key slots as the module holds them right after loading (each test runs in its
// own process; this also lets the suite run in one).
inline void fresh_slots()
{
	std::memset(zoka_descr_info, 0, sizeof(zoka_descr_info));
	std::memset(&lst_ca_descr, 0, sizeof(lst_ca_descr));
	std::memset(g_au8DescrPidUsed, 0, sizeof(g_au8DescrPidUsed));
	std::memset(g_au8DescrCwSet, 0, sizeof(g_au8DescrCwSet));
	std::memset(g_au32DescrKeyType, 0, sizeof(g_au32DescrKeyType));
	std::memset(g_au8DescrLost, 0, sizeof(g_au8DescrLost));
}

// Fresh sim and slots, the demux API open, an empty log.
class DescrTest : public ::testing::Test
{
      protected:
	void SetUp() override
	{
		zo_sim_reset();
		fresh_slots();
		ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
		zo_klog_clear();
	}
	// The slots' descramblers live on in the driver (as until the module is unloaded);
	// the sim's reset frees them.
	void TearDown() override
	{
		EXPECT_EQ(ZO_MPI_DMX_DeInit(), 0);
		zo_sim_reset();
	}
};

} // namespace descr
