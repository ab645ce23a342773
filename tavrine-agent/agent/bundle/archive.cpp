/*
 * Writes the bundle zip through libzip, passing texts and files through the scrubber on the way
 * in. Texts are redacted when their entry is added, while snapshots and logs are only registered
 * as callback sources and read during zip_close. The listed files and the scrubber therefore have
 * to stay available until the close is done, and a file read error surfaces there.
 */
#include "tavrine-agent/agent/bundle/archive.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "tavrine-agent/agent/bundle/zip_io.hpp"

namespace tavrine_agent::agent::bundle {
namespace fs = std::filesystem;

namespace {

using namespace zip_io;

// The scrubbed lines of a list of text files, one after the other, read when the archive is
// written. A file that is gone is skipped; a read failure fails the archive.
class ScrubbedFiles {
 public:
  ScrubbedFiles(std::vector<fs::path> paths, const SecretScrubber& scrubber)
      : paths_(std::move(paths)), scrubber_(scrubber) {
    zip_error_init(&error_);
  }
  ~ScrubbedFiles() { zip_error_fini(&error_); }

  // The libzip source callback: ud is the ScrubbedFiles object, and a negative result makes libzip
  // ask for the stored error through ZIP_SOURCE_ERROR.
  static zip_int64_t callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<ScrubbedFiles*>(ud);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        // Rewinds to the first file, so the source gives the full content again if libzip opens it
        // more than once.
        self->next_ = 0;
        self->out_.clear();
        self->at_ = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return self->read(static_cast<char*>(data), len);
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        // Leaves every field marked as unset: the size is not known before the files have been
        // scrubbed.
        zip_stat_init(st);
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error_, data, len);
      case ZIP_SOURCE_FREE:
        // libzip sends this command last, so the object must not be touched after it.
        delete self;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        // The list ends with -1. Seeking is not offered, so libzip can only read the source from
        // front to back.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      default:
        zip_error_set(&self->error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

 private:
  // Fills data across file borders. With scrubbed files of 10 and 5 bytes and len 8, the first
  // call returns 8, the second takes the last 2 bytes plus 5 from the next file and returns 7, and
  // the third returns 0, which means the end.
  zip_int64_t read(char* data, zip_uint64_t len) {
    zip_uint64_t done = 0;
    while (done < len) {
      if (at_ == out_.size()) {
        out_.clear();
        at_ = 0;
        if (next_ >= paths_.size()) break;
        auto copied = copy_file_scrubbed(
            paths_[next_++],
            [&](std::string_view line) {
              out_.append(line);
              return true;
            },
            scrubber_);
        if (!copied) {
          zip_error_set(&error_, ZIP_ER_READ, static_cast<int>(copied.error().kind));
          return -1;
        }
        // A missing or empty file leaves the buffer empty, so the loop tries the next path instead
        // of returning 0 too early.
        continue;
      }
      std::size_t n = std::min<std::size_t>(len - done, out_.size() - at_);
      std::memcpy(data + done, out_.data() + at_, n);
      at_ += n;
      done += n;
    }
    return static_cast<zip_int64_t>(done);
  }

  std::vector<fs::path> paths_;
  const SecretScrubber& scrubber_;
  zip_error_t error_;
  std::size_t next_ = 0;
  // One scrubbed file at a time: a capture log segment, never the whole log.
  std::string out_;
  // Read position in out_; equal to its size when the buffer is used up and the next file is due.
  std::size_t at_ = 0;
};

std::expected<void, IoError> add_files(zip_t* za, const std::string& name,
                                       std::vector<fs::path> paths, const SecretScrubber& s) {
  auto* state = new ScrubbedFiles(std::move(paths), s);
  zip_source_t* src = zip_source_function(za, &ScrubbedFiles::callback, state);
  if (!src) {
    // No source was made, so nothing will send ZIP_SOURCE_FREE and the state is still owned here.
    // Once the source exists, it owns the state.
    delete state;
    return std::unexpected(archive_failure(za));
  }
  return add_entry(za, name, src);
}

}  // namespace

std::expected<std::uint64_t, IoError> write_bundle_archive(const fs::path& path,
                                                           BundleArchiveContents contents,
                                                           const SecretScrubber& scrubber) {
  auto opened = open_archive(path, ZIP_CREATE | ZIP_TRUNCATE);
  if (!opened) return std::unexpected(opened.error());
  zip_t* za = opened->get();
  auto step = [&](std::expected<void, IoError> r) { return r; };
  if (auto r = step(add_text(za, "README.md", redact_secrets(scrubber, contents.readme))); !r)
    return std::unexpected(r.error());
  if (auto r = add_text(za, "manifest.json", redact_secrets(scrubber, contents.manifest)); !r)
    return std::unexpected(r.error());
  for (auto& section : contents.sections) {
    if (auto r = add_text(za, section.name, redact_secrets(scrubber, std::move(section.content)));
        !r)
      return std::unexpected(r.error());
  }
  for (const auto& snapshot : contents.snapshot_paths) {
    // Without a file name the entry would be called just "status/".
    if (!snapshot.has_filename()) continue;
    std::string name = "status/" + base::utf8_lossy(snapshot.filename().string());
    // A snapshot that has vanished still gets its entry, with no content, because the file is
    // looked for only at close.
    if (auto r = add_files(za, name, {snapshot}, scrubber); !r) return std::unexpected(r.error());
  }
  // No paths means no log entry at all, whereas a list of vanished files gives an empty one.
  if (!contents.capture_log_paths.empty()) {
    if (auto r = add_files(za, "logs/capture.log", std::move(contents.capture_log_paths), scrubber);
        !r)
      return std::unexpected(r.error());
  }
  // zip_close frees the handle when it succeeds, so ownership is given up first. When it fails the
  // handle stays valid: the error is read from it before it is discarded.
  zip_t* raw = opened->release();
  if (zip_close(raw) != 0) {
    IoError err = archive_failure(raw);
    zip_discard(raw);
    return std::unexpected(err);
  }
  // The archive file is replaced at close; keep it the owner's alone.
  ::chmod(path.c_str(), 0600);
  struct stat st {};
  // The size is taken after the close, since the compressed data is written only then.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace tavrine_agent::agent::bundle
