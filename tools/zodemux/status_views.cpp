// The services' own renderings of their tables, as a kernel module shows them under
// debugfs: the module's debug views of <zodemux/zo_status.h>.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <zodemux/zo_status.h>

#include "session.h"

namespace zodemux
{

namespace
{

using nlohmann::json;

// The view's text; false when the service has none.
bool view_text(int (*fn)(char *, int), std::string &text)
{
	std::vector<char> buf(1 << 16);
	for (;;) {
		const int n = fn(buf.data(), static_cast<int>(buf.size()));
		if (n < 0)
			return false;
		if (static_cast<size_t>(n) + 1 < buf.size() || buf.size() >= (1u << 24)) {
			text.assign(buf.data(), static_cast<size_t>(n));
			if (!text.empty() && text.back() != '\n')
				text += '\n';
			return true;
		}
		buf.resize(buf.size() * 4); // it may have been cut at the buffer's end
	}
}

std::string render(int (*fn)(char *, int), const char *title)
{
	std::string text;
	if (!view_text(fn, text))
		return std::string(title) + ": (view not available)\n";
	return std::string("== ") + title + " ==\n" + text;
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		if (!line.empty())
			out.push_back(line);
	return out;
}

std::vector<std::string> words_of(const std::string &line)
{
	std::vector<std::string> out;
	std::istringstream in(line);
	for (std::string w; in >> w;)
		out.push_back(w);
	return out;
}

// A decimal or 0x number of a view; false when the word is not one.
bool number(const std::string &w, int64_t &v)
{
	if (w.empty())
		return false;
	char *end = nullptr;
	errno = 0;
	const bool hex = w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X');
	v = std::strtoll(w.c_str(), &end, hex ? 16 : 10);
	return errno == 0 && end == w.c_str() + w.size();
}

// Lines of a view that do not have the expected form are kept as they are, so that a
// change in a view shows in the JSON instead of vanishing from it.
void keep_unparsed(json &view, const std::string &line)
{
	view["unparsed"].push_back(line);
}

// "id dmx pid type depth timeout started deliveries timeouts" rows and the pump line.
json filter_json(const std::string &text)
{
	json view = { { "slots", json::array() }, { "pump", nullptr } };
	const std::vector<std::string> lines = lines_of(text);
	for (size_t i = 1; i < lines.size(); i++) {
		const std::vector<std::string> w = words_of(lines[i]);
		if (!w.empty() && w[0] == "pump:") {
			json pump = json::object();
			bool ok = w.size() % 2 == 1;
			for (size_t k = 1; ok && k + 1 < w.size(); k += 2) {
				int64_t v = 0;
				std::string key = w[k];
				std::replace(key.begin(), key.end(), '-', '_');
				ok = number(w[k + 1], v);
				pump[key] = v;
			}
			if (ok)
				view["pump"] = pump;
			else
				keep_unparsed(view, lines[i]);
			continue;
		}
		int64_t v[9] = {};
		bool ok = w.size() == 9;
		for (size_t k = 0; ok && k < 9; k++)
			ok = k == 3 || number(w[k], v[k]);
		if (!ok) {
			keep_unparsed(view, lines[i]);
			continue;
		}
		view["slots"].push_back({ { "id", v[0] },
		                          { "demux", v[1] },
		                          { "pid", v[2] },
		                          { "type", w[3] },
		                          { "depth", v[4] },
		                          { "timeout_ms", v[5] },
		                          { "started", v[6] != 0 },
		                          { "deliveries", v[7] },
		                          { "timeouts", v[8] } });
	}
	return view;
}

// Per demux "dmx recording hRecChn thread groups pidrefs curgroup", then its groups
// ("group G value V pids N fill F: PID...") and its PID references ("pid P refs R
// filter F hChannel H").
json record_json(const std::string &text)
{
	json view = { { "demuxes", json::array() } };
	const std::vector<std::string> lines = lines_of(text);
	json *dmx = nullptr;
	for (size_t i = 1; i < lines.size(); i++) {
		const std::vector<std::string> w = words_of(lines[i]);
		int64_t v[8] = {};
		if (w.size() == 7 && lines[i][0] != ' ' && number(w[0], v[0]) &&
		    number(w[2], v[2]) && number(w[4], v[4]) && number(w[5], v[5]) &&
		    number(w[6], v[6])) {
			view["demuxes"].push_back({ { "demux", v[0] },
			                            { "recording", w[1] == "yes" },
			                            { "record_channel", v[2] },
			                            { "thread_running", w[3] == "running" },
			                            { "group_count", v[4] },
			                            { "pid_ref_count", v[5] },
			                            { "current_group", v[6] },
			                            { "groups", json::array() },
			                            { "pid_refs", json::array() } });
			dmx = &view["demuxes"].back();
			continue;
		}
		if (dmx && w.size() >= 8 && w[0] == "group" && w[2] == "value" && w[4] == "pids" &&
		    w[6] == "fill" && !w[7].empty() && w[7].back() == ':') {
			const std::string fill = w[7].substr(0, w[7].size() - 1);
			bool ok = number(w[1], v[0]) && number(w[3], v[1]) && number(w[5], v[2]) &&
			          number(fill, v[3]);
			json pids = json::array();
			for (size_t k = 8; ok && k < w.size(); k++) {
				int64_t pid = 0;
				ok = number(w[k], pid);
				pids.push_back(pid);
			}
			if (ok) {
				(*dmx)["groups"].push_back({ { "group", v[0] },
				                             { "value", v[1] },
				                             { "pid_count", v[2] },
				                             { "fill", v[3] },
				                             { "pids", pids } });
				continue;
			}
		}
		if (dmx && w.size() == 8 && w[0] == "pid" && w[2] == "refs" && w[4] == "filter" &&
		    w[6] == "hChannel" && number(w[1], v[0]) && number(w[3], v[1]) &&
		    number(w[5], v[2]) && number(w[7], v[3])) {
			(*dmx)["pid_refs"].push_back({ { "pid", v[0] },
			                               { "refs", v[1] },
			                               { "filter", v[2] },
			                               { "channel", v[3] } });
			continue;
		}
		keep_unparsed(view, lines[i]);
	}
	return view;
}

// "slot type hkey cw pids" rows; cw is none, even, odd or even+odd (never the word
// itself), pids "-" or a list.
json key_json(const std::string &text)
{
	json view = { { "slots", json::array() } };
	const std::vector<std::string> lines = lines_of(text);
	for (size_t i = 1; i < lines.size(); i++) {
		const std::vector<std::string> w = words_of(lines[i]);
		int64_t v[3] = {};
		bool ok = w.size() >= 5 && number(w[0], v[0]) && number(w[1], v[1]) &&
		          number(w[2], v[2]) &&
		          (w[3] == "none" || w[3] == "even" || w[3] == "odd" || w[3] == "even+odd");
		json pids = json::array();
		if (ok && !(w.size() == 5 && w[4] == "-")) {
			for (size_t k = 4; ok && k < w.size(); k++) {
				int64_t pid = 0;
				ok = number(w[k], pid);
				pids.push_back(pid);
			}
		}
		if (!ok) {
			keep_unparsed(view, lines[i]);
			continue;
		}
		view["slots"].push_back({ { "slot", v[0] },
		                          { "type", v[1] },
		                          { "key_handle", v[2] },
		                          { "control_words", w[3] },
		                          { "pids", pids } });
	}
	return view;
}

json view_json(int (*fn)(char *, int), json (*parse)(const std::string &))
{
	std::string text;
	if (!view_text(fn, text))
		return nullptr;
	return parse(text);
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

nlohmann::json module_status_json()
{
	return { { "filter_slots", view_json(FltShowStatus, filter_json) },
		 { "record_groups", view_json(RecShowStatus, record_json) },
		 { "key_slots", view_json(DescrShowStatus, key_json) } };
}

} // namespace zodemux
