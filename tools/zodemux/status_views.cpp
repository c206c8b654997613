// The services' own renderings of their tables, as a kernel module shows them under
// debugfs: the module's debug views of <zodemux/zo_status.h>.
#include <string>
#include <vector>

#include <zodemux/zo_status.h>

#include "session.h"

namespace zodemux
{

namespace
{

std::string render(int (*fn)(char *, int), const char *title)
{
	std::vector<char> buf(1 << 16);
	for (;;) {
		const int n = fn(buf.data(), static_cast<int>(buf.size()));
		if (n < 0)
			return std::string(title) + ": (view not available)\n";
		if (static_cast<size_t>(n) + 1 < buf.size() || buf.size() >= (1u << 24)) {
			std::string out = std::string("== ") + title + " ==\n" +
			                  std::string(buf.data(), static_cast<size_t>(n));
			if (!out.empty() && out.back() != '\n')
				out += '\n';
			return out;
		}
		buf.resize(buf.size() * 4); // it may have been cut at the buffer's end
	}
}

} // namespace

std::string module_status()
{
	std::string out;
	out += render(FltShowStatus, "filter slots");
	out += render(RecShowStatus, "record groups");
	out += render(DescrShowStatus, "key slots");
	return out;
}

} // namespace zodemux
