// ts_scramble: scrambles chosen PIDs of a transport stream with DVB-CSA2 (libdvbcsa)
// under a control-word schedule, as a head-end would, to make test and sample streams.
// Optionally announces the scrambling: a CA descriptor in one program's PMT and ECM
// sections (without secrets) on the ECM PID, in place of null packets.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <bitstream/mpeg/psi.h>
#include <fmt/format.h>

extern "C" {
#include <dvbcsa/dvbcsa.h>
}

namespace
{

// Copies a transport stream packet by packet and encrypts the payload of the chosen PIDs with the
// control word in force at each packet index. Schedule entries are parsed up front and consumed in
// order as the index advances. If a program is to be announced, its PMT PID is learnt from the
// PAT, so PMT packets ahead of the first PAT pass without a descriptor. ECMs overwrite null
// packets, so the output keeps the packet count and positions of the input.
constexpr size_t kPacket = 188;

struct Change {
	unsigned long index; // from this packet on
	int parity;          // 0 even, 1 odd
	dvbcsa_cw_t cw;
};

unsigned pid_of(const uint8_t *p)
{
	return ((p[1] & 0x1Fu) << 8) | p[2];
}

// Splits at the first and last colon and fills c as it goes, so c may be partly written when the
// result is false.
bool parse_change(const std::string &text, Change &c)
{
	// INDEX:even|odd:HEX16
	const size_t a = text.find(':'), b = text.rfind(':');
	// Equal positions mean there is only one colon, so a field is missing.
	if (a == std::string::npos || a == b)
		return false;
	// Base 0 accepts prefixes: 0x10 is 16, and 010 is octal 8.
	c.index = std::stoul(text.substr(0, a), nullptr, 0);
	const std::string par = text.substr(a + 1, b - a - 1);
	if (par != "even" && par != "odd")
		return false;
	c.parity = par == "odd";
	const std::string hex = text.substr(b + 1);
	if (hex.size() != 16)
		return false;
	for (size_t i = 0; i < 8; i++)
		c.cw[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
	return true;
}

// Adds a CA descriptor to the program-level loop of a one-packet PMT section.
bool add_ca_descriptor(uint8_t *pkt, unsigned system_id, unsigned ecm_pid)
{
	if (!(pkt[1] & 0x40) || (pkt[3] & 0x20) || pkt[4] != 0)
		return false; // only a PMT that starts right after a 4-byte header
	uint8_t *sec = pkt + 5;
	// The length field counts the bytes after itself, hence the 3. The minimum of 16 is the
	// 12-byte header plus the CRC, and the 6 new bytes must still fit in the 183 after the pointer
	// field, so len may be at most 177.
	const size_t len = 3 + psi_get_length(sec);
	if (sec[0] != 0x02 || len < 16 || len + 6 > kPacket - 5)
		return false;
	// Built in a fixed buffer: GCC 12 flags vector inserts here under -O2 sanitizer builds.
	uint8_t out[kPacket] = {};
	std::memcpy(out, sec, 12); // header up to program_info_length
	size_t n = 12;
	const unsigned info_len = ((sec[10] & 0x0Fu) << 8) | sec[11];
	// Tag 0x09 with 4 bytes of body: the system id, then three reserved bits set to 1 ahead of the
	// 13-bit PID. ECM PID 0x1234 becomes F2 34.
	const uint8_t desc[6] = { 0x09,
		                  0x04,
		                  static_cast<uint8_t>(system_id >> 8),
		                  static_cast<uint8_t>(system_id),
		                  static_cast<uint8_t>(0xE0 | (ecm_pid >> 8)),
		                  static_cast<uint8_t>(ecm_pid) };
	std::memcpy(out + n, desc, sizeof desc);
	n += sizeof desc;
	std::memcpy(out + n, sec + 12, len - 12); // old descriptors, streams, old CRC
	n += len - 12;
	const unsigned new_info = info_len + 6;
	out[10] = static_cast<uint8_t>((sec[10] & 0xF0) | (new_info >> 8));
	out[11] = static_cast<uint8_t>(new_info);
	// The length must be set before the CRC, which covers it and whose position depends on it. A
	// section of 48 bytes grows to 54, so the field becomes 51.
	psi_set_length(out, static_cast<uint16_t>(n - 3));
	psi_set_crc(out);
	// Bytes after the section become 0xFF, the stuffing value that tells a receiver no further
	// section follows.
	std::memset(sec, 0xFF, kPacket - 5);
	std::memcpy(sec, out, n);
	return true;
}

// Overwrites the whole packet. The caller owns cc and passes it by reference, so continuity runs
// on from one ECM to the next and wraps after 15.
void make_ecm(uint8_t *pkt, unsigned pid, unsigned &cc, int parity)
{
	// Also provides the stuffing behind the section.
	std::memset(pkt, 0xFF, kPacket);
	pkt[0] = 0x47;
	pkt[1] = static_cast<uint8_t>(0x40 | (pid >> 8));
	pkt[2] = static_cast<uint8_t>(pid);
	pkt[3] = static_cast<uint8_t>(0x10 | (cc++ & 0x0F));
	pkt[4] = 0; // pointer field
	const char text[] = "zodemux sample ECM: the control words are in samples/README.md";
	uint8_t *sec = pkt + 5;
	sec[0] = static_cast<uint8_t>(0x80 | parity); // 0x80 even, 0x81 odd
	// Leaves out the terminating NUL.
	const size_t body = sizeof(text) - 1;
	sec[1] = static_cast<uint8_t>(0x70 | (body >> 8)); // short form
	sec[2] = static_cast<uint8_t>(body);
	std::memcpy(sec + 3, text, body);
}

} // namespace

int main(int argc, char **argv)
{
	CLI::App app{ "ts_scramble: DVB-CSA2 scrambling of chosen PIDs under a control-word "
		      "schedule" };
	std::string in_path, out_path;
	std::vector<unsigned> pids;
	std::vector<std::string> cw_texts;
	unsigned ca_program = 0, ca_system = 0, ecm_pid = 0;
	app.add_option("INPUT", in_path, "clear transport stream")->required();
	app.add_option("OUTPUT", out_path, "scrambled transport stream")->required();
	app.add_option("--pid", pids, "PID to scramble (repeat)")->required();
	app.add_option("--cw", cw_texts,
	               "INDEX:even|odd:16 hex digits: from packet INDEX on, scramble with this "
	               "control word and parity (repeat, ascending)")
	        ->required();
	app.add_option("--ca-program", ca_program, "program whose PMT gets a CA descriptor");
	app.add_option("--ca-system", ca_system, "CA system id of that descriptor");
	app.add_option("--ecm-pid", ecm_pid, "ECM PID of that descriptor");
	CLI11_PARSE(app, argc, argv);

	std::vector<Change> changes;
	for (const std::string &t : cw_texts) {
		Change c{};
		if (!parse_change(t, c)) {
			fmt::print(stderr, "ts_scramble: bad --cw '{}'\n", t);
			return 2;
		}
		changes.push_back(c);
	}
	FILE *in = std::fopen(in_path.c_str(), "rb");
	FILE *out = std::fopen(out_path.c_str(), "wb");
	if (!in || !out) {
		fmt::print(stderr, "ts_scramble: cannot open {}\n", !in ? in_path : out_path);
		return 2;
	}
	dvbcsa_key_t *key = dvbcsa_key_alloc();
	// One above the highest 13-bit PID, so no packet matches until a PAT has named the program.
	unsigned pmt_pid = 0x2000; // learnt from the PAT
	unsigned ecm_cc = 0;
	int parity = -1, ecm_parity = -1;
	unsigned long since_ecm = 0, scrambled = 0;
	size_t next = 0;
	uint8_t pkt[kPacket];
	for (unsigned long index = 0; std::fread(pkt, 1, kPacket, in) == kPacket; index++) {
		if (pkt[0] != 0x47) {
			fmt::print(stderr, "ts_scramble: packet {} is out of sync\n", index);
			return 1;
		}
		// Entries are consumed strictly in order, so one with a lower index than its predecessor
		// waits for that predecessor. If several are due at once, the last one wins.
		while (next < changes.size() && changes[next].index <= index) {
			dvbcsa_key_set(changes[next].cw, key);
			parity = changes[next].parity;
			next++;
		}
		const unsigned pid = pid_of(pkt);
		since_ecm++;
		// Branch order matters: with a program announced, packets on the PAT and PMT PIDs taken
		// here are not scrambled even if listed with --pid.
		if (ca_program && pid == 0 && (pkt[1] & 0x40) && !(pkt[3] & 0x20)) {
			// PAT: find the PMT PID of the announced program.
			const uint8_t *sec = pkt + 5 + pkt[4];
			const size_t len = 3 + psi_get_length(sec);
			// Entries of 4 bytes run from the 8-byte header to the CRC: len 16 gives a single
			// pass, at offset 8.
			for (size_t off = 8; off + 4 <= len - 4; off += 4)
				if (((sec[off] << 8) | sec[off + 1]) ==
				    static_cast<int>(ca_program))
					pmt_pid = ((sec[off + 2] & 0x1Fu) << 8) | sec[off + 3];
		} else if (ca_program && pid == pmt_pid) {
			uint8_t *sec = pkt + 5;
			// Several programs may share a PMT PID, so the program number is compared too.
			// Sections of other programs and packets that start no section are copied unchanged.
			if ((pkt[1] & 0x40) &&
			    ((sec[3] << 8) | sec[4]) == static_cast<int>(ca_program) &&
			    !add_ca_descriptor(pkt, ca_system, ecm_pid)) {
				fmt::print(stderr,
				           "ts_scramble: the PMT of program {} has no room\n",
				           ca_program);
				return 1;
			}
		} else if (ecm_pid && pid == 0x1FFF && parity >= 0 &&
		           (parity != ecm_parity || since_ecm >= 200)) {
			// Sent in the first null packet after a parity change, otherwise once 200 packets have
			// passed since the last ECM.
			make_ecm(pkt, ecm_pid, ecm_cc, parity);
			ecm_parity = parity;
			since_ecm = 0;
		} else if (parity >= 0 && (pkt[3] & 0x10) &&
		           std::find(pids.begin(), pids.end(), pid) != pids.end()) {
			// The header and adaptation field stay clear, so PCRs remain readable. An adaptation
			// length of 7 gives offset 12 and 176 encrypted bytes.
			size_t off = 4;
			if (pkt[3] & 0x20)
				off += 1 + pkt[4];
			if (off < kPacket) {
				dvbcsa_encrypt(key, pkt + off,
				               static_cast<unsigned>(kPacket - off));
				// Sets the scrambling bits to 10 for even or 11 for odd and keeps the rest: 0x1A
				// becomes 0xDA with an odd key. Packets without payload bytes do not get here and
				// stay marked clear.
				pkt[3] = static_cast<uint8_t>((pkt[3] & 0x3F) |
				                              (parity ? 0xC0 : 0x80));
				scrambled++;
			}
		}
		if (std::fwrite(pkt, 1, kPacket, out) != kPacket) {
			fmt::print(stderr, "ts_scramble: cannot write {}\n", out_path);
			return 1;
		}
	}
	dvbcsa_key_free(key);
	std::fclose(in);
	// Buffered output may fail only at this point, so the result decides the exit code.
	if (std::fclose(out) != 0)
		return 1;
	fmt::print(stderr, "ts_scramble: {} packets scrambled\n", scrambled);
	return 0;
}
