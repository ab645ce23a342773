#include "tavrine-agent/grpc/local_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/log/log.hpp"
#include "tavrine-agent/grpc/auth.hpp"

namespace tavrine_agent::grpc {
namespace {

constexpr std::string_view kLog = "tavrine_agent::grpc::client";

std::optional<std::string> read_table(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// The IPv4 address of `a` as an IPv4-mapped IPv6 address, as a dual-stack socket lists it.
sockaddr_storage mapped(const sockaddr_storage& a) {
  sockaddr_storage out{};
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
  v6.sin6_family = AF_INET6;
  v6.sin6_port = v4.sin_port;
  v6.sin6_addr.s6_addr[10] = 0xff;
  v6.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&v6.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
  return out;
}

std::optional<uid_t> owner_in(const char* path, const sockaddr_storage& server,
                              const sockaddr_storage& client) {
  auto table = read_table(path);
  if (!table) return std::nullopt;
  return socket_table_owner(*table, socket_table_address(server), socket_table_address(client));
}

}  // namespace

std::string socket_table_address(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    std::uint32_t word = 0;
    std::memcpy(&word, &v4.sin_addr, 4);
    return fmt::format("{:08X}:{:04X}", word, ntohs(v4.sin_port));
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  std::array<std::uint32_t, 4> words{};
  std::memcpy(words.data(), &v6.sin6_addr, 16);
  return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", words[0], words[1], words[2], words[3],
                     ntohs(v6.sin6_port));
}

std::optional<uid_t> socket_table_owner(std::string_view table, std::string_view local,
                                        std::string_view remote) {
  while (!table.empty()) {
    std::size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::array<std::string_view, 8> fields{};
    std::size_t n = 0;
    while (n < fields.size()) {
      std::size_t start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      std::size_t stop = line.find(' ');
      fields[n++] = line.substr(0, stop);
      line = stop == std::string_view::npos ? std::string_view() : line.substr(stop);
    }
    if (n < fields.size() || fields[1] != local || fields[2] != remote) continue;
    uid_t uid = 0;
    auto [ptr, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (ec != std::errc{} || ptr != fields[7].data() + fields[7].size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

std::optional<uid_t> local_server_owner(int fd) {
  sockaddr_storage server{}, client{};
  socklen_t server_len = sizeof server, client_len = sizeof client;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&server), &server_len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&client), &client_len) != 0) {
    return std::nullopt;
  }
  // The tables list the sockets of this machine's network namespace; a server elsewhere has
  // no line whose local end is its address and whose remote end is ours.
  if (server.ss_family == AF_INET) {
    if (auto uid = owner_in("/proc/net/tcp", server, client)) return uid;
    return owner_in("/proc/net/tcp6", mapped(server), mapped(client));
  }
  if (server.ss_family == AF_INET6) return owner_in("/proc/net/tcp6", server, client);
  return std::nullopt;
}

std::optional<uid_t> token_file_owner(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return st.st_uid;
  if (auto fallback = auth::fallback_token_path(); fallback && ::stat(fallback->c_str(), &st) == 0)
    return st.st_uid;
  return std::nullopt;
}

std::expected<void, std::string> check_local_api_server(int fd,
                                                        const std::filesystem::path& token_path) {
  auto server = local_server_owner(fd);
  if (!server) return {};
  if (*server == 0 || *server == ::geteuid()) return {};
  if (auto owner = token_file_owner(token_path); owner && *owner == *server) return {};
  std::string where = "?";
  sockaddr_storage address{};
  socklen_t len = sizeof address;
  char text[INET6_ADDRSTRLEN] = "";
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &len) == 0) {
    if (address.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
      ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
      where = fmt::format("{}:{}", text, ntohs(v4.sin_port));
    } else {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
      where = fmt::format("[{}]:{}", text, ntohs(v6.sin6_port));
    }
  }
  BASE_LOG_DEBUG(kLog, "Local API server not trusted", base::log::kv("server_uid", *server));
  return std::unexpected(fmt::format(
      "the local API at {} is served by a program of user {}, not by the agent's service; the "
      "token was not sent",
      where, *server));
}

}  // namespace tavrine_agent::grpc
