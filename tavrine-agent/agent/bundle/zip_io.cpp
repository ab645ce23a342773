/*
 * Turns libzip's failures into IoError values and builds on that the check and the rewrite of a
 * bundle's manifest. Both first try the path with a plain open, so a missing or unreadable file is
 * reported by its errno and not as a bad archive; then they load manifest.json, test it for UTF-8
 * and parse it. The rewrite fills a second archive beside the first and renames it over the
 * original as its last step. libzip reads the added sources only in zip_close, so the source
 * archive has to stay open until the target is closed.
 */
#include "tavrine-agent/agent/bundle/zip_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace tavrine_agent::agent::bundle {
namespace fs = std::filesystem;

namespace zip_io {

namespace {
// A DOS date holds the years since 1980 from bit 9 up, the month from bit 5 and the day in the low
// bits, which makes this 0x21.
constexpr std::uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
// For Unix entries the upper 16 bits of the attributes hold the file mode: octal 0100600, a
// regular file with rw-------, is 0x8180 and gives 0x81800000.
constexpr zip_uint32_t kUnixMode0600 = (0100600u) << 16;
}  // namespace

IoError invalid_data(std::string text) {
  return IoError{std::errc::illegal_byte_sequence, std::move(text)};
}

IoError zip_failure(zip_error_t* e) {
  int sys = zip_error_code_system(e);
  // A system error with errno 0 would say nothing, so it falls through to the library's text.
  if (zip_error_system_type(e) == ZIP_ET_SYS && sys != 0) return IoError::from_errno(sys);
  return invalid_data(zip_error_strerror(e));
}

// The error is kept inside the archive handle, so call this before the handle is closed or
// discarded.
IoError archive_failure(zip_t* za) {
  return zip_failure(zip_get_error(za));
}

// Gives a new entry the fixed options.
std::expected<void, IoError> set_entry_options(zip_t* za, zip_int64_t idx) {
  auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) != 0 ||
      zip_file_set_dostime(za, i, 0, kDosDate1980, 0) != 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kUnixMode0600) != 0) {
    return std::unexpected(archive_failure(za));
  }
  return {};
}

std::expected<void, IoError> add_entry(zip_t* za, const std::string& name, zip_source_t* src) {
  // Callers may pass the result of zip_source_buffer unchecked: when that fails, the reason is
  // already stored in `za`.
  if (!src) return std::unexpected(archive_failure(za));
  zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    // zip_file_add takes the source over only when it succeeds, so it is freed here and must not
    // be freed once the entry exists, even if setting the options fails.
    zip_source_free(src);
    return std::unexpected(archive_failure(za));
  }
  return set_entry_options(za, idx);
}

std::expected<void, IoError> add_text(zip_t* za, const std::string& name, std::string_view text) {
  // libzip reads the buffer at zip_close, when `text` may be gone, and releases it with free(),
  // hence a malloc'ed copy. malloc(0) may return null, which would look like lack of memory, so
  // empty text gets one byte.
  void* copy = std::malloc(text.empty() ? 1 : text.size());
  if (!copy) return std::unexpected(IoError::from_errno(ENOMEM));
  std::memcpy(copy, text.data(), text.size());
  return add_entry(za, name, zip_source_buffer(za, copy, text.size(), 1));
}

std::expected<ZipPtr, IoError> open_archive(const fs::path& path, int flags) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), flags, &code);
  // There is no archive to ask for its error, so one is built from the code. For a system error it
  // picks up errno, so no call that could change errno may come in between.
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    IoError err = zip_failure(&e);
    zip_error_fini(&e);
    return std::unexpected(err);
  }
  // Dropping a ZipPtr discards the changes; they reach the disk only through an explicit
  // zip_close.
  return ZipPtr(za);
}

}  // namespace zip_io

namespace {

using namespace zip_io;
constexpr std::string_view kManifestName = "manifest.json";

// The whole entry `name` as bytes, or none when it is missing or unreadable.
std::optional<std::string> read_entry(zip_t* za, std::string_view name, bool& read_failed) {
  read_failed = false;
  std::string n(name);
  zip_int64_t idx = zip_name_locate(za, n.c_str(), ZIP_FL_ENC_RAW);
  if (idx < 0) return std::nullopt;
  zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(idx), 0);
  if (!f) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    zip_int64_t r = zip_fread(f, buf, sizeof buf);
    if (r < 0) {
      read_failed = true;
      break;
    }
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  zip_fclose(f);
  // A failure partway is kept apart from a missing entry: the result is an empty string with
  // `read_failed` set, so callers must test the flag before they use the text.
  if (read_failed) return std::string();
  return out;
}

bool valid_utf8(std::string_view s) {
  return base::is_utf8(s);
}

std::expected<void, IoError> can_open(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  ::close(fd);
  return {};
}

// Pretty JSON with two blanks, as the bundle's own documents are written.
std::string pretty(const nlohmann::json& j) {
  return j.dump(2);
}

}  // namespace

std::expected<void, IoError> read_bundle_manifest(const fs::path& path) {
  if (auto r = can_open(path); !r) return r;
  auto fail = [](std::string detail) {
    return std::unexpected(invalid_data("not a support bundle: " + detail));
  };
  int code = 0;
  // open_archive would return a system error as such, while here the failure has to read "not a
  // support bundle: ...", so the library's text is fetched directly.
  zip_t* raw = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!raw) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return fail(fmt::format("not a zip archive ({})", text));
  }
  ZipPtr za(raw);
  bool read_failed = false;
  auto text = read_entry(za.get(), kManifestName, read_failed);
  if (!text) return fail("no manifest.json");
  if (read_failed || !valid_utf8(*text)) return fail("the manifest is not text");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  // The order matters: operator[] on a non-const object inserts a missing key, so contains() comes
  // first. A schema_version of 1 passes, the string "1" does not.
  if (!doc.is_object() || !doc.contains("schema_version") || !doc["schema_version"].is_number()) {
    return fail("the manifest carries no schema version");
  }
  return {};
}

std::expected<void, IoError> rewrite_bundle_manifest(const fs::path& path,
                                                     std::optional<std::string> comment) {
  if (auto r = can_open(path); !r) return r;
  auto source = open_archive(path, ZIP_RDONLY);
  if (!source) return std::unexpected(source.error());
  zip_t* src = source->get();
  bool read_failed = false;
  auto text = read_entry(src, kManifestName, read_failed);
  if (!text) return std::unexpected(invalid_data("not a support bundle"));
  if (read_failed) return std::unexpected(invalid_data("failed to read the manifest"));
  if (!valid_utf8(*text))
    return std::unexpected(invalid_data("stream did not contain valid UTF-8"));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(invalid_data(e.what()));
  }
  if (!doc.is_object()) return std::unexpected(invalid_data("manifest is not a JSON object"));
  // An empty comment is stored as ""; only the absence of a value removes the key, and erasing a
  // key that is not there does nothing.
  if (comment) {
    doc["comment"] = *comment;
  } else {
    doc.erase("comment");
  }
  // nlohmann's default object keeps its members sorted by key at every level.
  std::string manifest = pretty(doc);

  // "b.zip" becomes "b.zip.rewrite" in the same directory, which keeps the final rename within one
  // file system.
  fs::path temp = path;
  temp += ".rewrite";
  if (!path.has_filename()) temp = path.parent_path() / ".rewrite";
  ::unlink(temp.c_str());
  // The unlink clears what an interrupted run left behind; O_EXCL then ensures that the file is
  // created here, with mode 0600, and not opened through an existing name.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  ::close(fd);
  auto remove_temp = [&](IoError e) {
    ::unlink(temp.c_str());
    return std::unexpected(e);
  };
  // ZIP_TRUNCATE ignores the present content, so the zero-byte file just created serves as an
  // empty archive.
  auto target = open_archive(temp, ZIP_TRUNCATE);
  if (!target) return remove_temp(target.error());
  zip_t* dst = target->get();
  if (auto r = add_text(dst, std::string(kManifestName), manifest); !r)
    return remove_temp(r.error());
  zip_int64_t count = zip_get_num_entries(src, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(src, index, ZIP_FL_ENC_RAW);
    if (!name) return remove_temp(archive_failure(src));
    if (std::string_view(name) == kManifestName) continue;
    zip_stat_t st;
    if (zip_stat_index(src, index, ZIP_FL_ENC_RAW, &st) != 0)
      return remove_temp(archive_failure(src));
    // ZIP_FL_COMPRESSED passes the packed bytes on without inflating them; start 0 and length -1
    // mean the whole entry.
    zip_source_t* raw_data = zip_source_zip(dst, src, index, ZIP_FL_COMPRESSED, 0, -1);
    if (!raw_data) return remove_temp(archive_failure(dst));
    // Without ZIP_FL_OVERWRITE a repeated name fails the rewrite instead of silently replacing the
    // earlier entry.
    zip_int64_t idx = zip_file_add(dst, name, raw_data, ZIP_FL_ENC_RAW);
    if (idx < 0) {
      zip_source_free(raw_data);
      return remove_temp(archive_failure(dst));
    }
    auto to = static_cast<zip_uint64_t>(idx);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // The raw data brings neither mode nor time, so both are copied here, the time only if the
    // source has one. The method must be the entry's own, to agree with the packed bytes.
    if (zip_file_get_external_attributes(src, index, 0, &opsys, &attributes) != 0 ||
        zip_file_set_external_attributes(dst, to, 0, opsys, attributes) != 0 ||
        ((st.valid & ZIP_STAT_MTIME) && zip_file_set_mtime(dst, to, st.mtime, 0) != 0) ||
        zip_set_file_compression(dst, to, st.comp_method, 0) != 0) {
      return remove_temp(archive_failure(dst));
    }
  }
  // zip_close frees the handle when it succeeds, so the ZipPtr must give it up first. When it
  // fails the handle lives on, and its error is read before it is discarded.
  zip_t* raw = target->release();
  if (zip_close(raw) != 0) {
    IoError err = archive_failure(raw);
    zip_discard(raw);
    return remove_temp(err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

}  // namespace tavrine_agent::agent::bundle
