// An in-process HTTP/2 super peer for tests: a server connection on nghttp2 that accepts
// CONNECT-UDP requests, answers them with the given response head, and runs a `TestProxy` on
// each accepted stream. Everything is futures for the caller's runtime (ManualRuntime or real).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "masque-proto/http_head.hpp"
#include "masque/h2/connection.hpp"
#include "masque/testing/test_proxy.hpp"

namespace masque::testing {

struct H2ProxyStream {
  h2::IncomingRequest request;
  TestProxy proxy;
  std::optional<base::Bytes> pending;  // output waiting for send window
  bool done = false;
};

class H2Proxy {
 public:
  H2Proxy(h2::Connection connection, masque_proto::ResponseHead response,
          TestProxy::Options options)
      : connection_(std::move(connection)), response_(std::move(response)), options_(options) {}

  // Drives the connection and every accepted tunnel; never ready while the connection lives.
  runtime::Poll<void> poll(runtime::Context& cx);

  std::vector<std::unique_ptr<H2ProxyStream>>& streams() { return streams_; }
  // Releases the receive window of every byte read (on by default).
  bool release_window = true;

 private:
  void pump(H2ProxyStream& s, runtime::Context& cx);

  h2::Connection connection_;
  masque_proto::ResponseHead response_;
  TestProxy::Options options_;
  std::vector<std::unique_ptr<H2ProxyStream>> streams_;
  bool ended_ = false;
};

// The response a super peer gives a bound CONNECT-UDP request it accepts.
masque_proto::ResponseHead bound_response(std::uint16_t status = 200);

}  // namespace masque::testing
