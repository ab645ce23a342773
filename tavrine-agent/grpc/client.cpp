/*
 * Turns one API call into an authorized request on a cached gRPC connection, and turns every way
 * it can fail into a GrpcClientError. A call first builds its metadata from the token file, then
 * takes a copy of the channel, which is connected under the transport's lock if needed, and then
 * runs without that lock. The transport record is shared with the reply streams, so a failure seen
 * by a unary call or a stream makes the next call reconnect. The functions at the end build on
 * this to check status replies and login events and to choose a hint for the user.
 */
#include "tavrine-agent/grpc/client.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include "proto/agent.hpp"
#include "tavrine-agent/grpc/local_server.hpp"
#include "tavrine-agent/grpc/status_convert.hpp"

namespace tavrine_agent::grpc {
namespace {

namespace av1 = ::proto::agent::v1;
using ::rpc::grpc::Code;
using ::rpc::grpc::Status;
using K = GrpcClientError::Kind;

// Leaves the status at its default and io_kind empty; the token failures in auth_metadata fill in
// io_kind afterwards.
GrpcClientError error(K kind, std::string detail) {
  return GrpcClientError{kind, std::move(detail), {}, std::nullopt};
}

GrpcClientError request_failed(Status s) {
  return GrpcClientError{K::RequestFailed, {}, std::move(s), std::nullopt};
}

// Header value bytes: tab, 0x20..0x7e and 0x80 up.
bool header_safe(std::string_view v) {
  for (char c : v) {
    // Where char is signed, a byte from 0x80 up would be negative, compare below 0x20 and be
    // refused; the cast keeps it allowed.
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b == 0x7f)) return false;
  }
  return true;
}

// The first address of the base URL's host that is a TCP address.
std::expected<std::string, std::string> resolve_host(const base::Url& url) {
  std::string host(url.hostname());
  // A bracketed IPv6 literal is already numeric, so it skips the lookup: "[::1]" gives "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once per type. The family stays
  // unspecified, so IPv4 and IPv6 both qualify.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return std::unexpected(std::string(::gai_strerror(rc)));
  }
  std::string out;
  // Stops at the first address that converts to numeric text. The text is copied out of buf, so
  // the list can be freed before returning.
  for (addrinfo* ai = res; ai && out.empty(); ai = ai->ai_next) {
    char buf[NI_MAXHOST];
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) ==
        0) {
      out = buf;
    }
  }
  ::freeaddrinfo(res);
  if (out.empty()) return std::unexpected(std::string("no address"));
  return out;
}

}  // namespace

std::string GrpcClientError::to_string() const {
  switch (kind) {
    case K::AuthTokenReadFailed:
      return "Failed to read token file: " + detail;
    case K::ClientBuildFailed:
      return "Failed to build gRPC client: " + detail;
    case K::RequestUrlBuildFailed:
      return "gRPC request failed: invalid request URL: " + detail;
    case K::RequestFailed: {
      std::string out = fmt::format("gRPC request failed: code: '{}'",
                                    ::rpc::grpc::code_description(status.code));
      // An empty message leaves the text ending after the quoted code, with no dangling "message:"
      // part.
      if (!status.message.empty()) out += ", message: " + status.message;
      return out;
    }
    case K::ResponseParseFailed:
      return fmt::format(
          "Failed to parse gRPC response: {}. This may indicate a version mismatch. Please ensure "
          "the service is running the same Tavrine version and consider restarting it with: "
          "tavrine service restart",
          detail);
  }
  return detail;
}

// A server refused by the peer check (PermissionDenied) or a call that ran out of time
// (DeadlineExceeded) does not count as unreachable.
bool GrpcClientError::agent_unreachable() const {
  return kind == K::RequestFailed &&
         (status.code == Code::Unavailable || status.code == Code::Unknown);
}

std::expected<GrpcClient, GrpcClientError> GrpcClient::create(
    std::filesystem::path token_path, std::optional<std::string> client_name,
    std::optional<std::string_view> base_url) {
  auto url = base::Url::parse(base_url.value_or(kGrpcBaseUrl));
  if (!url)
    return std::unexpected(
        error(K::RequestUrlBuildFailed, std::string(base::to_string(url.error()))));
  return GrpcClient(std::move(token_path), std::move(client_name), std::move(*url));
}

std::expected<::rpc::grpc::Metadata, GrpcClientError> GrpcClient::auth_metadata() const {
  auto token = auth::load_api_token(token_path_);
  if (!token) {
    GrpcClientError e = error(K::AuthTokenReadFailed, token.error().message);
    e.io_kind = token.error().kind;
    return std::unexpected(std::move(e));
  }
  // The check covers the whole header value, so a line break left inside the token fails here,
  // before any connection is made.
  std::string value = "Bearer " + *token;
  if (!header_safe(value)) {
    GrpcClientError e =
        error(K::AuthTokenReadFailed, "authentication token contains invalid characters");
    e.io_kind = std::errc::invalid_argument;
    return std::unexpected(std::move(e));
  }
  ::rpc::grpc::Metadata md{{"authorization", std::move(value)}};
  constexpr std::string_view kUi = "tavrine-ui/";
  // The name "tavrine-ui/1.4" sends "1.4". A version with a forbidden byte is left out and the
  // call goes on, since only the token is required.
  if (client_name_ && client_name_->size() >= kUi.size() && client_name_->starts_with(kUi)) {
    std::string version = client_name_->substr(kUi.size());
    if (header_safe(version)) md.emplace_back("tavrine-ui-version", std::move(version));
  }
  return md;
}

// Takes the transport's lock itself, so a caller must not already hold it: std::mutex is not
// recursive.
void mark_client_transport_stale(GrpcClientTransport& transport, const Status& status) {
  if (status.code == Code::Unavailable || status.code == Code::Unknown) {
    std::lock_guard lock(transport.mutex);
    transport.needs_reconnect = true;
  }
}

std::expected<::rpc::grpc::BlockingClient, GrpcClientError> GrpcClient::channel() const {
  // Held through the lookup and the connect, so threads arriving together wait and then share the
  // one new connection instead of each opening their own.
  std::lock_guard lock(transport_->mutex);
  if (!transport_->needs_reconnect && transport_->channel && !transport_->channel->broken()) {
    return *transport_->channel;
  }
  transport_->channel.reset();
  transport_->needs_reconnect = true;  // until a connection stands
  bool tls = base_url_.scheme() == "https";
  // The scheme decides only when the URL names no port: 443 for "https", otherwise 80.
  std::uint16_t port = base_url_.port().value_or(tls ? 443 : 80);
  auto host = resolve_host(base_url_);
  if (!host) {
    return std::unexpected(
        request_failed(Status(Code::Unavailable, "error trying to connect: " + host.error())));
  }
  ::rpc::grpc::ConnectOptions options;
  options.max_receive = kClientMaxReceive;
  if (tls) {
    std::string name(base_url_.hostname());
    // The TLS name takes no brackets either: "[::1]" has 5 characters, and substr(1, 3) leaves
    // "::1".
    if (name.size() >= 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
    options.tls = ::rpc::grpc::ConnectOptions::Tls{std::move(name), {}};
  }
  // Any local user may listen on the API's port while the agent is down: the token goes only to
  // a server the agent's side owns.
  bool refused = false;
  // The lambda refers to locals of this function, so it must not run after channel() returns.
  // Setting refused lets the failure below be told apart from an ordinary connect error.
  options.check_peer = [&](int fd) {
    auto ok = check_local_api_server(fd, token_path_);
    refused = !ok;
    return ok;
  };
  auto c = ::rpc::grpc::BlockingClient::connect(*host, port, std::move(options));
  if (!c) {
    // PermissionDenied rather than Unavailable, so agent_unreachable() stays false for a server
    // that did answer.
    if (refused) return std::unexpected(request_failed(Status(Code::PermissionDenied, c.error())));
    return std::unexpected(
        request_failed(Status(Code::Unavailable, "error trying to connect: " + c.error())));
  }
  transport_->channel.emplace(std::move(*c));
  transport_->needs_reconnect = false;
  return *transport_->channel;
}

std::expected<std::vector<std::uint8_t>, GrpcClientError> GrpcClient::unary(
    std::string_view path, std::vector<std::uint8_t> request) const {
  auto md = auth_metadata();
  if (!md) return std::unexpected(md.error());
  auto channel = this->channel();
  if (!channel) return std::unexpected(channel.error());
  auto r = channel->call(path, *md, {std::move(request)}, kUnaryCallBound);
  if (r.status.code != Code::Ok) {
    // Decides by the code alone: a DeadlineExceeded or an application error keeps the connection
    // for the next call.
    mark_client_transport_stale(*transport_, r.status);
    return std::unexpected(request_failed(std::move(r.status)));
  }
  // An OK status with no message is still a failure, because front() below needs one. The
  // connection is not marked stale for it.
  if (r.messages.empty()) {
    return std::unexpected(request_failed(Status(Code::Internal, "Missing response message.")));
  }
  return std::move(r.messages.front());
}

std::expected<::rpc::grpc::ClientStream, GrpcClientError> GrpcClient::open_raw(
    std::string_view path, std::optional<std::vector<std::uint8_t>> request) const {
  auto md = auth_metadata();
  if (!md) return std::unexpected(md.error());
  auto channel = this->channel();
  if (!channel) return std::unexpected(channel.error());
  auto stream = channel->open(path, *md);
  // With a request, the sending side closes right after it. Without one it stays open for the
  // caller's own sends.
  if (request) {
    // A failed send shows as the stream's end on the first read.
    stream.send(*request);
    stream.close_send();
  }
  return stream;
}

std::expected<agent::status::AgentStatus, GrpcClientError> fetch_status(
    const GrpcClient& client, const std::function<void(av1::GetStatusResponse&)>& prepare) {
  auto reply = client.call<av1::GetStatusResponse>("/tavrine.agent.v1.AgentService/GetStatus",
                                                   av1::GetStatusRequest{});
  // Bytes that do not decode have already failed inside call() as RequestFailed with Internal;
  // ResponseParseFailed below means a decoded reply that did not convert.
  if (!reply) return std::unexpected(reply.error());
  if (prepare) prepare(*reply);
  auto status = status_from_proto(std::move(*reply));
  if (!status) return std::unexpected(error(K::ResponseParseFailed, status.error()));
  return std::move(*status);
}

std::expected<av1::LoginEvent, GrpcClientError> login_event_stream_item(
    GrpcStream<av1::LoginEvent>& stream, std::string_view end_text) {
  auto item = stream.next();
  // Two layers to unwrap in order: the outer one holds the stream's error, the inner one is empty
  // once the stream ended with OK. Only after both checks may the event be read.
  if (!item) return std::unexpected(std::move(item.error()));
  if (!*item) return std::unexpected(error(K::ResponseParseFailed, std::string(end_text)));
  auto& event = **item;
  if (std::holds_alternative<std::monostate>(event.event)) {
    return std::unexpected(error(K::ResponseParseFailed, "missing login event payload"));
  }
  // A LoginFailed that carries a message is a normal event and is returned to the caller as a
  // value, not as an error.
  if (const auto* failed = std::get_if<av1::LoginFailed>(&event.event);
      failed && failed->message.empty()) {
    return std::unexpected(error(K::ResponseParseFailed, "missing login failure message"));
  }
  return std::move(event);
}

std::optional<std::string> describe_agent_connection_error(const GrpcClientError& e) {
  if (e.kind != K::AuthTokenReadFailed) return std::nullopt;
  // An empty string, unlike nullopt, still tells the caller that the token file was the cause, but
  // without the install advice, as the file is there and merely unreadable to this user.
  if (e.io_kind == std::errc::permission_denied) return std::string();
  return std::string(
      "Please make sure the Tavrine service has been installed and started:\n"
      "  tavrine service install\n"
      "  tavrine service start\n\n");
}

}  // namespace tavrine_agent::grpc
