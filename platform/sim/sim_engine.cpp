// The engine of the simulated demux: one thread that consumes the input of every
// port, a buffer at a time, as the hardware would. Per buffer it takes the driver
// lock once; per packet it checks sync, the transport error indicator and the
// continuity counter, then hands the packet to the descrambler, the record channels,
// the PCR channels and the data channels of every demux attached to the port.
//
// Data channels assemble what they carry into their data region (own buffer or a
// slice of the pool) as pieces: sections, PES packets or parts of them, ES pieces,
// raw packets. A region is a ring of contiguous pieces; a piece that does not fit
// is dropped and counted, never overwritten.
#include "sim_crc.h"
#include "sim_demux.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

namespace zosim
{

namespace
{

// ---- PES header fields ---------------------------------------------------------------

constexpr u32 kPesStartLen = 6; // start code, stream id, PES_packet_length
constexpr u32 kPesOptLen = 9;   // ... and the two flag bytes and PES_header_data_length

inline bool pes_start_code(const u8 *h)
{
	return h[0] == 0 && h[1] == 0 && h[2] == 1;
}
inline u32 pes_packet_length(const u8 *h)
{
	return (u32(h[4]) << 8) | h[5];
}
// Stream ids whose PES packets have no optional header (ISO/IEC 13818-1, 2.4.3.7).
inline bool pes_has_optional_header(u8 stream_id)
{
	switch (stream_id) {
	case 0xBC: // program_stream_map
	case 0xBE: // padding_stream
	case 0xBF: // private_stream_2
	case 0xF0: // ECM
	case 0xF1: // EMM
	case 0xF2: // DSMCC
	case 0xF8: // H.222.1 type E
	case 0xFF: // program_stream_directory
		return false;
	default:
		return true;
	}
}
inline bool pes_has_pts(const u8 *h)
{
	return h[7] & 0x80;
}
// The PTS of an optional header that carries one (33 bits).
inline u64 pes_pts(const u8 *h)
{
	return (u64((h[9] >> 1) & 7) << 30) | (u64(h[10]) << 22) | (u64(h[11] >> 1) << 15) |
	       (u64(h[12]) << 7) | (h[13] >> 1);
}

constexpr u32 kNoInfo = 0xFFFFFFFFu;

// ---- data regions --------------------------------------------------------------------
// Live bytes run from the oldest piece (acquired or pending) to u32Tail, possibly
// wrapped: the region is wrapped when u32Tail is not above the oldest piece's start.
// The piece being assembled is always the newest and ends at u32Tail.

bool pieces_full(const Channel &ch)
{
	return ch.pieces_live() >= ch.pieces.size();
}

// Contiguous bytes a new piece can take at the tail, wrapping to the region's start
// when the end is too short; 0 when fewer than u32Min bytes are free.
u32 start_room(Channel &ch, u32 u32Min)
{
	if (ch.pieces_live() == 0) {
		ch.u32Tail = 0;
		return ch.u32RegSize >= u32Min ? ch.u32RegSize : 0;
	}
	const u32 head = ch.piece(0).u32Off;
	if (ch.u32Tail > head) {
		if (ch.u32RegSize - ch.u32Tail >= u32Min)
			return ch.u32RegSize - ch.u32Tail;
		if (head >= u32Min) {
			ch.u32Tail = 0;
			return head;
		}
		return 0;
	}
	return head - ch.u32Tail >= u32Min ? head - ch.u32Tail : 0;
}

// Contiguous bytes by which the piece being assembled can still grow.
u32 grow_room(const Channel &ch)
{
	if (ch.pieces_live() == 0)
		return ch.u32RegSize - ch.u32Tail;
	const u32 head = ch.pieces[ch.u32SnapHead].u32Off;
	return ch.u32Tail > head ? ch.u32RegSize - ch.u32Tail : head - ch.u32Tail;
}

// The channel has new pieces to hand over at the end of the buffer.
void mark_new(Channel &ch)
{
	DemuxState &S = dstate();
	S.dmx[ch.u32DmxId].au64Touched[ch.u32Index / 64] |= u64(1) << (ch.u32Index % 64);
	S.bTouched = true;
	S.bDataProduced = true;
}

// The held pieces of the PES packet being assembled become visible, ahead of its end:
// when the packet is given up, when its assembly is dropped, or when the ring has no
// room for more of it and the consumer holds nothing else it could give back.
void pes_publish_held(Channel &ch)
{
	if (ch.u32NumHeld == 0)
		return;
	ch.u32NumNew += ch.u32NumHeld;
	ch.u32NewBytes += ch.u32HeldBytes;
	ch.u32NumHeld = 0;
	ch.u32HeldBytes = 0;
	mark_new(ch);
}

void push_piece(Channel &ch, u32 off, u32 len, u32 type, u32 info)
{
	Piece &p = ch.piece(ch.pieces_live());
	p.u32Off = off;
	p.u32Len = len;
	p.enType = type;
	p.u32Info = info;
	if (ch.stAttr.enChannelType == kChanPes &&
	    (type == DMX_DATA_HEAD || type == DMX_DATA_BODY)) {
		ch.u32NumHeld++; // visible with the packet's last piece
		ch.u32HeldBytes += len;
		return;
	}
	ch.u32NumNew++;
	ch.u32NewBytes += len;
	pes_publish_held(ch);
	mark_new(ch);
}

// The engine's copy of the consumer's side is brought up to date (lock() held, not
// data_lock()); true when the consumer gave pieces back since the last look.
bool snap_refresh(Channel &ch)
{
	const u32 before = ch.u32SnapLive + ch.u32NumNew;
	std::lock_guard<std::mutex> g(data_lock());
	pieces_sync(ch);
	return ch.u32SnapLive < before;
}

void count_drop(Channel &ch)
{
	ch.u32DropRingFull++;
	dstate().stCnt.u64DropRingFull++;
}

// Stores a complete unit (section or raw packet) as one whole piece.
void store_whole(Channel &ch, const u8 *data, u32 len)
{
	if ((pieces_full(ch) || start_room(ch, len) == 0) &&
	    (!snap_refresh(ch) || pieces_full(ch) || start_room(ch, len) == 0)) {
		count_drop(ch);
		return;
	}
	const u32 off = ch.u32Tail;
	std::memcpy(ch.pu8Reg + off, data, len);
	ch.u32Tail += len;
	push_piece(ch, off, len, DMX_DATA_WHOLE, kNoInfo);
}

// ---- PES and ES assembly ---------------------------------------------------------------

void close_open(Channel &ch, bool bLast)
{
	u32 type;
	if (ch.bPesFirst)
		type = bLast ? DMX_DATA_WHOLE : DMX_DATA_HEAD;
	else
		type = bLast ? DMX_DATA_TAIL : DMX_DATA_BODY;
	push_piece(ch, ch.u32OpenOff, ch.u32OpenLen, type, ch.u32PesInfo);
	ch.bOpenPiece = false;
	ch.bPesFirst = false;
	ch.u32PesInfo = kNoInfo; // the info word goes with the first piece only
}

void discard_open(Channel &ch)
{
	if (!ch.bOpenPiece)
		return;
	ch.u32Tail = ch.u32OpenOff;
	ch.bOpenPiece = false;
}

// The PES packet being assembled is given up: its pieces that are not visible yet
// (the held ones and the open one) are taken back and their bytes are free again, so
// that no part of a packet cut short is handed out. Held pieces are the newest of the
// region, from the first of them to u32Tail.
void pes_withhold(Channel &ch)
{
	discard_open(ch);
	if (ch.u32NumHeld == 0)
		return;
	ch.u32Tail = ch.piece(ch.u32SnapLive + ch.u32NumNew).u32Off;
	ch.u32NumHeld = 0;
	ch.u32HeldBytes = 0;
}

// The region is full: what is assembled of this PES packet is given up, and the
// rest of it is skipped.
void pes_overflow(Channel &ch)
{
	pes_withhold(ch);
	ch.bPesDrop = true;
	count_drop(ch);
}

// The first piece of a packet on a PES channel holds at least the packet's first six
// bytes (start code, stream id, PES_packet_length): when fewer are left before the
// region's end, the packet starts at the region's start. Later pieces, and ES pieces,
// may be cut anywhere.
u32 pes_piece_min(const Channel &ch)
{
	return ch.bPesFirst && ch.stAttr.enChannelType == kChanPes ? kPesStartLen : 1;
}

void pes_append(Channel &ch, const u8 *data, u32 n)
{
	if (ch.bPesDrop)
		return;
	while (n) {
		if (!ch.bOpenPiece) {
			const u32 u32Min = pes_piece_min(ch);
			if ((pieces_full(ch) || start_room(ch, u32Min) == 0) &&
			    (!snap_refresh(ch) || pieces_full(ch) || start_room(ch, u32Min) == 0)) {
				pes_overflow(ch);
				return;
			}
			ch.bOpenPiece = true;
			ch.u32OpenOff = ch.u32Tail;
			ch.u32OpenLen = 0;
		}
		u32 room = std::min(grow_room(ch), ch.u32PieceMax - ch.u32OpenLen);
		if (room == 0 && ch.u32OpenLen < ch.u32PieceMax && snap_refresh(ch))
			room = std::min(grow_room(ch), ch.u32PieceMax - ch.u32OpenLen);
		if (room == 0) {
			// Ring end or the longest piece reached: what is there becomes visible.
			close_open(ch, false);
			continue;
		}
		const u32 k = std::min(room, n);
		std::memcpy(ch.pu8Reg + ch.u32Tail, data, k);
		ch.u32Tail += k;
		ch.u32OpenLen += k;
		data += k;
		n -= k;
	}
}

// The PES packet is complete (its length reached, the next one began, or the end of
// the stream): its last piece becomes visible.
void pes_finish(Channel &ch)
{
	if (ch.bOpenPiece && ch.u32OpenLen)
		close_open(ch, true);
	else
		discard_open(ch);
	ch.bPesActive = false;
}

void pes_begin(Channel &ch)
{
	ch.bPesActive = true;
	ch.bPesDrop = false;
	ch.bPesFirst = true;
	ch.bHdrDone = false;
	ch.u32PesSeen = 0;
	ch.u32PesTotal = 0;
	ch.u32HdrLen = 0;
	ch.u32HdrNeed = kPesStartLen;
	ch.u32PesInfo = kNoInfo;
}

// Collects the PES header; returns false when the packet is no PES packet. On
// return with ch.bHdrDone, *pl and *len point past the header bytes taken.
bool pes_header(Channel &ch, const u8 **pl, u32 *len)
{
	const bool bEs = ch.stAttr.enChannelType != kChanPes;
	while (*len && !ch.bHdrDone) {
		const u32 take = std::min(*len, ch.u32HdrNeed - ch.u32HdrLen);
		std::memcpy(ch.au8Hdr + ch.u32HdrLen, *pl, take);
		ch.u32HdrLen += take;
		*pl += take;
		*len -= take;
		if (ch.u32HdrLen < ch.u32HdrNeed)
			return true;
		if (ch.u32HdrLen == kPesStartLen) {
			if (!pes_start_code(ch.au8Hdr))
				return false;
			const u32 plen = pes_packet_length(ch.au8Hdr);
			ch.u32PesTotal = plen ? kPesStartLen + plen : 0;
			if (!bEs) {
				// A PES channel delivers the header with the packet.
				ch.bHdrDone = true;
				ch.u32PesSeen = kPesStartLen;
				pes_append(ch, ch.au8Hdr, kPesStartLen);
				return true;
			}
			if (!pes_has_optional_header(ch.au8Hdr[3])) {
				ch.bHdrDone = true;
				ch.u32PesSeen = kPesStartLen;
				return true;
			}
			ch.u32HdrNeed = kPesOptLen;
			continue;
		}
		if (ch.u32HdrLen == kPesOptLen && ch.au8Hdr[8]) {
			ch.u32HdrNeed = kPesOptLen + ch.au8Hdr[8];
			continue;
		}
		if (pes_has_pts(ch.au8Hdr) && ch.u32HdrLen >= kPesOptLen + 5)
			ch.u32PesInfo = u32(pes_pts(ch.au8Hdr));
		ch.bHdrDone = true;
		ch.u32PesSeen = ch.u32HdrLen;
	}
	return true;
}

void pes_payload(Channel &ch, const u8 *pl, u32 len, bool pusi)
{
	if (pusi) {
		if (ch.bPesActive)
			pes_finish(ch);
		pes_begin(ch);
	}
	if (!ch.bPesActive)
		return;
	if (!ch.bHdrDone) {
		if (!pes_header(ch, &pl, &len)) {
			ch.bPesActive = false; // not a PES packet: wait for the next start
			return;
		}
		if (!ch.bHdrDone)
			return;
	}
	if (ch.u32PesTotal) {
		if (ch.u32PesSeen >= ch.u32PesTotal) {
			pes_finish(ch);
			return;
		}
		// Bytes after the end of a bounded packet are stuffing.
		len = std::min(len, ch.u32PesTotal - ch.u32PesSeen);
	}
	pes_append(ch, pl, len);
	ch.u32PesSeen += len;
	if (ch.u32PesTotal && ch.u32PesSeen >= ch.u32PesTotal)
		pes_finish(ch);
}

// ---- section assembly ------------------------------------------------------------------

// Byte k of a filter is compared with section byte 0 for k = 0, else k + 2: the
// section length never takes part. Mask bits that are 1 are not compared; a non-zero
// negate byte makes the position pass when it is not equal.
bool filter_match(const DmxFilterAttr &f, const u8 *s, u32 len)
{
	for (u32 k = 0; k < f.u32FilterDepth; k++) {
		const u32 pos = k == 0 ? 0 : k + 2;
		if (pos >= len)
			return false;
		const bool eq = ((s[pos] ^ f.au8Match[k]) & u8(~f.au8Mask[k])) == 0;
		if (eq == (f.au8Negate[k] != 0))
			return false;
	}
	return true;
}

// The section as words against a filter's word form; the first kFilterSpan bytes at s
// can always be read, in the section buffer of kSectionMax bytes or in the region (see
// section_complete); those past the section's end are never cared for (see u32Need).
bool filter_match_fast(const Filter &f, const u8 *s, u32 len)
{
	const FilterWords &w = f.stWords;
	if (!w.bUse)
		return filter_match(f.stAttr, s, len);
	if (len < w.u32Need)
		return false;
	u64 au64Sec[kFilterWords];
	std::memcpy(au64Sec, s, sizeof(au64Sec));
	u64 diff = 0;
	for (u32 i = 0; i < kFilterWords; i++)
		diff |= (au64Sec[i] ^ w.au64Want[i]) & w.au64Care[i];
	return diff == 0;
}
static_assert(kSectionMax >= kFilterSpan, "a section buffer holds the words read");

// CRC modes: 0 none; 1 every section checked, bad ones dropped; 2 every section
// checked, bad ones delivered; 3 long-form sections checked, bad ones dropped; 4
// long-form sections checked, bad ones delivered. Failures are counted in every mode.
bool crc_pass(Channel &ch, const u8 *s, u32 len)
{
	const u32 mode = ch.stAttr.enCrcMode;
	if (mode == 0)
		return true;
	if ((mode == 3 || mode == 4) && !sec_syntax(s))
		return true;
	if (len >= 3 + 4 && crc32_mpeg(s, len) == 0)
		return true;
	ch.u32CrcErrors++;
	dstate().stCnt.u64CrcErrors++;
	return mode == 2 || mode == 4;
}

// Where the section in progress is assembled: at the region's tail when it had room
// for the whole section once its length was known (it becomes a piece there, without
// a copy), else in the channel's section buffer.
u8 *sec_at(Channel &ch)
{
	return ch.bSecInRing ? ch.pu8Reg + ch.u32SecOff : ch.sec.data();
}

// The section's length is known: it goes on at the tail when the channel can keep it
// there whole.
void sec_place(Channel &ch)
{
	ch.bSecInRing = false;
	if (ch.filters.empty() || pieces_full(ch) || start_room(ch, ch.u32SecNeed) == 0)
		return;
	ch.bSecInRing = true;
	ch.u32SecOff = ch.u32Tail;
	std::memcpy(ch.pu8Reg + ch.u32SecOff, ch.sec.data(), ch.u32SecLen);
}

void section_complete(Demux &d, Channel &ch)
{
	const bool bInRing = ch.bSecInRing;
	const u8 *s = sec_at(ch);
	const u32 len = ch.u32SecLen;
	ch.u32SecLen = 0;
	ch.u32SecNeed = 0;
	ch.bSecInRing = false;
	if (!crc_pass(ch, s, len))
		return;
	// The match reads the first kFilterSpan bytes: a section that starts closer than
	// that to the region's end is matched from a copy of its start.
	const u8 *m = s;
	u8 au8Start[kFilterSpan] = {};
	if (bInRing && ch.u32SecOff + kFilterSpan > ch.u32RegSize) {
		std::memcpy(au8Start, s, std::min(len, kFilterSpan));
		m = au8Start;
	}
	// Delivered once when any attached filter matches; without filters, never.
	for (u16 f : ch.filters) {
		if (!filter_match_fast(d.flt[f], m, len))
			continue;
		if (bInRing) {
			ch.u32Tail = ch.u32SecOff + len;
			push_piece(ch, ch.u32SecOff, len, DMX_DATA_WHOLE, kNoInfo);
		} else {
			store_whole(ch, s, len);
		}
		return;
	}
}

void section_bytes(Demux &d, Channel &ch, const u8 *p, u32 n)
{
	while (n && ch.bSecSync) {
		if (ch.u32SecLen == 0 && p[0] == kTableStuffing) {
			// Stuffing: nothing more until the next pointer field.
			ch.bSecSync = false;
			return;
		}
		if (ch.u32SecNeed == 0) {
			const u32 take = std::min(n, 3 - ch.u32SecLen);
			std::memcpy(ch.sec.data() + ch.u32SecLen, p, take);
			ch.u32SecLen += take;
			p += take;
			n -= take;
			if (ch.u32SecLen < 3)
				return;
			ch.u32SecNeed = sec_total_len(ch.sec.data());
			if (ch.u32SecNeed > kSectionMax) {
				// No such section: the run of sections is lost until the next
				// start.
				ch.u32SecLen = 0;
				ch.u32SecNeed = 0;
				ch.bSecSync = false;
				return;
			}
			sec_place(ch);
		}
		const u32 take = std::min(n, ch.u32SecNeed - ch.u32SecLen);
		std::memcpy(sec_at(ch) + ch.u32SecLen, p, take);
		ch.u32SecLen += take;
		p += take;
		n -= take;
		if (ch.u32SecLen == ch.u32SecNeed)
			section_complete(d, ch);
	}
}

void section_payload(Demux &d, Channel &ch, const u8 *pl, u32 len, bool pusi)
{
	if (!pusi) {
		section_bytes(d, ch, pl, len);
		return;
	}
	const u32 ptr = pl[0];
	if (1 + ptr > len) {
		channel_drop_assembly(ch);
		return;
	}
	// The bytes before the pointer's target end the section in progress.
	if (ch.u32SecLen)
		section_bytes(d, ch, pl + 1, ptr);
	ch.u32SecLen = 0;
	ch.u32SecNeed = 0;
	ch.bSecInRing = false;
	ch.bSecSync = true;
	section_bytes(d, ch, pl + 1 + ptr, len - 1 - ptr);
}

// ---- flow control ----------------------------------------------------------------------
// A port under flow control hands a run of packets on only when every destination has
// room for what the run could add at worst; otherwise the run is cut before the first
// packet that might not fit, and the port is held until room is made (a release). A
// channel that holds no piece the consumer could give back takes its first packet of
// a check anyway, since waiting could not help it: what does not fit then is dropped
// and counted as without flow control.

// Most sections one packet can complete: a payload of 184 bytes of 3-byte sections,
// plus the section in progress.
constexpr u32 kSectionsPerPacketMax = (kPacketSize - 4) / 3 + 1;
// Most PES or ES pieces one packet can close: at the ring's end, at the longest piece,
// at the end of its PES packet.
constexpr u32 kPesPiecesPerPacketMax = 3;
constexpr u32 kPayloadMax = kPacketSize - 4;

// Bytes a channel can take for units stored whole (sections, raw packets): those
// placed one after the other at the tail, wrapping once to the region's start, all
// fit when they add up to no more than the larger of the two free stretches.
u32 room_whole(const Channel &ch)
{
	if (ch.pieces_live() == 0)
		return ch.u32RegSize;
	const u32 head = ch.pieces[ch.u32SnapHead].u32Off;
	if (ch.u32Tail > head)
		return std::max(ch.u32RegSize - ch.u32Tail, head);
	return head - ch.u32Tail;
}

// Bytes a PES or ES channel can take: pieces are split at the ring's end, so every
// free byte counts.
u32 room_split(const Channel &ch)
{
	if (ch.pieces_live() == 0)
		return ch.u32RegSize - (ch.bOpenPiece ? ch.u32OpenLen : 0);
	const u32 head = ch.pieces[ch.u32SnapHead].u32Off;
	if (ch.u32Tail > head)
		return ch.u32RegSize - ch.u32Tail + head;
	return head - ch.u32Tail;
}

// The room of a channel for what flow control charges to it.
u32 room_for(const Channel &ch)
{
	return chan_is_pes(ch.stAttr.enChannelType) ? room_split(ch) : room_whole(ch);
}

// Charges one packet to a channel; false when the channel may not have room for it.
bool flow_charge(Channel &ch, bool bPayload, u32 stamp)
{
	if (!ch.bKeep)
		return true;
	const u32 type = ch.stAttr.enChannelType;
	u32 bytes, units;
	if (type == kChanRawTs) {
		bytes = kPacketSize;
		units = 1;
	} else if (!bPayload) {
		return true;
	} else if (chan_is_section(type)) {
		if (ch.filters.empty())
			return true; // nothing is delivered without a filter
		bytes = kPayloadMax;
		units = kSectionsPerPacketMax;
	} else if (chan_is_pes(type)) {
		// A PES packet that starts may leave up to five bytes unused at the end.
		bytes = kPayloadMax + kPesStartLen;
		units = kPesPiecesPerPacketMax;
	} else {
		return true;
	}
	if (ch.u32FlowStamp != stamp) {
		ch.u32FlowStamp = stamp;
		ch.u32FlowBytes = chan_is_section(type) ? ch.u32SecLen : 0;
		ch.u32FlowUnits = 0;
		ch.u32FlowRoomBytes = room_for(ch);
		ch.u32FlowRoomUnits = u32(ch.pieces.size()) - ch.pieces_live();
		ch.bFlowEmpty = ch.pieces_live() == 0;
		ch.u32FlowBytes += bytes;
		ch.u32FlowUnits += units;
		if (ch.bFlowEmpty)
			return true; // its first packet of the check, see above
	} else {
		ch.u32FlowBytes += bytes;
		ch.u32FlowUnits += units;
	}
	if (ch.u32FlowBytes <= ch.u32FlowRoomBytes && ch.u32FlowUnits <= ch.u32FlowRoomUnits)
		return true;
	// Short on the engine's copy of the consumer's side: look at the consumer's side
	// itself, and hold the port only on what it shows.
	std::lock_guard<std::mutex> g(data_lock());
	pieces_sync(ch);
	ch.u32FlowRoomBytes = room_for(ch);
	ch.u32FlowRoomUnits = u32(ch.pieces.size()) - ch.pieces_live();
	if (ch.u32FlowBytes <= ch.u32FlowRoomBytes && ch.u32FlowUnits <= ch.u32FlowRoomUnits)
		return true;
	// Waiting helps only when the consumer can give something back.
	if (ch.u32NumAcq + ch.u32NumPend == 0) {
		pes_publish_held(ch);
		pieces_sync(ch);
	}
	ch.bFlowBlocker = true;
	ch.u32BlockBytes = ch.u32HeldBytes + (ch.bOpenPiece ? ch.u32OpenLen : 0);
	ch.u32BlockUnits = ch.u32NumHeld;
	return false;
}

// How many of the n packets (in sync, 188 bytes apart) every destination of every
// demux attached to the port has room for; 0 when the first one must wait.
u32 flow_allow(const Port &pt, const u8 *pkts, u32 n)
{
	DemuxState &S = dstate();
	if (++S.u32FlowStamp == 0)
		S.u32FlowStamp = 1;
	const u32 stamp = S.u32FlowStamp;
	// The demuxes of the port, and which of them record, looked up once.
	Demux *apDmx[kMaxDmx];
	u32 au32Dmx[kMaxDmx];
	bool abRec[kMaxDmx];
	u32 nd = 0;
	for (u32 mask = pt.u32DmxMask; mask; mask &= mask - 1) {
		const u32 d = u32(__builtin_ctz(mask));
		if (d >= S.dmx.size() || nd == kMaxDmx)
			continue;
		apDmx[nd] = &S.dmx[d];
		au32Dmx[nd] = d;
		abRec[nd] = record_active(d);
		nd++;
	}
	for (u32 i = 0; i < n; i++) {
		const u8 *p = pkts + i * kPacketSize;
		if (ts_tei(p))
			continue; // goes nowhere
		const u32 pid = ts_pid(p);
		for (u32 j = 0; j < nd; j++) {
			if (abRec[j] && !record_flow_charge(au32Dmx[j], pid, stamp))
				return i;
			Demux &dm = *apDmx[j];
			for (u32 k = dm.pidHead[pid]; k; k = dm.ch[k - 1].u16NextOnPid)
				if (!flow_charge(dm.ch[k - 1], ts_has_payload(p), stamp))
					return i;
		}
	}
	return n;
}

// ---- per packet ------------------------------------------------------------------------

// A counter error seen by a channel that the port could not see (a repeat whose payload
// differs): counted once per packet, however many channels receive it.
void count_cc_error(Channel &ch, u64 u64Serial, bool bGlobal)
{
	ch.u32CcErrors++;
	DemuxState &S = dstate();
	if (bGlobal && S.u64CcCounted != u64Serial) {
		S.u64CcCounted = u64Serial;
		S.stCnt.u64CcErrors++;
	}
}

void channel_packet(Demux &d, Channel &ch, const u8 *p, u64 u64Serial)
{
	ch.u32TsCount++;
	const bool bPayload = ts_has_payload(p);
	const bool bScrambled = ts_tsc(p) != 0;
	if (bPayload)
		ch.bScrambled = bScrambled;
	if (bScrambled)
		descr_channel_scrambled(chan_handle(ch.u32DmxId, ch.u32Index), p);
	if (!ch.bKeep)
		return;
	const u32 type = ch.stAttr.enChannelType;
	if (type == kChanRawTs) {
		store_whole(ch, p, kPacketSize);
		return;
	}
	if (!bPayload)
		return;
	const u8 *pl = nullptr;
	u32 len = 0;
	const bool bPl = ts_payload(p, &pl, &len);
	const u32 cc = ts_cc(p);
	if ((ch.u8Cc & kCcValid) && !tsaf_discontinuity(p)) {
		const u32 last = ch.u8Cc & kCcMask;
		if (cc == last) {
			// A duplicate is the same packet sent twice in a row, once at most;
			// anything else under the same counter breaks the continuity, and its
			// payload is used.
			const u8 *last_pl = ch.pu8LastPlAt ? ch.pu8LastPlAt : ch.au8LastPl;
			const bool bSame =
			        bPl && len == ch.u8LastPlLen && std::memcmp(pl, last_pl, len) == 0;
			if (bSame && !(ch.u8Cc & kCcRepeated)) {
				ch.u8Cc |= kCcRepeated;
				return;
			}
			// A third copy the port has counted already; a differing one it has not.
			count_cc_error(ch, u64Serial, !(ch.u8Cc & kCcRepeated));
			channel_drop_assembly(ch);
		} else if (cc != ((last + 1) & kCcMask)) {
			ch.u32CcErrors++;
			channel_drop_assembly(ch);
		}
	}
	ch.u8Cc = u8(kCcValid | cc);
	ch.u8LastPlLen = u8(bPl ? len : 0);
	if (bPl) {
		if (!ch.pu8LastPlAt && d.u32LastPlSet < kMaxChannels)
			d.au16LastPlSet[d.u32LastPlSet++] = u16(ch.u32Index);
		ch.pu8LastPlAt = pl;
	} else {
		ch.pu8LastPlAt = nullptr;
	}
	if (bScrambled) {
		// Scrambled payload cannot be parsed: what was assembled is lost.
		channel_drop_assembly(ch);
		return;
	}
	if (!bPl)
		return;
	if (chan_is_section(type))
		section_payload(d, ch, pl, len, ts_pusi(p));
	else if (chan_is_pes(type))
		pes_payload(ch, pl, len, ts_pusi(p));
}

void pcr_packet(Demux &d, u32 pid, const u8 *p)
{
	for (Pcr &c : d.pcr) {
		if (c.bExists && c.bPidSet && c.u32Pid == pid) {
			c.u64Pcr = tsaf_pcr(p);
			c.bValid = true;
			c.u32Count++;
		}
	}
}

// n packets of one demux, 188 bytes apart, synchronised and without transport error;
// u64Serial numbers the first of them (u64Packets counts up to it).
void demux_packets(u32 u32DmxId, u8 *pkts, u32 n, u64 u64Serial)
{
	Demux &d = dstate().dmx[u32DmxId];
	const bool bRecord = record_active(u32DmxId);
	if (bRecord)
		for (u32 i = 0; i < n; i++)
			record_packet(u32DmxId, pkts + i * kPacketSize, false);
	descr_packets(u32DmxId, pkts, n);
	for (u32 i = 0; i < n; i++) {
		const u8 *p = pkts + i * kPacketSize;
		if (bRecord)
			record_packet(u32DmxId, p, true);
		const u32 pid = ts_pid(p);
		if (d.u32PcrActive && tsaf_has_pcr(p))
			pcr_packet(d, pid, p);
		for (u32 k = d.pidHead[pid]; k; k = d.ch[k - 1].u16NextOnPid)
			channel_packet(d, d.ch[k - 1], p, u64Serial + i);
	}
	// The batch's memory is the input's: keep a copy of each last payload.
	for (u32 i = 0; i < d.u32LastPlSet; i++) {
		Channel &ch = d.ch[d.au16LastPlSet[i]];
		if (ch.pu8LastPlAt)
			std::memcpy(ch.au8LastPl, ch.pu8LastPlAt, ch.u8LastPlLen);
		ch.pu8LastPlAt = nullptr;
	}
	d.u32LastPlSet = 0;
}

// Every demux attached to the port sees the packets as they came in: while a
// descrambler is attached somewhere, each but the last works on a copy, since
// descrambling changes packets in place; otherwise they all read the same bytes.
void dispatch(Port &pt, u8 *pkts, u32 n, u64 u64Serial)
{
	if (n == 0)
		return;
	DemuxState &S = dstate();
	u32 mask = pt.u32DmxMask;
	const bool bCopy = (mask & (mask - 1)) != 0 && descr_any_attached();
	while (mask) {
		const u32 d = u32(__builtin_ctz(mask));
		mask &= mask - 1;
		if (d >= S.dmx.size())
			continue;
		u8 *buf = pkts;
		if (mask && bCopy) {
			std::memcpy(S.scratch.data(), pkts, size_t(n) * kPacketSize);
			buf = S.scratch.data();
		}
		demux_packets(d, buf, n, u64Serial);
	}
}

// Packets in sync handed on: port counters, transport errors, continuity.
void packet_segment(Port &pt, u8 *pkts, u32 n)
{
	DemuxState &S = dstate();
	const u64 first = S.stCnt.u64Packets + 1; // number of pkts[0]
	u32 start = 0;
	for (u32 i = 0; i < n; i++) {
		const u8 *p = pkts + i * kPacketSize;
		pt.u32Packets++;
		S.stCnt.u64Packets++;
		if (ts_tei(p)) {
			// Damaged packets go nowhere.
			pt.u32Extra++;
			S.stCnt.u64Tei++;
			dispatch(pt, pkts + start * kPacketSize, i - start, first + start);
			start = i + 1;
			continue;
		}
		const u32 pid = ts_pid(p);
		if (pid == kPidNull || !ts_has_payload(p))
			continue;
		u8 &cc = pt.cc[pid];
		const u32 now = ts_cc(p);
		u8 repeated = 0;
		if ((cc & kCcValid) && !tsaf_discontinuity(p)) {
			const u32 last = cc & kCcMask;
			if (now == last) {
				// One repeat may be a duplicate (the channels compare payloads);
				// a further one is not.
				if (cc & kCcRepeated)
					S.stCnt.u64CcErrors++;
				repeated = kCcRepeated;
			} else if (now != ((last + 1) & kCcMask)) {
				S.stCnt.u64CcErrors++;
			}
		}
		cc = u8(kCcValid | repeated | now);
	}
	dispatch(pt, pkts + start * kPacketSize, n - start, first + start);
}

// A run of packets in sync; returns how many were taken, fewer than n only when flow
// control holds the port.
u32 packet_run(Port &pt, u8 *pkts, u32 n)
{
	if (!pt.bFlow) {
		packet_segment(pt, pkts, n);
		return n;
	}
	u32 done = 0;
	while (done < n) {
		const u32 m = flow_allow(pt, pkts + done * kPacketSize, n - done);
		if (m == 0)
			break;
		packet_segment(pt, pkts + done * kPacketSize, m);
		done += m;
	}
	return done;
}

// Takes packets from data; returns the bytes consumed. The rest (at most one packet)
// is an incomplete packet, or a sync byte that the next one must confirm; or, with
// *pbHeld set, the packets flow control holds back, from a packet boundary on.
u32 scan(Port &pt, u8 *data, u32 len, bool *pbHeld)
{
	u32 pos = 0;
	for (;;) {
		if (pt.bInSync) {
			const u32 run = pos;
			while (len - pos >= kPacketSize && data[pos] == kSyncByte)
				pos += kPacketSize;
			if (pos > run) {
				const u32 np = (pos - run) / kPacketSize;
				const u32 took = packet_run(pt, data + run, np);
				if (took < np) {
					*pbHeld = true;
					return run + took * kPacketSize;
				}
			}
			if (len - pos < kPacketSize)
				return pos;
			pt.bInSync = false;
		}
		// Out of sync: a sync byte counts when another follows one packet later.
		const u32 from = pos;
		while (pos < len) {
			if (data[pos] == kSyncByte &&
			    (len - pos <= kPacketSize || data[pos + kPacketSize] == kSyncByte))
				break;
			pos++;
		}
		dstate().stCnt.u64SyncLoss += pos - from;
		if (len - pos <= kPacketSize)
			return pos;
		pt.bInSync = true;
	}
}

void stage_rest(Port &pt, const u8 *rest, u32 n)
{
	std::memmove(pt.au8Stage, rest, n);
	pt.u32StageLen = n;
}

void eos_flush_channel(Channel &ch)
{
	if (ch.bExists && ch.bEos && ch.bOpen)
		channel_flush_open(ch);
}

// Yields of the engine at most while it waits for a driver call to take the lock.
constexpr u32 kHandOverTries = 64;

// The pieces the engine closed, and the bytes it recorded, become the consumer's.
void hand_over_pieces()
{
	const bool bRecord = record_touched();
	if (!dstate().bTouched && !bRecord)
		return;
	std::lock_guard<std::mutex> g(data_lock());
	pieces_publish();
	if (bRecord)
		record_publish();
}

// The next port with input to work on, in turn. Without one the engine is marked as
// about to wait, in the same look, so that a commit after it wakes the engine.
Port *next_port_with_work()
{
	DemuxState &S = dstate();
	std::lock_guard<std::mutex> g(input_lock());
	const u32 n = port_count();
	for (u32 k = 0; k < n; k++) {
		const u32 i = (S.u32NextPort + k) % n;
		Port &pt = port_at(i);
		if (!pt.bHeld && port_has_input(pt)) {
			S.u32NextPort = (i + 1) % n;
			S.bEngineWaiting = false;
			return &pt;
		}
	}
	S.bEngineWaiting = true;
	return nullptr;
}

// A port held by flow control still has input to come: the engine is not idle.
bool held_input()
{
	if (dstate().u32HeldPorts == 0)
		return false;
	std::lock_guard<std::mutex> g(input_lock());
	for (u32 i = 0; i < port_count(); i++) {
		const Port &pt = port_at(i);
		if (pt.bHeld && port_has_input(pt))
			return true;
	}
	return false;
}

// While a DVB-CSA2 descrambler is attached the engine takes its input in long runs, so
// that the bitslice batches fill: with less than that at hand, it waits a little for
// the writer to commit more (at most kCsaGatherMs per take; not once the ring is half
// full or its committed bytes wrap). Returns true when the ports are to be looked at
// again (the input went away, the port was paused or held, a reset or stop came).
constexpr auto kCsaGatherMs = std::chrono::milliseconds(2);

bool gather_for_csa(std::unique_lock<std::mutex> &lk, Port &pt, u32 u32Limit)
{
	DemuxState &S = dstate();
	const u64 epoch = S.u64Epoch;
	const auto until = std::chrono::steady_clock::now() + kCsaGatherMs;
	for (;;) {
		if (S.bEngineStop || S.u64Epoch != epoch || pt.bPaused || pt.bHeld)
			return true;
		{
			std::lock_guard<std::mutex> g(input_lock());
			const InputRing &r = pt.stRing;
			if (r.bWrapped || r.used() >= r.u32Size / 2 || r.a1 - r.a0 >= u32Limit)
				return false;
			if (r.a1 == r.a0)
				return true;
			S.bEngineWaiting = true; // a commit wakes the engine
		}
		const bool bTimeout = S.cvWork.wait_until(lk, until) == std::cv_status::timeout;
		std::lock_guard<std::mutex> g(input_lock());
		S.bEngineWaiting = false;
		if (bTimeout)
			return false;
	}
}

void engine_main()
{
	DemuxState &S = dstate();
	auto lk = lock_hold();
	for (;;) {
		if (S.bEngineStop)
			return;
		Port *pt = next_port_with_work();
		if (!pt) {
			if (S.bEngineBusy && !held_input()) {
				S.bEngineBusy = false;
				eos_flush_all();
				hand_over_pieces();
				wake_data_waiters();
				S.cvIdle.notify_all();
			}
			S.cvWork.wait(lk);
			continue;
		}
		S.bEngineBusy = true;
		const u32 limit = descr_chunk_limit(kChunkMax);
		if (limit > kChunkMax && gather_for_csa(lk, *pt, limit))
			continue;
		// The bytes taken are the engine's until it consumes them: the writer only
		// fills free space, so they are worked on without input_lock().
		u32 off = 0, len = 0;
		u8 *base = nullptr;
		{
			std::lock_guard<std::mutex> g(input_lock());
			pt->stRing.peek(&off, &len);
			base = pt->stRing.pu8Base;
		}
		len = std::min(len, limit);
		bool bHeld = false;
		const u32 taken = engine_process(*pt, base + off, len, &bHeld);
		{
			std::lock_guard<std::mutex> g(input_lock());
			pt->stRing.consume(taken);
		}
		if (bHeld) {
			pt->bHeld = true;
			S.u32HeldPorts++;
		}
		hand_over_pieces();
		wake_up(&S.wqSpace);
		wake_data_waiters();
		// A driver call waiting for the lock gets its turn between two buffers: the
		// engine lets go until the waiters have taken it (or a short while has
		// passed), and takes it again behind them.
		if (atomic_read(lock_waiters())) {
			lk.unlock();
			for (u32 k = 0; k < kHandOverTries && atomic_read(lock_waiters()); k++)
				std::this_thread::yield();
			lk.lock();
		}
	}
}

} // namespace

u32 engine_process(Port &pt, u8 *data, u32 len, bool *pbHeld)
{
	u32 taken = 0;
	if (pt.u32StageLen) {
		// Join the kept bytes with the start of this buffer and decide there.
		const u32 old = pt.u32StageLen;
		const u32 take = std::min(len, kStageCap - old);
		std::memcpy(pt.au8Stage + old, data, take);
		const u32 wlen = old + take;
		const u32 c = scan(pt, pt.au8Stage, wlen, pbHeld);
		if (*pbHeld) {
			// Held at a packet boundary: of the kept bytes, those not taken stay kept.
			if (c < old) {
				stage_rest(pt, pt.au8Stage + c, old - c);
				return 0;
			}
			pt.u32StageLen = 0;
			return c - old;
		}
		if (take == len) {
			stage_rest(pt, pt.au8Stage + c, wlen - c);
			return len;
		}
		// The window was long enough to get past the kept bytes.
		data += c - old;
		len -= c - old;
		taken = c - old;
		pt.u32StageLen = 0;
	}
	const u32 c = scan(pt, data, len, pbHeld);
	if (*pbHeld)
		return taken + c; // the rest stays in the input, in sync at a packet start
	stage_rest(pt, data + c, len - c);
	return taken + len;
}

void filter_set_attr(Filter &f, const DmxFilterAttr &a)
{
	f.stAttr = a;
	FilterWords w;
	w.bUse = true;
	u8 au8Care[kFilterSpan] = {}, au8Want[kFilterSpan] = {};
	for (u32 k = 0; k < a.u32FilterDepth && k < DMX_FILTER_BYTES; k++) {
		const u32 pos = k == 0 ? 0 : k + 2;
		if (a.au8Negate[k] != 0 || pos >= kFilterSpan) {
			w.bUse = false; // tested byte by byte
			break;
		}
		au8Care[pos] = u8(~a.au8Mask[k]);
		au8Want[pos] = a.au8Match[k] & au8Care[pos];
		w.u32Need = pos + 1;
	}
	std::memcpy(w.au64Care, au8Care, sizeof(au8Care));
	std::memcpy(w.au64Want, au8Want, sizeof(au8Want));
	f.stWords = w;
}

// A release on a channel that held its port back lets the port go on once the
// consumer has taken every visible piece, or the channel has half its room free
// again. Waking the engine at every small release would hand the port on a few
// packets at a time, with a switch between the threads for each. The room is
// counted from the consumer's side and what the engine kept out of its sight when it
// held the port.
bool flow_release_room(Channel &ch)
{
	if (!ch.bFlowBlocker)
		return false;
	const u32 used = std::min(ch.u32PubBytes + ch.u32BlockBytes, ch.u32RegSize);
	const u32 units = std::min<u32>(ch.u32NumAcq + ch.u32NumPend + ch.u32BlockUnits,
	                                u32(ch.pieces.size()));
	if (ch.u32NumPend != 0 && (ch.u32RegSize - used < ch.u32RegSize / 2 ||
	                           ch.pieces.size() - units < ch.pieces.size() / 2))
		return false;
	ch.bFlowBlocker = false;
	return true;
}

void pieces_sync(Channel &ch)
{
	ch.u32NumPend += ch.u32NumNew;
	ch.u32PubBytes += ch.u32NewBytes;
	ch.u32NumNew = 0;
	ch.u32NewBytes = 0;
	ch.u32SnapHead = ch.u32PieceHead;
	ch.u32SnapLive = ch.u32NumAcq + ch.u32NumPend;
	if (ch.u32NumPend)
		dstate().dmx[ch.u32DmxId].set_ready(ch.u32Index, true);
}

void wake_data_waiters()
{
	DemuxState &S = dstate();
	if (S.bDataProduced) {
		S.bDataProduced = false;
		wake_up(&S.wqData);
	}
}

void pieces_publish()
{
	DemuxState &S = dstate();
	if (!S.bTouched)
		return;
	S.bTouched = false;
	for (Demux &d : S.dmx) {
		for (u32 w = 0; w < std::size(d.au64Touched); w++) {
			u64 bits = d.au64Touched[w];
			d.au64Touched[w] = 0;
			while (bits) {
				const u32 i = w * 64 + u32(__builtin_ctzll(bits));
				bits &= bits - 1;
				if (i < d.ch.size())
					pieces_sync(d.ch[i]);
			}
		}
	}
}

void flow_room_made()
{
	DemuxState &S = dstate();
	if (S.u32HeldPorts == 0)
		return;
	for (u32 i = 0; i < port_count(); i++)
		port_at(i).bHeld = false;
	S.u32HeldPorts = 0;
	S.cvWork.notify_one();
}

// At process exit nothing of the sim may still run: the front end's threads and the
// engine are stopped and joined before the C++ run time goes away.
void sim_at_exit()
{
	frontend_reset();
	engine_stop();
}

void engine_start()
{
	DemuxState &S = dstate();
	if (S.scratch.size() < kChunkCsaMax + kStageCap)
		S.scratch.assign(kChunkCsaMax + kStageCap, 0);
	if (S.engine.joinable())
		return;
	static bool bAtExit = false;
	if (!bAtExit) {
		bAtExit = true;
		std::atexit(sim_at_exit);
	}
	S.bEngineStop = false;
	S.engine = std::thread(engine_main);
}

void engine_stop()
{
	DemuxState &S = dstate();
	std::thread engine;
	{
		auto g = lock_hold();
		if (!S.engine.joinable())
			return;
		S.bEngineStop = true;
		S.cvWork.notify_all();
		engine = std::move(S.engine);
	}
	engine.join();
	auto g = lock_hold();
	S.bEngineStop = false;
	S.bEngineBusy = false;
	S.cvIdle.notify_all();
}

bool engine_idle()
{
	DemuxState &S = dstate();
	if (S.bEngineBusy)
		return false;
	std::lock_guard<std::mutex> g(input_lock());
	for (u32 i = 0; i < port_count(); i++) {
		if (port_has_input(port_at(i)))
			return false;
	}
	return true;
}

void channel_flush_open(Channel &ch)
{
	if (chan_is_pes(ch.stAttr.enChannelType) && ch.bPesActive)
		pes_finish(ch);
}

void channel_drop_assembly(Channel &ch)
{
	ch.u32SecLen = 0;
	ch.u32SecNeed = 0;
	ch.bSecInRing = false;
	ch.bSecSync = false;
	pes_withhold(ch);
	ch.bPesActive = false;
	ch.bPesDrop = false;
}

void channel_clear_data(Channel &ch)
{
	channel_drop_assembly(ch);
	ch.u32PieceHead = 0;
	ch.u32NumAcq = 0;
	ch.u32NumPend = 0;
	ch.u32PubBytes = 0;
	ch.u32NumNew = 0;
	ch.u32NewBytes = 0;
	ch.u32NumHeld = 0;
	ch.u32HeldBytes = 0;
	ch.u32SnapHead = 0;
	ch.u32SnapLive = 0;
	ch.bFlowBlocker = false;
	dstate().dmx[ch.u32DmxId].set_ready(ch.u32Index, false);
	ch.u32Tail = 0;
	ch.u8Cc = 0;
}

void eos_flush_all()
{
	DemuxState &S = dstate();
	if (S.u32EosChannels == 0)
		return;
	for (Demux &d : S.dmx)
		for (Channel &ch : d.ch)
			eos_flush_channel(ch);
}

} // namespace zosim
