// The agent's HTTPS clients (network definitions, the controller's REST API, the login's provider)
// on libcurl, with one TLS client configuration: TLS 1.2 or 1.3, the server's certificate
// verified against the system's trust anchors and its name, no client certificate, ALPN "h2"
// then "http/1.1", and a key log only where the caller asks for one.
//
// A client is an immutable set of settings; each request opens and closes its own connection
// (no idle connection is kept). `send_blocking` blocks its thread and may run on any thread at
// once; `send` runs it on the runtime's blocking pool.
//
// Proxies come from the environment, in either case of their names: http_proxy for http,
// https_proxy for https, then all_proxy; no_proxy names the hosts reached directly, as does any
// host on this machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ip_addr.hpp"
#include "runtime/task.hpp"

namespace tavrine_agent::http_client {

inline constexpr std::string_view kUserAgent = "tavrine-agent/1.0.0-rc.5";

struct TlsClientConfig {
  // Appends the TLS secrets in the NSS key log format to the file named by SSLKEYLOGFILE (nothing
  // when that is unset).
  bool key_log = false;
  friend bool operator==(const TlsClientConfig&, const TlsClientConfig&) = default;
};

// Never fails.
TlsClientConfig build_tls_client_config(bool key_log);

// A host's addresses in place of libcurl's own lookup (for the URL's host; a redirect's host is
// looked up by libcurl). Blocking; runs on the request's thread.
using HostResolve =
    std::function<std::expected<std::vector<base::IpAddr>, std::string>(const std::string& host)>;

struct HttpClientSettings {
  std::chrono::milliseconds timeout{30000};  // the whole request, redirects included
  TlsClientConfig tls;
  bool system_resolver = true;
  // The physical interface the connections are bound to; none: the system's routes decide.
  std::optional<std::string> interface;
  std::optional<std::string> user_agent = std::string(kUserAgent);
  long max_redirects = 5;
  // When set, the URL's host name is looked up here, and only its addresses are tried; its
  // failure fails the request (Send, with its text). An address literal is not looked up, nor
  // the host of a request that goes through a proxy, which looks it up itself.
  HostResolve resolve;
  // The response body as received, not decoded as text (a binary body).
  bool binary_body = false;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // may carry a user name and password: sent as Basic authorization
  std::vector<std::pair<std::string, std::string>> headers;  // in this order
  std::optional<std::string> body;                           // none: no request body
  // application/x-www-form-urlencoded fields, for a form POST.
  std::vector<std::pair<std::string, std::string>> form;
  // A body read piece by piece while it goes out (an upload), sent with `length` as its
  // Content-Length: `read` fills up to the given bytes and returns how many, 0 at the end, or an
  // error text that aborts the transfer (a Send error with that text). Called on the sending
  // thread.
  struct BodySource {
    std::function<std::expected<std::size_t, std::string>(char*, std::size_t)> read;
    std::uint64_t length = 0;
  };
  std::optional<BodySource> body_source;
  // The response body handed over piece by piece as it arrives, in place of
  // `HttpResponse::body` (left empty, nothing decoded): called with the response's status and
  // each piece, on the sending thread; false aborts the transfer (a ReadBody error).
  std::function<bool(long status, std::string_view piece)> body_sink;
  // This request's own bound, in place of the client's time-out.
  std::optional<std::chrono::milliseconds> timeout;
  // The most bytes of `HttpResponse::body` kept; a longer body fails (ReadBody). None: no bound.
  std::optional<std::size_t> max_body;
};

struct HttpResponse {
  long status = 0;
  std::string content_type;
  // Decoded by the content type's charset (UTF-8 when none), invalid replaced; the bytes as
  // received for a client with `binary_body`.
  std::string body;
};

struct HttpError {
  enum class Kind { Send, ReadBody } kind = Kind::Send;
  std::string text;  // the transfer's failure, never the URL (which may hold credentials)
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings) : settings_(std::move(settings)) {}
  const HttpClientSettings& settings() const { return settings_; }

  // One exchange. A status outside 2xx is a response, not an error. Redirects are followed up to
  // the limit, to http and https only, and credentials never follow one to another host, port or
  // scheme. Fails with Send (connection, TLS, name resolution, time-out, too many redirects) or
  // ReadBody.
  std::expected<HttpResponse, HttpError> send_blocking(const HttpRequest& request) const;
  runtime::Task<std::expected<HttpResponse, HttpError>> send(HttpRequest request) const;

 private:
  HttpClientSettings settings_;
};

// The shared builder. Fails with the HTTP library's text when it cannot make a transfer at all.
std::expected<std::shared_ptr<const HttpClient>, std::string> build_http_client(
    std::chrono::milliseconds timeout, TlsClientConfig tls, bool system_resolver,
    std::optional<std::string> interface);

// The controller REST client: the key log switched by TAVRINE_CONTROLLER_KEYLOG_ENABLED (exactly
// "true"), pinned to `interface` when one is named. Logs whether it is pinned (debug).
std::expected<std::shared_ptr<const HttpClient>, std::string> build_controller_http_client(
    std::chrono::milliseconds timeout, std::optional<std::string> interface);

// Whether the URL's host is a loopback name or address (where plain http stays on the machine).
bool is_loopback_url(std::string_view url);

// The proxy the environment sets for URLs of `scheme` ("http", "https"); empty for none.
// NO_PROXY is not consulted.
std::string env_proxy(std::string_view scheme);

// "404 Not Found"; an unknown code gives "599 <unknown status code>".
std::string status_text(long code);

// Bytes in `charset` (as a Content-Type names it) to UTF-8, invalid sequences replaced by
// U+FFFD. An unknown charset is read as UTF-8.
std::string decode_text(std::string_view bytes, std::string_view content_type);

}  // namespace tavrine_agent::http_client
