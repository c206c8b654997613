/*
 * Puts the simulated driver into a known state around each test and moves transport stream through
 * the API. A typical test opens a RAM-port input and channels, injects a stream, then drains the
 * channels and compares the copies. The helpers that return handles check each step with EXPECT,
 * so a failed step marks the test failed but still returns a handle, 0 if creation never set it.
 */
#include "api_test.h"

#include <algorithm>

namespace apitest
{

void ApiTest::SetUp()
{
	zo_sim_reset();
	zo_kfault_kmalloc_nth(0);
	zo_klog_clear();
	ASSERT_TRUE(api_closed()) << "a test must start with the API closed";
	kmem_at_start_ = zo_kmem_live();
}

void ApiTest::TearDown()
{
	// Faults a test left armed must go before the close, or DeInit itself could hit them.
	zo_kfault_kmalloc_nth(0);
	zo_sim_clear_faults();
	EXPECT_TRUE(close_api());
	EXPECT_EQ(zo_kmem_live(), kmem_at_start_) << "module allocations left after DeInit";
	EXPECT_EQ(zo_klog_count(), 0u) << "the demux API logs nothing";
}

bool ApiTest::close_api()
{
	// A DeInit that stops early leaves the API open; the next one carries on.
	for (int i = 0; i < 8 && !api_closed(); i++)
		(void)ZO_MPI_DMX_DeInit();
	return api_closed();
}

void OpenApiTest::SetUp()
{
	ApiTest::SetUp();
	ASSERT_EQ(ZO_UNF_DMX_Init(), 0);
}

bool api_closed()
{
	DmxCapability cap;
	// Any other status, even another error, counts as open.
	return ZO_MPI_DMX_GetCapability(&cap) == DMX_E_NOT_OPEN;
}

u32 open_ts_input(u32 dmx, u32 size)
{
	u32 h = 0;
	EXPECT_EQ(ZO_UNF_DMX_CreateTSBuffer(kRamPort, size, &h), 0);
	EXPECT_EQ(ZO_UNF_DMX_AttachTSPort(dmx, kRamPort), 0);
	return h;
}

void inject(u32 hTsBuffer, const Bytes &ts, u32 chunk)
{
	size_t off = 0;
	while (off < ts.size()) {
		// With the default chunk of 12032 bytes, a stream of 18800 goes out as 12032 and then
		// 6768.
		const u32 want = static_cast<u32>(std::min<size_t>(chunk, ts.size() - off));
		DmxTsBufData grant = {};
		// A failed ASSERT leaves only this function: the caller carries on with the rest unwritten
		// and no drain done.
		ASSERT_EQ(ZO_UNF_DMX_GetTSBuffer(hTsBuffer, want, &grant, kWaitMs), 0);
		ASSERT_NE(grant.pu8Data, nullptr);
		ASSERT_EQ(grant.u32Len, want);
		std::memcpy(grant.pu8Data, ts.data() + off, want);
		ASSERT_EQ(ZO_UNF_DMX_PutTSBuffer(hTsBuffer, want), 0);
		off += want;
	}
	zo_sim_drain();
}

DmxChanAttr chan_attr(u32 type, u32 bufsize, u32 output, u32 option)
{
	DmxChanAttr a = {};
	EXPECT_EQ(ZO_UNF_DMX_GetChannelDefaultAttr(&a), 0);
	a.u32BufSize = bufsize;
	a.enChannelType = type;
	a.enOutputMode = output;
	a.u32ChanOption = option;
	return a;
}

u32 open_channel(u32 dmx, u32 pid, const DmxChanAttr &attr)
{
	u32 h = 0;
	EXPECT_EQ(ZO_UNF_DMX_CreateChannel(dmx, &attr, &h), 0);
	EXPECT_EQ(ZO_UNF_DMX_SetChannelPID(h, pid), 0);
	// The filter handle is not returned, so callers drop the filter through the channel, as with
	// DeleteAllFilter.
	if (attr.enChannelType == kChanSection || attr.enChannelType == kChanEcm) {
		DmxFilterAttr f = {};
		u32 hf = 0;
		EXPECT_EQ(ZO_UNF_DMX_CreateFilter(dmx, &f, &hf), 0);
		EXPECT_EQ(ZO_UNF_DMX_AttachFilter(hf, h), 0);
	}
	EXPECT_EQ(ZO_UNF_DMX_OpenChannel(h), 0);
	return h;
}

std::vector<Piece> drain_channel(u32 hChannel, u32 want)
{
	std::vector<Piece> out;
	// At least one record keeps data() a usable pointer when want is 0.
	std::vector<DmxDataBuf> bufs(std::max<u32>(want, 1));
	for (;;) {
		u32 n = 0;
		const s32 st = ZO_UNF_DMX_AcquireBuf(hChannel, want, &n, bufs.data(), 0);
		if (st != 0 || n == 0)
			break;
		for (u32 i = 0; i < n; i++) {
			Piece p;
			p.data.assign(bufs[i].pu8Data, bufs[i].pu8Data + bufs[i].u32Len);
			p.type = bufs[i].enDataType;
			out.push_back(std::move(p));
		}
		EXPECT_EQ(ZO_UNF_DMX_ReleaseBuf(hChannel, n, bufs.data()), 0);
	}
	return out;
}

std::vector<Bytes> piece_bytes(const std::vector<Piece> &pieces)
{
	std::vector<Bytes> out;
	for (const Piece &p : pieces)
		out.push_back(p.data);
	return out;
}

Bytes packets_of(const Bytes &ts, u16 pid)
{
	Bytes out;
	// Steps from offset 0 without resynchronising; a partial packet at the end is dropped.
	for (size_t i = 0; i + zotest::kTsPacket <= ts.size(); i += zotest::kTsPacket)
		if (ts[i] == 0x47 && zotest::packet_pid(&ts[i]) == pid)
			out.insert(out.end(), ts.begin() + i, ts.begin() + i + zotest::kTsPacket);
	return out;
}

void run_cases(const std::vector<StatusCase> &cases)
{
	for (const StatusCase &c : cases) {
		SCOPED_TRACE(c.name);
		// Counting from here keeps the calls of earlier rows out of this row's check.
		const u32 before = c.drv ? zo_sim_call_count(c.drv) : 0;
		EXPECT_EQ(c.call(), c.expect);
		if (c.drv) {
			const u32 made = zo_sim_call_count(c.drv) - before;
			if (c.called) {
				EXPECT_GE(made, 1u) << c.drv << " was not reached";
			} else {
				EXPECT_EQ(made, 0u) << c.drv << " must not be called";
			}
		}
	}
}

} // namespace apitest
