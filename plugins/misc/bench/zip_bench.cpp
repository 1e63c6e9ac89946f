// Packs and unpacks a generated tree (a few thousand files, text and incompressible data,
// about 200 MB) with the misc plugin's archive commands and, in the same run, with Info-ZIP's
// zip and unzip, and unpacks it with bsdtar, p7zip's 7z and 7-Zip's 7zz where they are
// installed (scripts/install-deps installs them). Prints each time and our ratio to each tool,
// and for extraction to the fastest of them.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "plugins/misc/src/zip_commands.h"

namespace fs = std::filesystem;
using quarvel::misc::extract_zip;
using quarvel::misc::zip_directory;

namespace {

// The input shared by the cases. Archives and unpacked copies go under root beside src, so they
// never become part of what is packed.
struct Tree {
  fs::path root;
  fs::path src;
  std::uint64_t bytes = 0;
  std::size_t files = 0;
};

// Built once, on the first call. main makes that call before the benchmarks run, so the building
// is not part of a measured case.
Tree& tree() {
  static Tree t = [] {
    Tree t;
    std::string pattern = (fs::temp_directory_path() / "quarvel-zip-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (!::mkdtemp(pattern.data())) std::abort();
    t.root = pattern;
    t.src = t.root / "src";
    // A fixed seed gives the same tree on each run. Sizes and contents draw from this one
    // generator, so an added or reordered draw changes everything generated after it.
    std::mt19937_64 rng(42);
    static const char* words[] = {"archive", "entry",   "folder",  "the",    "of",      "compress",
                                  "window",  "quarvel", "deflate", "header", "central", "directory",
                                  "record",  "and",     "file",    "time",   "value",   "stream",
                                  "buffer",  "index",   "name",    "path",   "data",    "block"};
    // Adds whole words until the size is reached, then cuts to it exactly. The longest word has 9
    // letters, so the 16 spare bytes hold the overshoot without a new allocation.
    auto text = [&](std::size_t size) {
      std::string s;
      s.reserve(size + 16);
      while (s.size() < size) {
        s += words[rng() % std::size(words)];
        s += (rng() % 12 == 0) ? '\n' : ' ';
      }
      s.resize(size);
      return s;
    };
    // Fills whole groups of 8 bytes; a rest of up to 7 bytes stays zero. A size of 1030 gets 1024
    // random bytes and 6 zeros.
    auto noise = [&](std::size_t size) {
      std::string s(size, '\0');
      for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(&s[i], &v, 8);
      }
      return s;
    };
    auto put = [&](const fs::path& p, const std::string& content) {
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << content;
      t.bytes += content.size();
      ++t.files;
    };
    for (int i = 0; i < 3000; ++i) {
      // 40 and 7 share no factor, so the pairs run through 280 folders before they repeat. File 41
      // goes to d1/s6.
      const fs::path dir = t.src / ("d" + std::to_string(i % 40)) / ("s" + std::to_string(i % 7));
      // Between 1024 and 123903 bytes.
      const std::size_t size = 1024 + rng() % (120 * 1024);
      // Three files in five are text: 1800 of the 3000.
      if (i % 5 < 3)
        put(dir / ("t" + std::to_string(i) + ".txt"), text(size));
      else
        put(dir / ("r" + std::to_string(i) + ".bin"), noise(size));
    }
    // Four files of 5 MiB each, the even ones text and the odd ones noise.
    for (int i = 0; i < 4; ++i)
      put(t.src / "large" / ("big" + std::to_string(i)), i % 2 ? noise(5u << 20) : text(5u << 20));
    std::printf("tree: %zu files, %.1f MB\n", t.files, static_cast<double>(t.bytes) / 1e6);
    return t;
  }();
  return t;
}

// Written by timed and read by main after the run. A case that did not run has no key, and the
// summary skips it.
std::map<std::string, double> seconds;  // mean wall time per case

// Single quotes make the shell take spaces and other special characters literally; the path itself
// must not contain a single quote.
std::string q(const fs::path& p) {
  return "'" + p.string() + "'";
}

// A failing command ends the whole run, so that a tool that broke off early is not recorded as a
// fast one.
void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::abort();
  }
}

// Calls work once per iteration, with reset run before it while the library's clock is paused. Its
// own clock adds up the same span, since main needs the mean by name for the ratios.
template <class Work>
void timed(benchmark::State& state, const std::string& name, Work&& work,
           const std::string& reset) {
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sh(reset);
    // Writes out what earlier steps left in the page cache, so that this disk traffic does not
    // fall into the timed work.
    sh("sync");
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    work();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  seconds[name] = total / static_cast<double>(state.iterations());
  // Counts the unpacked size in both directions, so the rates of packing and unpacking can be
  // compared.
  state.SetBytesProcessed(static_cast<std::int64_t>(tree().bytes) * state.iterations());
}

// The reset removes the archive before an iteration and not after it, so the last one stays for
// the extraction cases.
void BM_zip_ours(benchmark::State& state) {
  const Tree& t = tree();
  timed(
      state, "zip ours",
      [&] {
        if (!zip_directory(t.src.string(), (t.root / "ours.zip").string())) std::abort();
      },
      "rm -f " + q(t.root / "ours.zip"));
}

// Changing into src first makes the stored names relative to it.
void BM_zip_infozip(benchmark::State& state) {
  const Tree& t = tree();
  timed(
      state, "zip info-zip",
      [&] { sh("cd " + q(t.src) + " && zip -6 -r -q " + q(t.root / "theirs.zip") + " ."); },
      "rm -f " + q(t.root / "theirs.zip"));
}

void BM_unzip_ours(benchmark::State& state) {
  const Tree& t = tree();
  timed(
      state, "unzip ours",
      [&] {
        if (!extract_zip((t.root / "ours.zip").string(), (t.root / "out-ours").string()))
          std::abort();
      },
      "rm -rf " + q(t.root / "out-ours"));
}

// With -o unzip overwrites without asking, so it cannot stop at a prompt.
void BM_unzip_infozip(benchmark::State& state) {
  const Tree& t = tree();
  timed(
      state, "unzip info-zip",
      [&] { sh("unzip -q -o " + q(t.root / "ours.zip") + " -d " + q(t.root / "out-theirs")); },
      "rm -rf " + q(t.root / "out-theirs"));
}

// The shell's command -v exits with 0 if it finds the name; the path it prints is thrown away.
bool installed(const char* tool) {
  return std::system(("command -v " + std::string(tool) + " >/dev/null").c_str()) == 0;
}

// bsdtar changes into the -C folder and does not create it, so the reset has to make it.
void BM_unzip_bsdtar(benchmark::State& state) {
  const Tree& t = tree();
  const fs::path out = t.root / "out-bsdtar";
  timed(
      state, "unzip bsdtar",
      [&] { sh("bsdtar -x -f " + q(t.root / "ours.zip") + " -C " + q(out)); },
      "rm -rf " + q(out) + " && mkdir " + q(out));
}

// The -o switch takes its folder without a space between them.
void BM_unzip_7z(benchmark::State& state) {
  const Tree& t = tree();
  const fs::path out = t.root / "out-7z";
  timed(
      state, "unzip 7z",
      [&] { sh("7z x -y -bd " + q(t.root / "ours.zip") + " -o" + q(out) + " >/dev/null"); },
      "rm -rf " + q(out));
}

void BM_unzip_7zz(benchmark::State& state) {
  const Tree& t = tree();
  const fs::path out = t.root / "out-7zz";
  timed(
      state, "unzip 7zz",
      [&] { sh("7zz x -y -bso0 -bsp0 " + q(t.root / "ours.zip") + " -o" + q(out)); },
      "rm -rf " + q(out));
}

}  // namespace

// Zipping first: both extraction cases read the archive that ours produced.
BENCHMARK(BM_zip_ours)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
// Real time is used because work done in a child process does not show in this process's own CPU
// time.
BENCHMARK(BM_zip_infozip)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_unzip_ours)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  tree();
  // Registered at run time, after the static cases, and benchmarks run in the order of
  // registration, so the archive is there by then.
  benchmark::RegisterBenchmark("BM_unzip_infozip", BM_unzip_infozip)
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  const std::pair<const char*, void (*)(benchmark::State&)> others[] = {
      {"bsdtar", BM_unzip_bsdtar}, {"7z", BM_unzip_7z}, {"7zz", BM_unzip_7zz}};
  for (const auto& [tool, bench] : others) {
    if (!installed(tool)) {
      std::printf("%s is not installed: skipped\n", tool);
      continue;
    }
    benchmark::RegisterBenchmark(("BM_unzip_" + std::string(tool)).c_str(), bench)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Above 1 means that ours took longer. The keys are checked first because indexing the map with
  // a missing one would insert a zero.
  auto ratio = [](const char* ours, const std::string& theirs) {
    if (!seconds.count(ours) || !seconds.count(theirs)) return;
    std::printf("%-12s %.3f s, %-16s %.3f s, ratio %.2f\n", ours, seconds[ours], theirs.c_str(),
                seconds[theirs], seconds[ours] / seconds[theirs]);
  };
  ratio("zip ours", "zip info-zip");
  std::string fastest;
  // These names must match the ones passed to timed, or the tool silently drops out of the
  // comparison.
  for (const char* tool : {"unzip info-zip", "unzip bsdtar", "unzip 7z", "unzip 7zz"}) {
    ratio("unzip ours", tool);
    if (seconds.count(tool) && (fastest.empty() || seconds[tool] < seconds[fastest]))
      fastest = tool;
  }
  if (!fastest.empty() && seconds.count("unzip ours"))
    std::printf("unzip: ours / fastest other (%s) = %.2f\n", fastest.c_str(),
                seconds["unzip ours"] / seconds[fastest]);
  std::error_code ec;
  fs::remove_all(tree().root, ec);
  return 0;
}
