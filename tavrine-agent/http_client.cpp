#include "tavrine-agent/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <iconv.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/http_status.hpp"
#include "base/log/log.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "runtime/core.hpp"
#include "tavrine-agent/agent/env.hpp"
#include "tavrine-controller-api/ip.hpp"
#include "tavrine-agent/dns_failover.hpp"

namespace tavrine_agent::http_client {
namespace {

constexpr std::string_view kLog = "tavrine_agent::http_client";

void curl_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodyReader {
  const HttpRequest::BodySource* source;
  std::string error;
};

std::size_t read_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* reader = static_cast<BodyReader*>(user);
  auto got = reader->source->read(data, size * n);
  if (!got) {
    reader->error = std::move(got.error());
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

// The pinned-address line ("host:port:a,[b]") for the URL's host; empty for an address literal
// or a URL without a known port.
std::expected<std::string, std::string> resolve_entry(const base::Url& url,
                                                      const HostResolve& resolve) {
  if (url.host_kind() != base::UrlHostKind::kDomain) return std::string();
  auto port = url.port_or_known_default();
  if (!port) return std::string();
  std::string host(url.hostname());
  auto addrs = resolve(host);
  if (!addrs) return std::unexpected(std::move(addrs.error()));
  if (addrs->empty()) return std::unexpected(std::string("name resolution gave no address"));
  std::string line = fmt::format("{}:{}:", host, *port);
  for (std::size_t i = 0; i < addrs->size(); ++i) {
    const auto& a = (*addrs)[i];
    if (i) line += ',';
    line += a.is_v4() ? base::to_string(a) : "[" + base::to_string(a) + "]";
  }
  return line;
}

std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The body kept whole, up to the request's bound; past it the transfer is aborted.
struct Collected {
  std::string bytes;
  std::optional<std::size_t> max;
  bool over = false;
};
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* c = static_cast<Collected*>(user);
  if (c->max && size * n > *c->max - c->bytes.size()) {
    c->over = true;
    return 0;
  }
  c->bytes.append(data, size * n);
  return size * n;
}

// A body handed to the caller's sink with the response's status; false aborts the transfer.
struct SinkTarget {
  const std::function<bool(long, std::string_view)>* sink;
  CURL* handle;
};
std::size_t to_sink(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<SinkTarget*>(user);
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  return (*t->sink)(status, std::string_view(data, size * n)) ? size * n : 0;
}

// The key log the TLS configuration attaches: appended line by line to SSLKEYLOGFILE.
void write_key_log_line(const SSL*, const char* line) {
  const char* path = std::getenv("SSLKEYLOGFILE");
  if (!path || !*path) return;
  static std::mutex lock;
  std::lock_guard guard(lock);
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line);
    std::fclose(f);
  } else {
    BASE_LOG_WARN(kLog, "cannot open the TLS key log file {}", path);
  }
}

// libcurl's OpenSSL context, after libcurl has set it up: the key log exactly as configured
// (libcurl would otherwise follow SSLKEYLOGFILE for every client).
CURLcode set_up_ssl_context(CURL*, void* ctx, void* user) {
  auto* tls = static_cast<const TlsClientConfig*>(user);
  SSL_CTX_set_keylog_callback(static_cast<SSL_CTX*>(ctx),
                              tls->key_log ? &write_key_log_line : nullptr);
  return CURLE_OK;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Whether NO_PROXY (in either case) leaves `host` direct: "*" leaves every host, and each name
// of its comma-separated list the name itself and every name under it (a leading dot ignored).
// Only whether our own lookup is needed rests on this; where the request goes is libcurl's, from
// the same variable.
bool no_proxy_covers(std::string_view host) {
  std::string list = env_value("no_proxy");
  if (list.empty()) list = env_value("NO_PROXY");
  std::string h = lower(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    std::string_view entry =
        tavrine_controller_api::ip::trim(std::string_view(list).substr(at, comma - at));
    at = comma + 1;
    if (entry == "*") return true;
    if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
    if (entry.empty()) continue;
    std::string e = lower(entry);
    if (h == e || (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.'))
      return true;
  }
  return false;
}

bool is_loopback(const base::Url& url) {
  std::string_view h = url.hostname();
  if (h == "localhost" || h.ends_with(".localhost") || h == "[::1]") return true;
  return h.starts_with("127.") && url.host_kind() == base::UrlHostKind::kIpv4;
}

// Whether a proxy setting ("host:port" or a URL) names this machine.
bool proxy_is_local(const std::string& proxy) {
  return is_loopback_url(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy);
}

std::string charset_of(std::string_view content_type) {
  std::string ct = lower(content_type);
  auto at = ct.find("charset=");
  if (at == std::string::npos) return {};
  std::string cs = ct.substr(at + 8);
  if (auto end = cs.find(';'); end != std::string::npos) cs.resize(end);
  while (!cs.empty() && (cs.back() == ' ' || cs.back() == '\t')) cs.pop_back();
  if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
  return cs;
}

}  // namespace

bool is_loopback_url(std::string_view text) {
  auto url = base::Url::parse(text);
  return url && is_loopback(*url);
}

std::string env_proxy(std::string_view scheme) {
  std::string p;
  if (scheme == "http") {
    // Either case, as the names are read where they are not case-sensitive; libcurl by itself
    // takes only the lower-case one for http.
    p = env_value("http_proxy");
    if (p.empty()) p = env_value("HTTP_PROXY");
  } else if (scheme == "https") {
    p = env_value("https_proxy");
    if (p.empty()) p = env_value("HTTPS_PROXY");
  }
  if (p.empty()) p = env_value("all_proxy");
  if (p.empty()) p = env_value("ALL_PROXY");
  return p;
}

TlsClientConfig build_tls_client_config(bool key_log) {
  return TlsClientConfig{key_log};
}

std::string status_text(long code) {
  return base::http_status_text(code);
}

std::string decode_text(std::string_view bytes, std::string_view content_type) {
  std::string cs = charset_of(content_type);
  if (cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii")
    return base::utf8_lossy(bytes);
  iconv_t cd = iconv_open("UTF-8", cs.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return base::utf8_lossy(bytes);
  std::string out;
  std::string in(bytes);
  char* src = in.data();
  std::size_t left = in.size();
  char buf[4096];
  while (left > 0) {
    char* dst = buf;
    std::size_t room = sizeof buf;
    std::size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buf, static_cast<std::size_t>(dst - buf));
    if (r == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      // An invalid or cut-off sequence: one replacement character, then on past the byte.
      out += "\xEF\xBF\xBD";
      ++src;
      --left;
    }
  }
  iconv_close(cd);
  return base::utf8_lossy(out);
}

std::expected<HttpResponse, HttpError> HttpClient::send_blocking(const HttpRequest& req) const {
  curl_init_once();
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(HttpError{HttpError::Kind::Send, "the transfer could not start"});
  const auto& s = settings_;
  Collected collected{{}, req.max_body};
  std::string& body = collected.bytes;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, s.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, s.max_redirects);
  // Credentials go to the origin they were given for, never across a redirect.
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  // A proxy cannot reach this machine's own services, and a plain-http request to one may carry
  // a credential; elsewhere the environment's proxy applies.
  const auto parsed = base::Url::parse(req.url);
  std::string proxy;
  bool proxied = false;
  if (parsed && is_loopback(*parsed)) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  } else if (parsed) {
    proxy = env_proxy(parsed->scheme());
    if (parsed->scheme() == "http" && env_value("http_proxy").empty() && !proxy.empty())
      curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    proxied = !proxy.empty() && !no_proxy_covers(parsed->hostname());
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(req.timeout.value_or(s.timeout).count()));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  SinkTarget sink{&req.body_sink, h};
  if (req.body_sink) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &to_sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &collected);
  }
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &set_up_ssl_context);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &s.tls);
  if (s.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, s.user_agent->c_str());
  std::string pin;
  // A proxy on this machine is not reached through the uplink.
  if (s.interface && !(proxied && proxy_is_local(proxy))) {
    pin = "if!" + *s.interface;
    curl_easy_setopt(h, CURLOPT_INTERFACE, pin.c_str());
  }
  curl_slist* pinned = nullptr;
  // A proxied request's host name is the proxy's to look up: where the outside names resolve
  // only at the proxy, a lookup here would fail, or wait out its time-outs first.
  // A URL that does not parse is libcurl's to refuse.
  if (s.resolve && parsed && !proxied) {
    auto entry = resolve_entry(*parsed, s.resolve);
    if (!entry) {
      curl_easy_cleanup(h);
      return std::unexpected(HttpError{HttpError::Kind::Send, std::move(entry.error())});
    }
    if (!entry->empty()) {
      pinned = curl_slist_append(nullptr, entry->c_str());
      curl_easy_setopt(h, CURLOPT_RESOLVE, pinned);
    }
  }
  curl_slist* headers = nullptr;
  std::vector<std::string> lines;
  for (const auto& [name, value] : req.headers) {
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    headers = curl_slist_append(headers, lines.back().c_str());
  }
  // libcurl adds none of its own that a caller did not ask for.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  std::string form;
  if (!req.form.empty()) {
    for (const auto& [k, v] : req.form) {
      char* ek = curl_easy_escape(h, k.data(), static_cast<int>(k.size()));
      char* ev = curl_easy_escape(h, v.data(), static_cast<int>(v.size()));
      if (!form.empty()) form += '&';
      form += fmt::format("{}={}", ek, ev);
      curl_free(ek);
      curl_free(ev);
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  } else if (req.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body->size()));
  }
  BodyReader reader{req.body_source ? &*req.body_source : nullptr, {}};
  if (req.body_source) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_body);
    curl_easy_setopt(h, CURLOPT_READDATA, &reader);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_source->length));
  }
  if (req.method == "GET" && !req.body && req.form.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  char* ct = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &ct);
  std::string content_type = ct ? ct : "";
  curl_slist_free_all(headers);
  curl_slist_free_all(pinned);
  curl_easy_cleanup(h);
  // The headers and form may hold a token: wiped before they go.
  for (auto& l : lines) OPENSSL_cleanse(l.data(), l.size());
  if (!form.empty()) OPENSSL_cleanse(form.data(), form.size());
  if (rc != CURLE_OK) {
    // libcurl's own message may quote the URL; the transfer's error name alone is shown, with
    // the detail when it names no URL.
    if (rc == CURLE_ABORTED_BY_CALLBACK && !reader.error.empty()) {
      return std::unexpected(HttpError{HttpError::Kind::Send, std::move(reader.error)});
    }
    if (collected.over) {
      return std::unexpected(
          HttpError{HttpError::Kind::ReadBody,
                    fmt::format("the response body is larger than {} bytes", *req.max_body)});
    }
    std::string text = curl_easy_strerror(rc);
    std::string detail = errbuf;
    if (!detail.empty() && detail.find("://") == std::string::npos &&
        detail.find('@') == std::string::npos) {
      text += ": " + detail;
    }
    // Once a status has come, what fails (the time-out too) fails the reading of the body.
    auto kind = (rc == CURLE_WRITE_ERROR || rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE ||
                 rc == CURLE_OPERATION_TIMEDOUT) &&
                        status != 0
                    ? HttpError::Kind::ReadBody
                    : HttpError::Kind::Send;
    return std::unexpected(HttpError{kind, std::move(text)});
  }
  if (s.binary_body) return HttpResponse{status, content_type, std::move(body)};
  return HttpResponse{status, content_type, decode_text(body, content_type)};
}

runtime::Task<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  // The job holds its own copy of the settings: it may outlive this client.
  auto job = runtime::spawn_blocking(
      [client = *this, req = std::move(request)] { return client.send_blocking(req); });
  auto r = co_await std::move(job);
  if (!r) co_return std::unexpected(HttpError{HttpError::Kind::Send, "the request was dropped"});
  co_return std::move(*r);
}

std::expected<std::shared_ptr<const HttpClient>, std::string> build_http_client(
    std::chrono::milliseconds timeout, TlsClientConfig tls, bool system_resolver,
    std::optional<std::string> interface) {
  curl_init_once();
  if (!curl_version_info(CURLVERSION_NOW)) return std::unexpected("the HTTP library is unusable");
  HttpClientSettings s;
  s.timeout = timeout;
  s.tls = tls;
  s.system_resolver = system_resolver;
  s.interface = std::move(interface);
  s.resolve = dns_failover::http_resolve();
  return std::make_shared<const HttpClient>(std::move(s));
}

std::expected<std::shared_ptr<const HttpClient>, std::string> build_controller_http_client(
    std::chrono::milliseconds timeout, std::optional<std::string> interface) {
  if (interface) {
    BASE_LOG_DEBUG(kLog, "controller REST client pinned to the physical interface",
                   base::log::kv("interface", *interface));
  } else {
    BASE_LOG_DEBUG(kLog, "controller REST client left unpinned: no primary interface to name");
  }
  bool key_log = agent::env::env_flag("CONTROLLER_KEYLOG_ENABLED", false);
  return build_http_client(timeout, build_tls_client_config(key_log), false, std::move(interface));
}

}  // namespace tavrine_agent::http_client
