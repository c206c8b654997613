// Driver for the fuzz targets without libFuzzer: runs LLVMFuzzerTestOneInput over
// every file named on the command line (a directory names every file in it, in name
// order, as a corpus does for libFuzzer), then over N inputs from a deterministic
// generator. A run is reproducible from its seed: -index I reruns one generated input
// and -write FILE saves it.
//
//   fuzz_<target> [-n N] [-seed S] [-index I] [-write FILE] [-v] [FILE...]
//
// Generated inputs are random bytes, or, when files are given, slices of those files
// behind 16 random set-up bytes, with a few bytes changed, inserted or removed (the
// targets read their first 16 bytes as set-up). The sizes reach a few dozen packets.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace
{

using Bytes = std::vector<uint8_t>;

constexpr size_t kSetup = 16;
constexpr size_t kMaxRandom = 188 * 48;
constexpr size_t kMaxSlice = 188 * 96;

// The input running now, named when the run dies: "-1" for a file, else its index.
volatile long long g_current = -2;
uint64_t g_seed = 1;

void say_current()
{
	char msg[96];
	const int len = std::snprintf(
	        msg, sizeof(msg), "\nzofuzz: died on input %lld of seed %llu\n",
	        static_cast<long long>(g_current), static_cast<unsigned long long>(g_seed));
	if (len > 0)
		(void)!write(2, msg, static_cast<size_t>(len));
}

void on_signal(int sig)
{
	say_current();
	std::signal(sig, SIG_DFL);
	std::raise(sig);
}

bool read_file(const std::string &path, Bytes &out)
{
	std::ifstream f(path, std::ios::binary);
	if (!f)
		return false;
	out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
	return true;
}

// Input number i of the run with this seed.
Bytes generate(uint64_t seed, uint64_t i, const std::vector<Bytes> &seeds)
{
	std::mt19937_64 rng(seed * 0x9E3779B97F4A7C15ull + i);
	auto below = [&](size_t n) { return n ? static_cast<size_t>(rng() % n) : 0; };
	Bytes in;
	if (seeds.empty() || below(4) == 0) {
		// Sizes spread over empty, tiny and a few dozen packets.
		const size_t len = below(3) == 0 ? below(64) : below(kMaxRandom);
		in.resize(len);
		for (uint8_t &b : in)
			b = static_cast<uint8_t>(rng());
		return in;
	}
	const Bytes &src = seeds[below(seeds.size())];
	in.resize(kSetup);
	for (uint8_t &b : in)
		b = static_cast<uint8_t>(rng());
	if (!src.empty()) {
		// A slice of the file, mostly on a packet boundary.
		size_t start = below(src.size());
		if (below(4) != 0)
			start -= start % 188;
		const size_t len = std::min(src.size() - start, 1 + below(kMaxSlice));
		in.insert(in.end(), src.begin() + static_cast<long>(start),
		          src.begin() + static_cast<long>(start + len));
	}
	// A few mutations past the set-up bytes.
	const size_t edits = below(8);
	for (size_t e = 0; e < edits && in.size() > kSetup; e++) {
		const size_t at = kSetup + below(in.size() - kSetup);
		switch (below(4)) {
		case 0:
			in[at] = static_cast<uint8_t>(rng());
			break;
		case 1:
			in[at] ^= static_cast<uint8_t>(1u << below(8));
			break;
		case 2:
			in.insert(in.begin() + static_cast<long>(at), 1 + below(8),
			          static_cast<uint8_t>(rng()));
			break;
		default:
			in.erase(in.begin() + static_cast<long>(at),
			         in.begin() + static_cast<long>(
			                              std::min(in.size(), at + 1 + below(200))));
			break;
		}
	}
	return in;
}

void usage(const char *prog)
{
	std::fprintf(stderr, "usage: %s [-n N] [-seed S] [-index I] [-write FILE] [-v] [FILE...]\n",
	             prog);
	std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
	if (LLVMFuzzerInitialize)
		LLVMFuzzerInitialize(&argc, &argv);
	uint64_t n = 300, seed = 1;
	long long index = -1;
	bool verbose = false;
	std::string write_path;
	std::vector<std::string> files;
	for (int a = 1; a < argc; a++) {
		const std::string arg = argv[a];
		auto value = [&]() -> const char * {
			if (a + 1 >= argc)
				usage(argv[0]);
			return argv[++a];
		};
		if (arg == "-n")
			n = std::strtoull(value(), nullptr, 0);
		else if (arg == "-seed")
			seed = std::strtoull(value(), nullptr, 0);
		else if (arg == "-index")
			index = std::strtoll(value(), nullptr, 0);
		else if (arg == "-write")
			write_path = value();
		else if (arg == "-v")
			verbose = true;
		else if (!arg.empty() && arg[0] == '-')
			usage(argv[0]);
		else if (std::filesystem::is_directory(arg)) {
			std::vector<std::string> in_dir;
			for (const auto &e : std::filesystem::directory_iterator(arg))
				if (e.is_regular_file())
					in_dir.push_back(e.path().string());
			std::sort(in_dir.begin(), in_dir.end());
			files.insert(files.end(), in_dir.begin(), in_dir.end());
		} else
			files.push_back(arg);
	}

	g_seed = seed;
	std::signal(SIGABRT, on_signal);
	std::signal(SIGSEGV, on_signal);
	std::signal(SIGBUS, on_signal);
	if (__sanitizer_set_death_callback)
		__sanitizer_set_death_callback(say_current);

	std::vector<Bytes> seeds;
	for (const std::string &path : files) {
		Bytes b;
		if (!read_file(path, b)) {
			std::fprintf(stderr, "%s: cannot read %s\n", argv[0], path.c_str());
			return 2;
		}
		seeds.push_back(std::move(b));
	}

	if (index >= 0) {
		const Bytes in = generate(seed, static_cast<uint64_t>(index), seeds);
		if (!write_path.empty()) {
			std::ofstream f(write_path, std::ios::binary);
			f.write(reinterpret_cast<const char *>(in.data()),
			        static_cast<std::streamsize>(in.size()));
			std::printf("wrote input %lld (%zu bytes) to %s\n", index, in.size(),
			            write_path.c_str());
			return f ? 0 : 1;
		}
		std::printf("input %lld of seed %llu: %zu bytes\n", index,
		            static_cast<unsigned long long>(seed), in.size());
		std::fflush(stdout);
		g_current = index;
		LLVMFuzzerTestOneInput(in.data(), in.size());
		return 0;
	}

	for (size_t f = 0; f < files.size(); f++) {
		std::printf("file %s: %zu bytes\n", files[f].c_str(), seeds[f].size());
		std::fflush(stdout);
		g_current = -1;
		LLVMFuzzerTestOneInput(seeds[f].data(), seeds[f].size());
	}
	size_t bytes = 0;
	for (uint64_t i = 0; i < n; i++) {
		const Bytes in = generate(seed, i, seeds);
		if (verbose) {
			std::printf("input %llu: %zu bytes\n", static_cast<unsigned long long>(i),
			            in.size());
			std::fflush(stdout);
		}
		g_current = static_cast<long long>(i);
		bytes += in.size();
		LLVMFuzzerTestOneInput(in.data(), in.size());
	}
	std::printf("%zu files and %llu generated inputs (%zu bytes, seed %llu) passed\n",
	            files.size(), static_cast<unsigned long long>(n), bytes,
	            static_cast<unsigned long long>(seed));
	return 0;
}
