/*
 * Tells who owns the server end of a connected socket, and from that whether the token may go out
 * on it. The socket's two addresses are rendered in the kernel's table format, the matching line
 * is looked up in the tables under /proc/net, and the uid on it is compared with root, the
 * effective user and the token file's owner. Only an owner that was found and fits none of these
 * gives an error; a connection whose ends or owner cannot be told passes. Nothing is cached, so
 * each check reads the tables afresh.
 */
#include "tavrine-agent/grpc/local_server.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/log/log.hpp"
#include "base/sockaddr.hpp"
#include "tavrine-agent/grpc/auth.hpp"

namespace tavrine_agent::grpc {
namespace {

constexpr std::string_view kLog = "tavrine_agent::grpc::client";

// Streams to the end of the file instead of asking for its size first, because files under /proc
// report a size of zero.
std::optional<std::string> read_table(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// The server's address is passed as the local one. On loopback both ends of the connection are
// listed, and the swapped order would find this client's own line and uid.
std::optional<uid_t> owner_in(const char* path, const base::SocketAddr& server,
                              const base::SocketAddr& client) {
  auto table = read_table(path);
  if (!table) return std::nullopt;
  return socket_table_owner(*table, socket_table_address(server), socket_table_address(client));
}

// The far end of connection `fd` (the server) and its near end (this client).
std::optional<std::pair<base::SocketAddr, base::SocketAddr>> ends_of(int fd) {
  sockaddr_storage server{}, client{};
  socklen_t server_len = sizeof server, client_len = sizeof client;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&server), &server_len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&client), &client_len) != 0) {
    return std::nullopt;
  }
  // Other families, such as Unix sockets, have no line in the TCP tables and must not reach the
  // address conversion.
  if (server.ss_family != AF_INET && server.ss_family != AF_INET6) return std::nullopt;
  return std::pair{base::from_sockaddr(server), base::from_sockaddr(client)};
}

std::optional<uid_t> owner_of(const base::SocketAddr& server, const base::SocketAddr& client) {
  // The tables list the sockets of this machine's network namespace; a server elsewhere has
  // no line whose local end is its address and whose remote end is ours. A dual-stack server
  // lists an IPv4 connection under its mapped addresses.
  if (server.ip.is_v4()) {
    // An unreadable table and one without the line both come back empty, so either leads on to
    // tcp6.
    if (auto uid = owner_in("/proc/net/tcp", server, client)) return uid;
    return owner_in("/proc/net/tcp6", base::v4_mapped(server), base::v4_mapped(client));
  }
  return owner_in("/proc/net/tcp6", server, client);
}

}  // namespace

std::string socket_table_address(const base::SocketAddr& address) {
  if (address.ip.is_v4()) {
    std::uint32_t word = 0;
    std::memcpy(&word, address.ip.v4().octets.data(), 4);
    return fmt::format("{:08X}:{:04X}", word, address.port);
  }
  std::array<std::uint32_t, 4> words{};
  // Each group of four bytes is loaded as the machine holds it: on a little-endian machine ::1
  // becomes three zero words and 01000000.
  std::memcpy(words.data(), address.ip.v6().octets.data(), 16);
  return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", words[0], words[1], words[2], words[3],
                     address.port);
}

std::optional<uid_t> socket_table_owner(std::string_view table, std::string_view local,
                                        std::string_view remote) {
  while (!table.empty()) {
    std::size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::array<std::string_view, 8> fields{};
    // Runs of spaces count as one separator, since the columns are padded. Field 0 is the line
    // number, 1 and 2 the addresses, 7 the uid; what follows is not split.
    std::size_t n = 0;
    while (n < fields.size()) {
      std::size_t start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      std::size_t stop = line.find(' ');
      fields[n++] = line.substr(0, stop);
      line = stop == std::string_view::npos ? std::string_view() : line.substr(stop);
    }
    // The addresses are compared as text, so case and zero padding must match what
    // socket_table_address writes. The heading row drops out here too.
    if (n < fields.size() || fields[1] != local || fields[2] != remote) continue;
    uid_t uid = 0;
    auto [ptr, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    // The uid must be digits to the end of the field. A matching line with anything else ends the
    // search with no owner.
    if (ec != std::errc{} || ptr != fields[7].data() + fields[7].size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

std::optional<uid_t> local_server_owner(int fd) {
  auto ends = ends_of(fd);
  if (!ends) return std::nullopt;
  return owner_of(ends->first, ends->second);
}

// The fallback is looked at only when `path` itself cannot be statted. Links are followed, so the
// owner is that of the file they lead to.
std::optional<uid_t> token_file_owner(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return st.st_uid;
  if (auto fallback = auth::fallback_token_path(); fallback && ::stat(fallback->c_str(), &st) == 0)
    return st.st_uid;
  return std::nullopt;
}

std::expected<void, std::string> check_local_api_server(int fd,
                                                        const std::filesystem::path& token_path) {
  auto ends = ends_of(fd);
  if (!ends) return {};
  auto server = owner_of(ends->first, ends->second);
  if (!server) return {};
  if (*server == 0 || *server == ::geteuid()) return {};
  if (auto owner = token_file_owner(token_path); owner && *owner == *server) return {};
  BASE_LOG_DEBUG(kLog, "Local API server not trusted", base::log::kv("server_uid", *server));
  return std::unexpected(fmt::format(
      "the local API at {} is served by a program of user {}, not by the agent's service; the "
      "token was not sent",
      base::to_string(ends->first), *server));
}

}  // namespace tavrine_agent::grpc
