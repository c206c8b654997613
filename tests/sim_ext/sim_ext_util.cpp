/*
 * Drives a simulated demux for tests and computes the data the tests compare against. SetUp resets
 * the sim and attaches the tuner; a test then opens channels, feeds packets and reads them back by
 * acquire, copy and release. The scrambling side works on plain byte buffers: scramble picks
 * packets by PID, and scramble_packet encrypts from the offset that payload_offset finds. Driver
 * state is reached through integer handles, so the helpers keep no state of their own between
 * calls.
 */
#include "sim_ext_util.h"

extern "C" {
#include <dvbcsa/dvbcsa.h>
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/des.h>
}

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace simext
{

namespace
{

// cbc_encrypt calls its block cipher with an untyped context, so this adapter restores the type
// instead of casting the function pointer.
void enc_aes(const void *ctx, size_t n, uint8_t *dst, const uint8_t *src)
{
	aes128_encrypt(static_cast<const aes128_ctx *>(ctx), n, dst, src);
}

void enc_des(const void *ctx, size_t n, uint8_t *dst, const uint8_t *src)
{
	des_encrypt(static_cast<const des_ctx *>(ctx), n, dst, src);
}

} // namespace

void SimTest::SetUp()
{
	zo_sim_reset();
	// read_pieces and the kernel case of rec_host use device addresses directly as pointers, which
	// holds only for this kind.
	zo_sim_set_map_kind(ZO_SIM_BUF_CHANNEL, DMX_MAP_KERNEL);
	zo_sim_set_map_kind(ZO_SIM_BUF_POOL, DMX_MAP_KERNEL);
	ASSERT_EQ(ZO_DRV_DMX_Init(), 0);
	ASSERT_EQ(ZO_DRV_DMX_AttachPort(0, DMX_PORT_KIND_TUNER, kTuner), 0);
}

void SimTest::TearDown()
{
	zo_sim_reset();
}

size_t payload_offset(const uint8_t *pkt)
{
	switch ((pkt[3] >> 4) & 3) {
	case 1:
		return 4;
	case 3:
		// The length byte at 4 is followed by that many bytes: a value of 7 puts the payload at
		// 12. From 183 up the result is 188, meaning no payload.
		return 5u + pkt[4] <= zotest::kTsPacket ? 5u + pkt[4] : zotest::kTsPacket;
	default:
		return zotest::kTsPacket;
	}
}

void feed(const Bytes &ts, u32 tuner)
{
	// A failed ASSERT returns from this helper only, so the calling test runs on.
	ASSERT_EQ(zo_sim_tuner_feed(tuner, ts.data(), static_cast<u32>(ts.size())), 0);
	zo_sim_drain();
}

u32 open_channel(u32 dmx, u32 pid, u32 type, u32 bufsize)
{
	DmxChanAttr attr = { bufsize, type, 0, 1, 0 };
	u32 h = 0;
	DmxBufDesc buf = {};
	EXPECT_EQ(ZO_DRV_DMX_CreateChannel(dmx, &attr, &h, &buf, 0), 0);
	EXPECT_EQ(ZO_DRV_DMX_SetChannelPID(h, pid), 0);
	if (type == kChanSection) {
		DmxFilterAttr f = {};
		u32 hf = 0;
		EXPECT_EQ(ZO_DRV_DMX_CreateFilter(dmx, &f, &hf, 0), 0);
		EXPECT_EQ(ZO_DRV_DMX_AttachFilter(hf, h), 0);
	}
	EXPECT_EQ(ZO_DRV_DMX_OpenChannel(h), 0);
	return h;
}

std::vector<Bytes> read_pieces(u32 hChannel)
{
	std::vector<Bytes> out;
	for (;;) {
		DmxDataBuf bufs[64] = {};
		u32 got = 0;
		const s32 st = ZO_DRV_DMX_AcquireBuf(hChannel, 64, &got, bufs, 0);
		// An error ends the loop just as an empty channel does, and the pieces gathered so far are
		// returned.
		if (st != 0 || got == 0)
			break;
		for (u32 i = 0; i < got; i++) {
			// Channel and pool buffers are of kernel kind: device address == host
			// address.
			const uint8_t *p = bufs[i].pu8Data;
			// Copied before ReleaseBuf, after which the driver may reuse the memory.
			out.emplace_back(p, p + bufs[i].u32Len);
		}
		EXPECT_EQ(ZO_DRV_DMX_ReleaseBuf(hChannel, got, bufs), 0);
	}
	return out;
}

Bytes read_channel(u32 hChannel)
{
	Bytes all;
	for (const Bytes &b : read_pieces(hChannel))
		all.insert(all.end(), b.begin(), b.end());
	return all;
}

uint8_t *rec_host(const DmxBufDesc &buf, u32 devaddr)
{
	uint8_t *base = nullptr;
	DmxMapRec rec = { nullptr, buf.u32DevAddr, 0 };
	switch (buf.enMapKind) {
	case DMX_MAP_KERNEL:
		base = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(buf.u32DevAddr));
		break;
	case DMX_MAP_MMZ:
		EXPECT_EQ(ZO_DRV_MMZ_Map(&rec), 0);
		base = rec.pu8VirAddr;
		EXPECT_EQ(ZO_DRV_MMZ_Unmap(&rec),
		          0); // the sim keeps the backing while the ring lives
		break;
	default:
		EXPECT_EQ(ZO_DRV_SMMU_Map(&rec), 0);
		base = rec.pu8VirAddr;
		EXPECT_EQ(ZO_DRV_SMMU_Unmap(&rec), 0);
		break;
	}
	// The offset into the ring carries over to the host mapping: ring at 0x1000 and devaddr 0x1040
	// give base + 0x40.
	return base ? base + (devaddr - buf.u32DevAddr) : nullptr;
}

u32 create_descrambler(u32 type, u32 dmx)
{
	DescramblerAttr attr = { 0, type, 0 };
	u32 h = 0;
	EXPECT_EQ(ZO_DRV_DMX_CreateDescrambler(dmx, &attr, &h, 0), 0);
	EXPECT_NE(h, 0u);
	return h;
}

void set_key(u32 hKey, u32 parity, const Key16 &key)
{
	if (parity == ZO_SIM_PARITY_EVEN)
		ASSERT_EQ(ZO_DRV_DMX_SetDescramblerEvenKey(hKey, key.data()), 0);
	else
		ASSERT_EQ(ZO_DRV_DMX_SetDescramblerOddKey(hKey, key.data()), 0);
}

void set_iv(u32 hKey, u32 parity, const Key16 &iv)
{
	if (parity == ZO_SIM_PARITY_EVEN)
		ASSERT_EQ(ZO_DRV_DMX_SetDescramblerEvenIVKey(hKey, iv.data()), 0);
	else
		ASSERT_EQ(ZO_DRV_DMX_SetDescramblerOddIVKey(hKey, iv.data()), 0);
}

Key16 key_from(const Bytes &b)
{
	Key16 k = {};
	std::memcpy(k.data(), b.data(), b.size() < k.size() ? b.size() : k.size());
	return k;
}

void scramble_packet(uint8_t *pkt, u32 type, u32 parity, const Key16 &key, const Key16 &iv)
{
	const size_t off = payload_offset(pkt);
	if (off >= zotest::kTsPacket)
		return;
	uint8_t *pl = pkt + off;
	const size_t len = zotest::kTsPacket - off;
	switch (type) {
	case ZO_SIM_DESCR_CSA2: {
		dvbcsa_key_t *k = dvbcsa_key_alloc();
		dvbcsa_key_set(key.data(), k);
		dvbcsa_encrypt(k, pl, static_cast<unsigned>(len));
		dvbcsa_key_free(k);
		break;
	}
	case ZO_SIM_DESCR_AES_ECB:
	case ZO_SIM_DESCR_AES_CBC: {
		aes128_ctx c;
		aes128_set_encrypt_key(&c, key.data());
		// Only whole blocks are encrypted: a 184-byte payload gives 176, and the last 8 bytes stay
		// clear.
		const size_t n = len / AES_BLOCK_SIZE * AES_BLOCK_SIZE;
		if (type == ZO_SIM_DESCR_AES_ECB) {
			aes128_encrypt(&c, n, pl, pl);
		} else {
			uint8_t v[AES_BLOCK_SIZE];
			// cbc_encrypt overwrites its IV with the last cipher block, so a copy lets each packet
			// start from the same IV.
			std::memcpy(v, iv.data(), sizeof(v));
			cbc_encrypt(&c, enc_aes, AES_BLOCK_SIZE, v, n, pl, pl);
		}
		break;
	}
	default: {
		des_ctx c;
		des_set_key(&c, key.data());
		const size_t n = len / DES_BLOCK_SIZE * DES_BLOCK_SIZE;
		if (type == ZO_SIM_DESCR_DES_ECB) {
			des_encrypt(&c, n, pl, pl);
		} else {
			uint8_t v[DES_BLOCK_SIZE];
			std::memcpy(v, iv.data(), sizeof(v));
			cbc_encrypt(&c, enc_des, DES_BLOCK_SIZE, v, n, pl, pl);
		}
		break;
	}
	}
	// Parity must be 0 or 1: header byte 0x10 becomes 0x90 or 0xD0. The low six bits are kept.
	pkt[3] = static_cast<uint8_t>((pkt[3] & 0x3F) | ((2u | parity) << 6));
}

void scramble(Bytes &ts, u32 pid, u32 type, u32 parity, const Key16 &key, const Key16 &iv)
{
	// The buffer must start on a packet boundary; a partial packet at the end is left alone.
	for (size_t i = 0; i + zotest::kTsPacket <= ts.size(); i += zotest::kTsPacket) {
		if (zotest::packet_pid(&ts[i]) == pid)
			scramble_packet(&ts[i], type, parity, key, iv);
	}
}

size_t count_scrambled(const Bytes &ts, u32 pid)
{
	size_t n = 0;
	for (size_t i = 0; i + zotest::kTsPacket <= ts.size(); i += zotest::kTsPacket) {
		if (zotest::packet_pid(&ts[i]) == pid && (ts[i + 3] >> 6) >= 2)
			n++;
	}
	return n;
}

Bytes packets_of(const Bytes &ts, u32 pid)
{
	Bytes out;
	for (size_t i = 0; i + zotest::kTsPacket <= ts.size(); i += zotest::kTsPacket) {
		if (zotest::packet_pid(&ts[i]) != pid)
			continue;
		out.insert(out.end(), ts.begin() + i, ts.begin() + i + zotest::kTsPacket);
		// Clears the bits in the copy just appended; ts is unchanged.
		out[out.size() - zotest::kTsPacket + 3] &= 0x3F;
	}
	return out;
}

std::string to_hex(const uint8_t *p, size_t n)
{
	std::string s;
	char b[3];
	for (size_t i = 0; i < n; i++) {
		std::snprintf(b, sizeof(b), "%02x", p[i]);
		s += b;
	}
	return s;
}

std::string difference(const Bytes &got, const Bytes &want)
{
	if (got == want)
		return "";
	// If one input is a prefix of the other, i stops at the shorter size: 376 bytes against 564
	// report byte 376, packet 2.
	size_t i = 0;
	while (i < got.size() && i < want.size() && got[i] == want[i])
		i++;
	return std::to_string(got.size()) + " bytes, " + std::to_string(want.size()) +
	       " expected, first difference at byte " + std::to_string(i) + " (packet " +
	       std::to_string(i / zotest::kTsPacket) + ")";
}

} // namespace simext
