// Handles of the paths of a multipath connection, and the future of opening one.
//
// A `Path` may outlive its path: once the protocol discards it, `stats` answers from the final
// statistics kept for as long as a handle of that id lives, while the other operations answer
// none. Every operation takes the connection lock for one protocol call.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <variant>

#include "quorel/connection.hpp"

namespace quorel {

// `local_ip` of a path the connection no longer has.
struct PathGone {
  friend bool operator==(PathGone, PathGone) = default;
};

class Path {
 public:
  // A new handle for `id`; counts it in the connection's path-handle map.
  static Path make(const ConnectionRef& conn, PathId id);
  Path(Path&& other) noexcept = default;
  Path& operator=(Path&&) = delete;
  ~Path();

  PathId id() const { return id_; }
  PathStats stats() const;
  std::optional<PathStatus> status() const;
  std::expected<PathStatus, quorel_proto::SetPathStatusError> set_status(PathStatus status);
  std::optional<quorel_proto::SocketAddr> remote_address() const;
  std::expected<std::optional<quorel_proto::IpAddr>, PathGone> local_ip() const;
  // Abandons the path with APPLICATION_ABANDON_PATH.
  std::expected<void, quorel_proto::ClosePathError> close();
  // None when the connection has no such path.
  std::optional<ObservedAddressStream> observed_address_stream() const;

 private:
  Path(ConnectionRef conn, std::shared_ptr<std::atomic<std::uint64_t>> count, PathId id)
      : conn_(std::move(conn)), count_(std::move(count)), id_(id) {}
  ConnectionRef conn_;
  std::shared_ptr<std::atomic<std::uint64_t>> count_;
  PathId id_;
};

// Yields a `Path` once the new path is validated, or why it could not be opened.
class OpenPath {
 public:
  static OpenPath rejected(PathError e) { return OpenPath(Rejected{std::move(e)}); }
  static OpenPath ready(ConnectionRef conn, PathId id) { return OpenPath(Ready{std::move(conn), id}); }
  static OpenPath pending(ConnectionRef conn, PathId id,
                          runtime::watch::Receiver<std::optional<OpenPathResult>> rx) {
    return OpenPath(Waiting{std::move(conn), id, std::move(rx)});
  }

  runtime::Poll<std::expected<Path, PathError>> poll(runtime::Context& cx);
  // The id of the path being opened; none when rejected.
  std::optional<PathId> path_id() const;

 private:
  struct Rejected {
    PathError error;
  };
  struct Ready {
    ConnectionRef conn;
    PathId id;
  };
  struct Waiting {
    ConnectionRef conn;
    PathId id;
    runtime::watch::Receiver<std::optional<OpenPathResult>> rx;
  };
  explicit OpenPath(std::variant<Rejected, Ready, Waiting> s) : state_(std::move(s)) {}
  std::variant<Rejected, Ready, Waiting> state_;
};

// APPLICATION_ABANDON_PATH, the code of a path closed by the application.
inline constexpr std::uint64_t kApplicationAbandonPath = 0x3E;

}  // namespace quorel
