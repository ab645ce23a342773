// Who serves the local API. Its port is an ordinary TCP port on a loopback address: while the
// agent is down any local user may listen there, and a client would hand that program the token.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/ip_addr.hpp"

namespace tavrine_agent::grpc {

// A socket address in the form of the kernel's socket tables (/proc/net/tcp and tcp6): the
// address's 32-bit words in hexadecimal as the machine holds them, a colon, the port in
// hexadecimal ("0100007F:57FF" for 127.0.0.1:22527 on a little-endian machine).
std::string socket_table_address(const base::SocketAddr& address);

// The owner of the socket listed with local address `local` and remote address `remote` in the
// text of a socket table; none when no line matches.
std::optional<uid_t> socket_table_owner(std::string_view table, std::string_view local,
                                        std::string_view remote);

// The user that owns the far end of the TCP connection `fd` when that end is a socket of this
// machine (of its network namespace); none for a server elsewhere, or when the tables cannot be
// read.
std::optional<uid_t> local_server_owner(int fd);

// The owner of the token file that load_api_token reads for `path` (it, or else the fallback).
std::optional<uid_t> token_file_owner(const std::filesystem::path& path);

// Whether the server on connection `fd` may be sent the token of `token_path`: one that is not
// on this machine, or whose socket belongs to root, to this user or to the token file's owner.
// Otherwise the text that says who serves it.
std::expected<void, std::string> check_local_api_server(int fd,
                                                        const std::filesystem::path& token_path);

}  // namespace tavrine_agent::grpc
