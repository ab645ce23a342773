#include "quorel/path.hpp"
#include "tavrine-p2p/endpoint/path_retirement.hpp"

namespace tavrine_p2p::endpoint::path_retirement {

std::optional<std::expected<void, quorel_proto::ClosePathError>> QuicRetirementTarget::close_path(
    std::uint32_t path_id) {
  auto path = conn_.path(quorel_proto::PathId{path_id});
  if (!path) return std::nullopt;
  return path->close();
}

void QuicRetirementTarget::close_connection(std::uint64_t code, std::string_view reason) {
  conn_.close(quorel_proto::VarInt::from_u64_or_die(code),
              std::span(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
}

std::optional<base::IpAddr> QuicRetirementTarget::local_ip() {
  auto path = conn_.path(quorel_proto::PathId{0});
  if (!path) return std::nullopt;
  auto ip = path->local_ip();
  if (!ip) return std::nullopt;
  return *ip;
}

}  // namespace tavrine_p2p::endpoint::path_retirement
