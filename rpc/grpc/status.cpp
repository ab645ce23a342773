#include "rpc/grpc/status.hpp"

#include <charconv>

namespace rpc::grpc {

std::string_view code_description(Code code) {
  switch (code) {
    case Code::Ok:
      return "The operation completed successfully";
    case Code::Cancelled:
      return "The operation was cancelled";
    case Code::Unknown:
      return "Unknown error";
    case Code::InvalidArgument:
      return "Client specified an invalid argument";
    case Code::DeadlineExceeded:
      return "Deadline expired before operation could complete";
    case Code::NotFound:
      return "Some requested entity was not found";
    case Code::AlreadyExists:
      return "Some entity that we attempted to create already exists";
    case Code::PermissionDenied:
      return "The caller does not have permission to execute the specified operation";
    case Code::ResourceExhausted:
      return "Some resource has been exhausted";
    case Code::FailedPrecondition:
      return "The system is not in a state required for the operation's execution";
    case Code::Aborted:
      return "The operation was aborted";
    case Code::OutOfRange:
      return "Operation was attempted past the valid range";
    case Code::Unimplemented:
      return "Operation is not implemented or not supported";
    case Code::Internal:
      return "Internal error";
    case Code::Unavailable:
      return "The service is currently unavailable";
    case Code::DataLoss:
      return "Unrecoverable data loss or corruption";
    case Code::Unauthenticated:
      return "The request does not have valid authentication credentials";
  }
  return "Unknown error";
}

std::optional<std::string_view> find(const Metadata& md, std::string_view name) {
  for (const auto& [k, v] : md) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::string Status::display() const {
  std::string out = "code: '";
  out += code_description(code);
  out += "'";
  if (!message.empty()) {
    out += ", message: \"";
    out += message;
    out += "\"";
  }
  return out;
}

std::string percent_encode(std::string_view m) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(m.size());
  for (unsigned char c : m) {
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string percent_decode(std::string_view v) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size()) {
      int hi = digit(v[i + 1]);
      int lo = digit(v[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += v[i];
  }
  return out;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_unpadded(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (in.size() - i == 1) {
    std::uint32_t v = b(i) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const char* p = std::char_traits<char>::find(kB64, 64, c);
    if (!p) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

void append_status(Metadata& out, const Status& s) {
  out.emplace_back("grpc-status", std::to_string(static_cast<int>(s.code)));
  if (!s.message.empty()) out.emplace_back("grpc-message", percent_encode(s.message));
  if (!s.details.empty()) out.emplace_back("grpc-status-details-bin", base64_unpadded(s.details));
  for (const auto& kv : s.metadata) out.push_back(kv);
}

Status status_from(const Metadata& md) {
  Status s;
  auto code = find(md, "grpc-status");
  int value = -1;
  if (code) {
    auto [p, ec] = std::from_chars(code->data(), code->data() + code->size(), value);
    if (ec != std::errc() || p != code->data() + code->size()) value = -1;
  }
  s.code = (value >= 0 && value <= 16) ? static_cast<Code>(value) : Code::Unknown;
  if (auto m = find(md, "grpc-message")) s.message = percent_decode(*m);
  if (auto d = find(md, "grpc-status-details-bin")) s.details = base64_decode(*d).value_or("");
  return s;
}

}  // namespace rpc::grpc
