/*
 * Gives driver tests their set-up, input and output helpers, translating the device addresses the
 * driver hands out into host pointers. One list shared by the whole process records the mappings
 * made for buffers that are not of kernel kind; put() and host() search it, and unmap_all() undoes
 * it before the driver is reset. Bytes go in through put() or feed(), which both wait for the
 * engine to drain, and come back as copies through drain_pieces(). init() has to run before ports
 * and channels are made, and ram_port() before put(), which writes to the first buffer recorded
 * there.
 */
#include "sim_fixture.h"

#include <algorithm>
#include <cstring>

namespace simtest
{

namespace
{

struct Mapping {
	u32 dev;
	u32 size;
	u32 kind;
	u8 *host;
};

// Mappings the fixture made of channel buffers and the pool, undone at TearDown.
std::vector<Mapping> &mappings()
{
	static std::vector<Mapping> m;
	return m;
}

// Kernel-kind buffers need no mapping call and leave no record. The other kinds are recorded
// together with their kind, because unmap_all() must pick the unmap call that matches the map
// call.
u8 *map_buffer(const DmxBufDesc &b)
{
	if (b.enMapKind == DMX_MAP_KERNEL)
		return reinterpret_cast<u8 *>(static_cast<uintptr_t>(b.u32DevAddr));
	DmxMapRec rec = { nullptr, b.u32DevAddr, 0 };
	const s32 st = b.enMapKind == DMX_MAP_MMZ ? ZO_DRV_MMZ_Map(&rec) : ZO_DRV_SMMU_Map(&rec);
	EXPECT_EQ(st, 0);
	if (st == 0)
		mappings().push_back({ b.u32DevAddr, b.u32Size, b.enMapKind, rec.pu8VirAddr });
	return rec.pu8VirAddr;
}

void unmap_all()
{
	for (const Mapping &m : mappings()) {
		DmxMapRec rec = { m.host, m.dev, m.size };
		EXPECT_EQ(m.kind == DMX_MAP_MMZ ? ZO_DRV_MMZ_Unmap(&rec) : ZO_DRV_SMMU_Unmap(&rec),
		          0);
	}
	mappings().clear();
}

} // namespace

void SimTest::SetUp()
{
	zo_sim_reset();
	mappings().clear();
	if (init_in_setup_)
		init();
}

void SimTest::init()
{
	ASSERT_EQ(ZO_DRV_DMX_Init(), 0);
	ASSERT_EQ(ZO_DRV_DMX_GetPoolBufAddr(&pool_), 0);
	map_buffer(pool_);
}

void SimTest::TearDown()
{
	// A zero pool address means init() never obtained the pool, so the leak check has nothing to
	// measure. Outstanding pieces are counted while their channels still exist.
	if (check_leaks_ && pool_.u32DevAddr) {
		ZoSimLive live;
		zo_sim_live(&live);
		EXPECT_EQ(live.u32PiecesAcquired, 0u) << "pieces acquired and never released";
		destroy_all_channels();
		if (ram_) {
			EXPECT_EQ(ZO_DRV_DMX_DestroyTSBuffer(kRam), 0);
		}
		unmap_all();
		zo_sim_live(&live);
		EXPECT_EQ(live.u32Channels, 0u);
		EXPECT_EQ(live.u32Filters, 0u);
		EXPECT_EQ(live.u32TsBuffers, 0u);
		EXPECT_EQ(live.u32PcrChannels, 0u);
		EXPECT_EQ(zo_sim_live_mappings(), 0u);
		EXPECT_EQ(zo_sim_live_buffers(), 1u) << "only the pool should be left";
	}
	// Does nothing after a completed leak check, which has emptied the list; otherwise it releases
	// the mappings while the driver is still up.
	unmap_all();
	zo_sim_reset();
	EXPECT_EQ(zo_sim_live_buffers(), 0u);
}

void SimTest::ram_port(u32 dmx, u32 size)
{
	DmxTsBufAttr attr = { 0, size };
	DmxBufDesc buf = {};
	ASSERT_EQ(ZO_DRV_DMX_CreateTSBuffer(kRam, &attr, &buf, 0), 0);
	ASSERT_EQ(ZO_DRV_DMX_AttachPort(dmx, DMX_PORT_KIND_RAM, kRam), 0);
	map_buffer(buf);
	bufs_.push_back(buf);
	ram_ = true;
}

void SimTest::put(const Bytes &ts, u32 chunk, u32 port)
{
	const DmxBufDesc &b = bufs_.front();
	u8 *base = nullptr;
	for (const Mapping &m : mappings())
		if (m.dev == b.u32DevAddr)
			base = m.host;
	// A kernel-kind buffer has no record, so the search misses it and map_buffer() just returns
	// its address.
	if (!base)
		base = map_buffer(b);
	ASSERT_NE(base, nullptr);
	size_t off = 0;
	while (off < ts.size()) {
		const u32 n = static_cast<u32>(std::min<size_t>(chunk, ts.size() - off));
		DmxDrvTsBufGrant g = {};
		ASSERT_EQ(ZO_DRV_DMX_GetTSBuffer(port, n, &g, 5000), 0);
		ASSERT_EQ(g.u32Len, n);
		// The grant's distance from the buffer's start is the same on the device and host sides: a
		// grant at start + 376 is written at base + 376.
		std::memcpy(base + (g.u32DevAddr - b.u32DevAddr), ts.data() + off, n);
		ASSERT_EQ(ZO_DRV_DMX_PutTSBuffer(port, n, 0), 0);
		off += n;
	}
	zo_sim_drain();
}

void SimTest::feed(const Bytes &ts, u32 tuner)
{
	ASSERT_EQ(zo_sim_tuner_feed(tuner, ts.data(), static_cast<u32>(ts.size())), 0);
	zo_sim_drain();
}

u32 SimTest::channel(u32 dmx, u32 pid, u32 type, u32 bufsize, u32 crc, u32 output)
{
	DmxChanAttr attr = { bufsize, type, crc, output, 0 };
	u32 h = 0;
	DmxBufDesc buf = {};
	// ASSERT macros cannot be used in a function that returns a value, so a failed step is
	// reported here and the handle is returned all the same.
	EXPECT_EQ(ZO_DRV_DMX_CreateChannel(dmx, &attr, &h, &buf, 0), 0);
	EXPECT_EQ(ZO_DRV_DMX_SetChannelPID(h, pid), 0);
	EXPECT_EQ(ZO_DRV_DMX_OpenChannel(h), 0);
	map_buffer(buf);
	channels_.push_back(h);
	return h;
}

u32 SimTest::filter(u32 hChannel, std::vector<u8> match, std::vector<u8> mask,
                    std::vector<u8> negate)
{
	DmxFilterAttr f = {};
	f.u32FilterDepth = static_cast<u32>(match.size());
	std::copy_n(match.begin(), std::min(match.size(), sizeof(f.au8Match)), f.au8Match);
	std::copy_n(mask.begin(), std::min(mask.size(), sizeof(f.au8Mask)), f.au8Mask);
	std::copy_n(negate.begin(), std::min(negate.size(), sizeof(f.au8Negate)), f.au8Negate);
	u32 hf = 0;
	// Bits 8 to 15 of a channel handle carry its demux: low bits 0x0105 give demux 1. The filter
	// is thus created on the channel's own demux.
	EXPECT_EQ(ZO_DRV_DMX_CreateFilter((hChannel >> 8) & 0xFF, &f, &hf, 0), 0);
	EXPECT_EQ(ZO_DRV_DMX_AttachFilter(hf, hChannel), 0);
	filters_.push_back(hf);
	return hf;
}

const u8 *SimTest::host(u32 dev)
{
	// Subtracting after the lower-bound test avoids a wrap at the top of the 32-bit range. With a
	// start of 0x1000 and a size of 0x100, 0x10FF matches and 0x1100 does not.
	for (const Mapping &m : mappings())
		if (dev >= m.dev && dev - m.dev < m.size)
			return m.host + (dev - m.dev);
	// Kernel kind: the device address is the host address.
	return reinterpret_cast<const u8 *>(static_cast<uintptr_t>(dev));
}

std::vector<Piece> SimTest::drain_pieces(u32 hChannel)
{
	std::vector<Piece> out;
	for (;;) {
		DmxDataBuf bufs[32] = {};
		u32 got = 0;
		// Polls without waiting. An error ends the loop just as an empty channel does, so the
		// caller gets what was collected up to then.
		if (ZO_DRV_DMX_AcquireBuf(hChannel, 32, &got, bufs, 0) != 0 || got == 0)
			break;
		for (u32 i = 0; i < got; i++) {
			const u32 dev =
			        static_cast<u32>(reinterpret_cast<uintptr_t>(bufs[i].pu8Data));
			const u8 *p = host(dev);
			// The bytes are copied out before the release below gives the piece back to the
			// driver.
			out.push_back({ Bytes(p, p + bufs[i].u32Len), bufs[i].enDataType });
		}
		EXPECT_EQ(ZO_DRV_DMX_ReleaseBuf(hChannel, got, bufs), 0);
	}
	return out;
}

Bytes SimTest::drain_bytes(u32 hChannel)
{
	Bytes all;
	for (const Piece &p : drain_pieces(hChannel))
		all.insert(all.end(), p.data.begin(), p.data.end());
	return all;
}

std::vector<Bytes> SimTest::drain_units(u32 hChannel)
{
	std::vector<Bytes> out;
	for (Piece &p : drain_pieces(hChannel))
		out.push_back(std::move(p.data));
	return out;
}

void SimTest::destroy_all_channels()
{
	// Statuses are dropped so that a handle the test has already destroyed does not fail the
	// teardown.
	for (u32 hf : filters_)
		(void)ZO_DRV_DMX_DestroyFilter(hf);
	filters_.clear();
	for (u32 h : channels_)
		(void)ZO_DRV_DMX_DestroyChannel(h);
	channels_.clear();
}

ZoSimChannelInfo SimTest::info(u32 hChannel)
{
	ZoSimChannelInfo i;
	EXPECT_EQ(zo_sim_channel_info(hChannel, &i), 0);
	return i;
}

ZoSimCounters SimTest::counters()
{
	ZoSimCounters c;
	zo_sim_counters(&c);
	return c;
}

} // namespace simtest
