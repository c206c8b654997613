#include "input.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "packets.h"

namespace zodemux
{

double now_seconds()
{
	timespec ts{};
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

in_addr resolve_ipv4(const std::string &spec, const std::string &host)
{
	in_addr addr{};
	if (inet_pton(AF_INET, host.c_str(), &addr) == 1)
		return addr;
	addrinfo hints{};
	hints.ai_family = AF_INET;
	hints.ai_socktype = SOCK_DGRAM;
	addrinfo *res = nullptr;
	const int st = getaddrinfo(host.c_str(), nullptr, &hints, &res);
	if (st != 0 || !res) {
		const bool local =
		        host == "localhost" ||
		        (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0);
		if (local) {
			addr.s_addr = htonl(INADDR_LOOPBACK);
			return addr;
		}
		usage_error(fmt::format("{}: cannot resolve '{}': {}", spec, host,
		                        st != 0 ? gai_strerror(st) : "no IPv4 address"));
	}
	addr = reinterpret_cast<const sockaddr_in *>(res->ai_addr)->sin_addr;
	freeaddrinfo(res);
	return addr;
}

namespace
{

size_t g_packet_size = 0;

class FdInput : public Input
{
      public:
	FdInput(int fd, const std::string &name, bool seekable) : fd_(fd), seekable_(seekable)
	{
		name_ = name;
		struct stat st {
		};
		if (seekable && fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
			size_ = static_cast<uint64_t>(st.st_size);
		else
			seekable_ = false;
	}
	~FdInput() override
	{
		if (fd_ >= 0)
			close(fd_);
	}
	size_t read(uint8_t *buf, size_t max, int) override
	{
		for (;;) {
			ssize_t n = ::read(fd_, buf, max);
			if (n > 0)
				return static_cast<size_t>(n);
			if (n == 0) {
				eof_ = true;
				return 0;
			}
			if (errno == EINTR)
				return 0; // Ctrl-C: the caller looks at its stop flag
			stream_error(
			        fmt::format("cannot read {}: {}", name_, std::strerror(errno)));
		}
	}
	bool rewind() override
	{
		if (!seekable_ || lseek(fd_, 0, SEEK_SET) != 0)
			return false;
		eof_ = false;
		return true;
	}

      private:
	int fd_;
	bool seekable_;
};

// UDP datagrams carrying TS packets, with or without an RTP header. A multicast
// address is joined; any other address is bound as given.
class UdpInput : public Input
{
      public:
	UdpInput(const std::string &spec, bool rtp) : rtp_(rtp)
	{
		name_ = spec;
		live_ = true;
		const std::string rest = spec.substr(spec.find("://") + 3);
		const size_t colon = rest.rfind(':');
		if (colon == std::string::npos)
			usage_error(fmt::format("{}: expected ADDR:PORT", spec));
		std::string host = rest.substr(0, colon);
		if (!host.empty() && host[0] == '@')
			host.erase(0, 1);
		const uint32_t port = parse_number(rest.substr(colon + 1), "port", 65535);
		in_addr addr{};
		if (host.empty())
			addr.s_addr = htonl(INADDR_ANY);
		else
			addr = resolve_ipv4(spec, host);
		fd_ = socket(AF_INET, SOCK_DGRAM, 0);
		if (fd_ < 0)
			stream_error(fmt::format("{}: socket: {}", spec, std::strerror(errno)));
		int one = 1;
		setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		int rcvbuf = 4 << 20;
		setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
		const bool multicast = (ntohl(addr.s_addr) >> 28) == 0xE;
		sockaddr_in sa{};
		sa.sin_family = AF_INET;
		sa.sin_port = htons(static_cast<uint16_t>(port));
		sa.sin_addr = addr;
		if (bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0)
			usage_error(fmt::format("{}: cannot bind: {}", spec, std::strerror(errno)));
		if (multicast) {
			ip_mreq mreq{};
			mreq.imr_multiaddr = addr;
			mreq.imr_interface.s_addr = htonl(INADDR_ANY);
			if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) !=
			    0)
				stream_error(fmt::format("{}: cannot join the group: {}", spec,
				                         std::strerror(errno)));
		}
		socklen_t len = sizeof(sa);
		if (getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) == 0)
			bound_port = ntohs(sa.sin_port);
	}
	~UdpInput() override
	{
		if (fd_ >= 0)
			close(fd_);
	}
	size_t read(uint8_t *buf, size_t max, int timeout_ms) override
	{
		pollfd pfd{ fd_, POLLIN, 0 };
		if (poll(&pfd, 1, timeout_ms) <= 0)
			return 0;
		size_t total = 0;
		if (pending_len_) {
			if (pending_len_ > max)
				return 0;
			std::memcpy(buf, pending_, pending_len_);
			total = pending_len_;
			pending_len_ = 0;
		}
		// Take every datagram waiting, up to the room given; one that does not fit
		// waits for the next read.
		for (;;) {
			ssize_t n = recv(fd_, dgram_, sizeof(dgram_), MSG_DONTWAIT);
			if (n <= 0)
				break;
			datagrams++;
			size_t off = 0;
			const size_t len = static_cast<size_t>(n);
			if (rtp_ && dgram_[0] == kTsSync) {
				// Plain UDP: a TS packet where the RTP header should be.
				if (!plain_noted_)
					fmt::print(stderr,
					           "zodemux: {}: the datagrams have no RTP header; "
					           "reading them as plain UDP (udp://{})\n",
					           name_, name_.substr(6));
				plain_noted_ = true;
			} else if (rtp_ || (dgram_[0] != kTsSync && (dgram_[0] >> 6) == 2)) {
				off = rtp_payload(len);
			}
			if (off >= len)
				continue;
			if (len - off > max - total) {
				std::memcpy(pending_, dgram_ + off, len - off);
				pending_len_ = len - off;
				break;
			}
			std::memcpy(buf + total, dgram_ + off, len - off);
			total += len - off;
		}
		return total;
	}

      private:
	// Offset of the payload after the RTP header, or len when the datagram is unusable.
	size_t rtp_payload(size_t len)
	{
		if (len < 12 || (dgram_[0] >> 6) != 2)
			return len;
		const uint16_t seq = static_cast<uint16_t>((dgram_[2] << 8) | dgram_[3]);
		if (have_seq_ && seq != static_cast<uint16_t>(last_seq_ + 1))
			rtp_gaps += static_cast<uint16_t>(seq - last_seq_ - 1);
		have_seq_ = true;
		last_seq_ = seq;
		size_t off = 12 + 4u * (dgram_[0] & 0x0F);
		if ((dgram_[0] & 0x10) && off + 4 <= len)
			off += 4 + 4u * ((dgram_[off + 2] << 8) | dgram_[off + 3]);
		size_t end = len;
		if ((dgram_[0] & 0x20) && len > 0) {
			const size_t pad = dgram_[len - 1];
			end = pad <= len ? len - pad : 0;
		}
		return off <= end ? off : len;
	}
	int fd_ = -1;
	bool rtp_;
	bool plain_noted_ = false;
	bool have_seq_ = false;
	uint16_t last_seq_ = 0;
	uint8_t dgram_[65536];
	uint8_t pending_[65536];
	size_t pending_len_ = 0;
};

} // namespace

void Input::force_packet_size(size_t size)
{
	g_packet_size = size;
}

static std::unique_ptr<Input> open_raw(const std::string &spec)
{
	if (spec.rfind("udp://", 0) == 0)
		return std::make_unique<UdpInput>(spec, false);
	if (spec.rfind("rtp://", 0) == 0)
		return std::make_unique<UdpInput>(spec, true);
	if (spec == "-")
		return std::make_unique<FdInput>(dup(0), "standard input", false);
	const int fd = ::open(spec.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		usage_error(fmt::format("cannot open {}: {}", spec, std::strerror(errno)));
	struct stat st {
	};
	if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
		close(fd);
		usage_error(fmt::format("{} is a directory", spec));
	}
	return std::make_unique<FdInput>(fd, spec, true);
}

std::unique_ptr<Input> Input::open(const std::string &spec)
{
	return packet_input(open_raw(spec), g_packet_size);
}

Progress::Progress(bool enabled, uint64_t total)
    : on_(enabled && total > 0 && isatty(2)), total_(total), start_(now_seconds())
{
}

Progress::~Progress()
{
	finish();
}

void Progress::update(uint64_t bytes)
{
	if (!on_)
		return;
	const double t = now_seconds();
	if (t - last_ < 0.1 && bytes < total_)
		return;
	last_ = t;
	const double el = t - start_;
	const double rate = el > 0 ? static_cast<double>(bytes) / el : 0;
	const double frac = total_ ? static_cast<double>(bytes) / static_cast<double>(total_) : 0;
	const int width = 30;
	const int fill = static_cast<int>(frac * width);
	const double eta =
	        rate > 0 ? static_cast<double>(total_ - std::min(bytes, total_)) / rate : 0;
	fmt::print(stderr, "\r[{:<{}}] {:3.0f}% {:.1f} MB {:.1f} MB/s ETA {:.0f}s ",
	           std::string(static_cast<size_t>(fill), '#'), width, frac * 100, bytes / 1e6,
	           rate / 1e6, eta);
	drawn_ = true;
}

void Progress::finish()
{
	if (drawn_)
		fmt::print(stderr, "\r\033[K");
	drawn_ = false;
}

} // namespace zodemux
