// The services' own renderings of their tables, as a kernel module shows them under
// debugfs. Only this file sees the services' internal headers.
#include <string>
#include <vector>

#if ZO_HAVE_FLT_SHOW
#include "zo_filter.h"
#endif
#if ZO_HAVE_REC_SHOW
#include "zo_record.h"
#endif
#if ZO_HAVE_DESCR_SHOW
#include "zo_descramber.h"
#endif

#include "session.h"

namespace zodemux
{

namespace
{

[[maybe_unused]] std::string render(int (*fn)(char *, int), const char *title)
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
#if ZO_HAVE_FLT_SHOW
	out += render(FltShowStatus, "filter slots");
#else
	out += "== filter slots ==\n(this build of the module has no filter view)\n";
#endif
#if ZO_HAVE_REC_SHOW
	out += render(RecShowStatus, "record groups");
#else
	out += "== record groups ==\n(this build of the module has no record view)\n";
#endif
#if ZO_HAVE_DESCR_SHOW
	out += render(DescrShowStatus, "key slots");
#else
	out += "== key slots ==\n(this build of the module has no key slot view)\n";
#endif
	return out;
}

} // namespace zodemux
