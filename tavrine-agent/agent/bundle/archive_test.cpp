/*
 * Writes real bundles into a temporary directory and inspects them both through libzip and with
 * the unzip and zipinfo tools, so the result is not judged by the writing library alone. The
 * fixture plants one secret in several kinds of input and checks that it is gone from the output.
 * Further tests rewrite the manifest comment and compare the other entries byte for byte, then
 * feed broken or foreign files to the manifest reader and the rewriter.
 */
#include "tavrine-agent/agent/bundle/archive.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "tavrine-agent/agent/bundle/bundle_testing.hpp"
#include "tavrine-agent/agent/config_testing.hpp"

namespace tavrine_agent::agent::bundle {
namespace {

namespace fs = std::filesystem;
using config::testing::read_file;
using config::testing::TempDir;
using config::testing::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using bundle_testing::run;

struct Entry {
  std::string name;
  std::uint32_t crc;
  std::string raw;  // the compressed bytes
};

// Lists entries in archive order, which the order checks depend on. An archive that cannot be
// opened gives an empty list.
std::vector<Entry> entries(const fs::path& path) {
  std::vector<Entry> out;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    std::string raw;
    // ZIP_FL_COMPRESSED returns the stored bytes without inflating them, so two archives can be
    // compared for a raw copy.
    if (zip_file_t* f = zip_fopen_index(za, i, ZIP_FL_COMPRESSED)) {
      char buf[4096];
      zip_int64_t n;
      while ((n = zip_fread(f, buf, sizeof buf)) > 0) raw.append(buf, n);
      zip_fclose(f);
    }
    // st.name points into the open archive, so it is copied into the Entry before zip_close.
    out.push_back({st.name, st.crc, raw});
  }
  zip_close(za);
  return out;
}

// Goes through a shell with single quotes, so neither the path nor the name may contain one.
std::string entry_text(const fs::path& path, const std::string& name) {
  return run("unzip -p '" + path.string() + "' '" + name + "'");
}

class BundleArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle_ = dir_.path() / "tavrine-support-bundle-0001_x.zip";
    // The writer expects the empty file allocated for it to be there already.
    write_file(bundle_, "");
    scrubber_.add_secret("super-secret-token");
    write_file(dir_.path() / "0001_a.txt", "snapshot super-secret-token\n");
    write_file(dir_.path() / "seg1.log", "line one super-secret-token\n");
    write_file(dir_.path() / "seg2.log", "line two\n");
    BundleArchiveContents c;
    c.readme = "# readme\n";
    // The comment comes last and the keys are unsorted here, which makes the reordering done by a
    // rewrite visible.
    c.manifest = "{\n  \"schema_version\": 1,\n  \"created_at\": \"x\",\n  \"comment\": \"old\"\n}";
    c.sections = {{"config/config.json", "{\"token\": \"super-secret-token\"}"},
                  {"network/routes.txt", "$ /usr/sbin/ip -j route\n[]\n"}};
    // The second snapshot and the middle log segment below are never created, so each test also
    // covers files that vanish before the archive is written.
    c.snapshot_paths = {dir_.path() / "0001_a.txt", dir_.path() / "0002_gone.txt"};
    c.capture_log_paths = {dir_.path() / "seg1.log", dir_.path() / "gone.log",
                           dir_.path() / "seg2.log"};
    auto size = write_bundle_archive(bundle_, std::move(c), scrubber_);
    ASSERT_TRUE(size) << size.error().message;
    EXPECT_EQ(*size, fs::file_size(bundle_));
  }
  TempDir dir_;
  fs::path bundle_;
  SecretScrubber scrubber_;
};

TEST_F(BundleArchive, WritesScrubbedEntriesInOrderWithFixedOptions) {
  EXPECT_THAT(run("unzip -t '" + bundle_.string() + "'"), HasSubstr("No errors detected"));
  std::vector<std::string> names;
  for (auto& e : entries(bundle_)) names.push_back(e.name);
  EXPECT_THAT(names,
              ElementsAre("README.md", "manifest.json", "config/config.json", "network/routes.txt",
                          "status/0001_a.txt", "status/0002_gone.txt", "logs/capture.log"));
  // zipinfo: Unix mode -rw-------, deflated, dated 1980 Jan 1 00:00.
  std::string listing = run("zipinfo -l '" + bundle_.string() + "'");
  std::istringstream lines(listing);
  std::string line;
  int rows = 0;
  while (std::getline(lines, line)) {
    // Skips the header and summary lines of zipinfo; entry rows carry one of these two host system
    // marks.
    if (line.find(" unx ") == std::string::npos && line.find(" fat ") == std::string::npos)
      continue;
    ++rows;
    EXPECT_THAT(line, HasSubstr("-rw-------")) << line;
    EXPECT_THAT(line, HasSubstr("defN")) << line;
    EXPECT_THAT(line, HasSubstr("80-Jan-01 00:00")) << line;
  }
  // Two texts, two sections, two snapshots and one log make 7. The count also catches a listing in
  // which no row matched, where the checks in the loop would never run.
  EXPECT_EQ(rows, 7);
  EXPECT_EQ(entry_text(bundle_, "config/config.json"), "{\"token\": \"[REDACTED]\"}");
  EXPECT_EQ(entry_text(bundle_, "status/0001_a.txt"), "snapshot [REDACTED]\n");
  // Both existing segments end up in one entry, in the given order, with nothing in place of the
  // missing one.
  EXPECT_EQ(entry_text(bundle_, "logs/capture.log"), "line one [REDACTED]\nline two\n");
  // Without an entry name, unzip -p prints the content of all entries, so this covers the whole
  // bundle.
  EXPECT_THAT(run("unzip -p '" + bundle_.string() + "'"), Not(HasSubstr("super-secret-token")));
  EXPECT_TRUE(read_bundle_manifest(bundle_));
  EXPECT_EQ(fs::status(bundle_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(BundleArchive, RewriteMovesTheManifestFirstAndCopiesTheRestRaw) {
  auto before = entries(bundle_);
  // A leftover temporary file from an earlier rewrite must neither stop this one nor remain
  // afterwards.
  write_file(fs::path(bundle_.string() + ".rewrite"), "stale");
  ASSERT_TRUE(rewrite_bundle_manifest(bundle_, "it broke at 10:00"));
  EXPECT_FALSE(fs::exists(bundle_.string() + ".rewrite"));
  auto after = entries(bundle_);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after[0].name, "manifest.json");
  EXPECT_EQ(after[1].name, "README.md");
  for (const auto& b : before) {
    if (b.name == "manifest.json") continue;
    auto it =
        std::find_if(after.begin(), after.end(), [&](const Entry& a) { return a.name == b.name; });
    ASSERT_NE(it, after.end()) << b.name;
    EXPECT_EQ(it->crc, b.crc) << b.name;
    // An entry that was unpacked and packed again could keep its checksum yet differ here, so
    // equal raw bytes are what shows a plain copy.
    EXPECT_EQ(it->raw, b.raw) << b.name;
  }
  // The JSON object is written back with its keys in sorted order, so the comment moves from last
  // to first.
  EXPECT_EQ(entry_text(bundle_, "manifest.json"),
            "{\n  \"comment\": \"it broke at 10:00\",\n  \"created_at\": \"x\",\n"
            "  \"schema_version\": 1\n}");
  EXPECT_THAT(run("unzip -t '" + bundle_.string() + "'"), HasSubstr("No errors detected"));
  std::string listing = run("zipinfo -l '" + bundle_.string() + "' manifest.json");
  EXPECT_THAT(listing, HasSubstr("-rw-------"));
  EXPECT_THAT(listing, HasSubstr("80-Jan-01 00:00"));

  ASSERT_TRUE(rewrite_bundle_manifest(bundle_, std::nullopt));
  EXPECT_THAT(entry_text(bundle_, "manifest.json"), Not(HasSubstr("comment")));
  // The comment is already gone, and removing it again must still succeed.
  ASSERT_TRUE(rewrite_bundle_manifest(bundle_, std::nullopt));
  EXPECT_TRUE(read_bundle_manifest(bundle_));
}

zip_t* new_zip(const fs::path& p) {
  int err = 0;
  return zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
}

void add(zip_t* za, const char* name, const std::string& text) {
  // libzip releases this buffer with free() because of the last argument below, so it has to come
  // from malloc. It is read only when the archive is closed, long after text may be gone. The
  // extra byte keeps the size above zero for an empty text.
  auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(copy, text.data(), text.size());
  zip_file_add(za, name, zip_source_buffer(za, copy, text.size(), 1), 0);
}

TEST(BundleManifestReader, TellsWhyAFileIsNoBundle) {
  TempDir dir;
  auto zip_with = [&](const std::string& file, const char* name, const std::string& text) {
    fs::path p = dir.path() / file;
    zip_t* za = new_zip(p);
    // Present in each archive, so that the case without a manifest is still a zip with an entry;
    // libzip does not write an archive that has none.
    add(za, "README.md", "x");
    if (name) add(za, name, text);
    zip_close(za);
    return p;
  };
  write_file(dir.path() / "notes.txt", "just text");
  // Reader and rewriter fail differently on the same file, so each has its own expected message.
  // The name must match exactly: a subfolder or a capital M does not count. The byte \xff can
  // never occur in UTF-8. A schema version of "1" is refused by the reader because it is a string,
  // while 7 and 1.5 pass; the rewriter accepts any of them, as it needs only a JSON object.
  struct Case {
    fs::path path;
    std::string read;     // "" when it passes
    std::string rewrite;  // "" when it passes
  } cases[] = {
      {dir.path() / "notes.txt", "not a support bundle: not a zip archive (Not a zip archive)",
       "Not a zip archive"},
      {zip_with("a.zip", nullptr, ""), "not a support bundle: no manifest.json",
       "not a support bundle"},
      {zip_with("b.zip", "data/manifest.json", "{}"), "not a support bundle: no manifest.json",
       "not a support bundle"},
      {zip_with("c.zip", "Manifest.json", "{}"), "not a support bundle: no manifest.json",
       "not a support bundle"},
      {zip_with("d.zip", "manifest.json", "{\"schema_version\": \"\xff\"}"),
       "not a support bundle: the manifest is not text", "stream did not contain valid UTF-8"},
      {zip_with("e.zip", "manifest.json", "[]"),
       "not a support bundle: the manifest carries no schema version",
       "manifest is not a JSON object"},
      {zip_with("f.zip", "manifest.json", "{\"schema_version\": \"1\"}"),
       "not a support bundle: the manifest carries no schema version", ""},
      {zip_with("g.zip", "manifest.json", "{\"schema_version\": 7}"), "", ""},
      {zip_with("h.zip", "manifest.json", "{\"schema_version\": 1.5}"), "", ""},
      {dir.path() / "missing.zip", "No such file or directory", "No such file or directory"},
  };
  for (const auto& c : cases) {
    // Read comes first, since a successful rewrite changes the file.
    auto r = read_bundle_manifest(c.path);
    EXPECT_EQ(r ? "" : r.error().message, c.read) << c.path;
    auto w = rewrite_bundle_manifest(c.path, "note");
    EXPECT_EQ(w ? "" : w.error().message, c.rewrite) << c.path;
  }
  auto garbled = read_bundle_manifest(zip_with("i.zip", "manifest.json", "{oops"));
  ASSERT_FALSE(garbled);
  // Only the start is compared, because the rest is the JSON library's own wording.
  EXPECT_THAT(garbled.error().message,
              HasSubstr("not a support bundle: [json.exception.parse_error"));
}

}  // namespace
}  // namespace tavrine_agent::agent::bundle
