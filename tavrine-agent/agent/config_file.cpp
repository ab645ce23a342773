// Loading, generating and atomically saving `config.toml`.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "tavrine-agent/agent/config.hpp"
#include "tavrine-p2p-proto/crypto.hpp"

namespace tavrine_agent::agent::config {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent::config";
// Owner read and write only, because the saved file holds the node's secret key. It serves both as
// the mode of a new file and as the mask save_mode tests an existing mode against.
constexpr unsigned kSecretMode = 0600;

// The error number is a parameter, not read from errno here, so a caller that has to close or
// unlink first can save it before those calls overwrite it. ENOENT gives "No such file or
// directory (os error 2)".
std::string os_error(int err) {
  return fmt::format("{} (os error {})", std::strerror(err), err);
}

// A bare name such as "config.toml" has an empty parent, and opening an empty path fails. With "."
// the folder flush in atomic_replace_file works for such names too.
std::filesystem::path parent_or_dot(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// The mode a new file gets: 0600, or the existing file's mode when an administrator made it
// stricter than that.
unsigned save_mode(const std::filesystem::path& target) {
  struct stat st {};
  // A stat that fails for another reason than a missing file also ends here, so an unknown mode is
  // treated as a new file.
  if (::stat(target.c_str(), &st) != 0) return kSecretMode;
  unsigned existing = st.st_mode & 07777;
  // Keeps the old mode when it has no bit outside 0600: 0400 stays 0400, while 0640 leaves 0040
  // over and becomes 0600. The mask 07777 also lets set-id and sticky bits count as outside.
  if ((existing & ~kSecretMode) == 0) return existing;
  return kSecretMode;
}

// Returns the complete text or a message without the path; load puts the path in front. The text
// can contain the secret key, so the caller has to wipe it after use.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::string out;
  std::array<char, 8192> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal arrived before any byte was transferred, so repeating the read loses nothing.
      if (errno == EINTR) continue;
      // Saved first because close may set errno itself.
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  // The last chunks read are still in this stack buffer, and may include key text. A plain memset
  // on a buffer about to go out of scope could be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(buf.data(), buf.size());
  ::close(fd);
  // Checked on the joined text, not on each chunk, because a multi-byte character can straddle the
  // 8192-byte border between two reads.
  if (!base::is_utf8(out)) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return out;
}

}  // namespace

std::filesystem::path known_networks_path(const std::filesystem::path& config_path) {
  return parent_or_dot(config_path) / "known-networks.toml";
}

// Writes a temp file beside the target, flushes it, renames it over the target and flushes the
// folder, in that order. Up to and including a failed rename the target keeps its old content and
// the temp file is removed. A failure of the last flush is reported although the new content is
// already in place.
std::expected<void, ConfigError> atomic_replace_file(const std::filesystem::path& target,
                                                     std::string_view bytes, unsigned mode) {
  std::filesystem::path dir = parent_or_dot(target);
  std::array<std::uint8_t, 8> nonce{};
  tavrine_p2p_proto::crypto::fill_random_bytes(std::as_writable_bytes(std::span(nonce)));
  std::string suffix;
  for (auto b : nonce) suffix += fmt::format("{:02x}", b);
  // In the target's own folder, since rename cannot move a file between file systems. Eight random
  // bytes give 16 hex digits after ".config.toml.tmp-"; should the name exist all the same, O_EXCL
  // makes the open fail instead of reusing that file.
  std::filesystem::path temp = dir / ("." + target.filename().string() + ".tmp-" + suffix);
  std::string temp_text = temp.string();

  // Created with its final mode: a secret never sits in a file others could read, even briefly.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    return std::unexpected(ConfigError::other(
        {fmt::format("failed to create temp file '{}'", temp_text), os_error(errno)}));
  }
  // For failures while fd is still open; it must not be used once close has been called.
  auto abandon = [&](std::string context, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(ConfigError::other({std::move(context), os_error(err)}));
  };
  std::size_t done = 0;
  // write may accept fewer bytes than asked, so each pass continues at the first unwritten byte.
  // Empty input skips the loop and gives an empty file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(fmt::format("failed to write temp file '{}'", temp_text), errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must be on disk before the rename; otherwise a power cut could leave the target's
  // name on a file whose content was never stored.
  if (::fsync(fd) != 0)
    return abandon(fmt::format("failed to flush temp file '{}'", temp_text), errno);
  // abandon would close fd a second time, and that number may by then belong to a file opened by
  // another thread.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(ConfigError::other(
        {fmt::format("failed to flush temp file '{}'", temp_text), os_error(err)}));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(ConfigError::other(
        {fmt::format("failed to atomically replace file '{}'", target.string()), os_error(err)}));
  }
  // The rename is only durable once the folder's entry is on disk.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // If the open failed, the fsync is skipped and errno is still that of the open.
  if (dfd < 0 || ::fsync(dfd) != 0) {
    int err = errno;
    if (dfd >= 0) ::close(dfd);
    return std::unexpected(ConfigError::other(
        {fmt::format("failed to flush folder '{}'", dir.string()), os_error(err)}));
  }
  ::close(dfd);
  return {};
}

// Only ENOENT leads to a new identity. Any other stat failure is returned, because the node may
// already have an identity there that a generated one would replace.
std::expected<AgentConfig, ConfigError> AgentConfig::load_or_generate(
    const std::filesystem::path& path) {
  std::string shown = path.string();
  BASE_LOG_TRACE(kLog, "Loading or generating agent config from {}", shown);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT) {
      return std::unexpected(ConfigError::other(
          {fmt::format("failed to read metadata of config file '{}'", shown), os_error(err)}));
    }
    BASE_LOG_INFO(kLog, "Config file '{}' does not exist, generating new one", shown);
    AgentConfig config(tavrine_p2p_proto::identity::Identity::generate());
    std::string pk = config.identity.pk.to_string();
    BASE_LOG_TRACE(kLog, "Generated new identity with public key: {}", pk);
    // Saved before it is returned: an identity that could not be stored would be a different one
    // at the next start, so a failed save fails the whole call.
    if (auto saved = config.save(path); !saved) return std::unexpected(saved.error());
    BASE_LOG_TRACE(kLog, "Config loaded successfully");
    return config;
  }
  // Tests the size alone. A file of blanks passes here and is refused by load for its missing
  // identity.
  if (st.st_size == 0) {
    return std::unexpected(ConfigError::parse_error(fmt::format(
        "config file '{}' exists but is empty; refusing to regenerate node identity", shown)));
  }
  auto config = load(path);
  if (!config) return std::unexpected(config.error());
  BASE_LOG_TRACE(kLog, "Config loaded successfully");
  return config;
}

std::expected<AgentConfig, ConfigError> AgentConfig::load(const std::filesystem::path& path) {
  std::string shown = path.string();
  BASE_LOG_TRACE(kLog, "Loading agent config from {}", shown);
  auto text = read_whole_file(path);
  if (!text) {
    return std::unexpected(
        ConfigError::other({fmt::format("failed to read config file '{}'", shown), text.error()}));
  }
  BASE_LOG_TRACE(kLog, "Successfully read config file");
  auto config = deserialize(*text);
  // Wiped before the result is looked at, so the success and the failure path are both covered.
  OPENSSL_cleanse(text->data(), text->size());
  // The parser's error becomes the second link of an Other error, so the text starts with "failed
  // to parse config file", without the "Configuration parse error" prefix that the empty file
  // gets.
  if (!config) {
    return std::unexpected(ConfigError::other(
        {fmt::format("failed to parse config file '{}'", shown), config.error().to_string()}));
  }
  BASE_LOG_TRACE(kLog, "Successfully parsed config file");
  // Old keys do not fail the load: the record notes that they were present, and each one leads to
  // a warning.
  if (config->ignored_physical_routes) {
    BASE_LOG_WARN(kLog,
                  "The agent-level `ignored_physical_routes` setting in '{}' is ignored: underlay "
                  "exclusions are part of the network configuration now (the `[[p2p.exclusion]]` "
                  "entries, configured on the controller). The key is dropped the next time this "
                  "file is written.",
                  shown);
  }
  if (config->super_peers) {
    BASE_LOG_WARN(
        kLog,
        "The agent-level `super_peers` setting in '{}' is ignored: Super Peers are part of "
        "the network configuration now. Configure them on the network (self-hosted "
        "controllers: TAVRINE_SUPER_PEERS). The key is dropped the next time this file is "
        "written.",
        shown);
  }
  return std::move(*config);
}

std::expected<void, ConfigError> AgentConfig::save(const std::filesystem::path& path) const {
  std::string shown = path.string();
  BASE_LOG_TRACE(kLog, "Saving agent config to {}", shown);
  auto text = serialize();
  if (!text)
    return std::unexpected(ConfigError::other({"failed to serialize agent config", text.error()}));
  BASE_LOG_TRACE(kLog, "Successfully serialized config");
  // save_mode has to look at the path before the replacement, since the rename puts a new file
  // with its own mode in the old one's place.
  auto replaced = atomic_replace_file(path, *text, save_mode(path));
  OPENSSL_cleanse(text->data(), text->size());
  if (!replaced) {
    // Own context first, then the links of the inner error, so the text reads from the outer step
    // to the system's message: "failed to save config file 'A': failed to create temp file 'B': No
    // such file or directory (os error 2)".
    std::vector<std::string> chain{fmt::format("failed to save config file '{}'", shown)};
    for (auto& c : replaced.error().chain) chain.push_back(std::move(c));
    return std::unexpected(ConfigError::other(std::move(chain)));
  }
  BASE_LOG_TRACE(kLog, "Successfully wrote config file");
  return {};
}

}  // namespace tavrine_agent::agent::config
