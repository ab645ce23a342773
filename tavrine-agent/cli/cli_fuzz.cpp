// Any argument vector (the input's words, split at NUL bytes) parses to a command, or ends with
// help (status 0) or a usage error (status 2) and a text to print. A parse that the records
// cannot take is a fatal error of the program, so the fuzzer finds it as a crash.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavrine-agent/cli/commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string word;
  for (std::size_t i = 0; i < size && args.size() < 64; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(word));
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (!word.empty()) args.push_back(std::move(word));
  auto cli = tavrine_agent::cli::parse_cli_args(args);
  if (!cli && ((cli.error().status != 0 && cli.error().status != 2) || cli.error().text.empty())) {
    std::abort();
  }
  return 0;
}
