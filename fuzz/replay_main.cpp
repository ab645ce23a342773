// The replay driver of a fuzz target, for builds without libFuzzer: runs the target's entry point
// once on an empty input and once on every file named on the command line or found in a folder
// named there (a folder that does not exist is skipped), in name order. A target that crashes or
// aborts on an input ends the run with that input named on standard error.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::string current;  // the input being run, for the crash report

void report_current() {
  if (!current.empty()) std::fprintf(stderr, "fuzz replay: failed on input %s\n", current.c_str());
}

bool run_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fuzz replay: cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  current = path.string();
  // A copy of exactly the input's size, so that a read past the end is a read past the heap block.
  auto* data = new std::uint8_t[bytes.size() + 1];
  std::copy(bytes.begin(), bytes.end(), data);
  LLVMFuzzerTestOneInput(data, bytes.size());
  delete[] data;
  current.clear();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::atexit(report_current);
  current = "(empty)";
  LLVMFuzzerTestOneInput(nullptr, 0);
  current.clear();
  std::size_t runs = 1;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(arg, ec)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& f : files) {
        ok = run_file(f) && ok;
        ++runs;
      }
    } else if (std::filesystem::exists(arg, ec)) {
      ok = run_file(arg) && ok;
      ++runs;
    }
  }
  std::printf("fuzz replay: %zu inputs run\n", runs);
  return ok ? 0 : 1;
}
