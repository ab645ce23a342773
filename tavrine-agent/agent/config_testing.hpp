// Test helpers of the configuration tests: fixture files, temp folders.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tavrine_agent::agent::config::testing {

inline std::filesystem::path fixture_dir() {
  return std::filesystem::path(TAVRINE_TEST_DATA_DIR) / "agent" / "testdata" / "config";
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
}

// The *.toml files of a fixture sub-folder, sorted.
inline std::vector<std::filesystem::path> fixtures(const std::string& sub) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(fixture_dir() / sub)) {
    if (e.path().extension() == ".toml") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline bool updating_fixtures() {
  const char* v = getenv("TAVRINE_UPDATE_FIXTURES");
  return v != nullptr && std::string(v) == "1";
}

// A fresh folder under the system temp folder, removed with everything in it when dropped.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrine-config-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tavrine_agent::agent::config::testing
