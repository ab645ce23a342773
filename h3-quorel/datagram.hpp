// QUIC datagrams of one connection for the HTTP/3 datagram layer: a sender that hands each
// encoded HTTP datagram to the QUIC layer at once, never waiting for room, and a receiver that
// yields every datagram arriving on the connection.
#pragma once

#include <memory>
#include <optional>

#include "h3-quorel/connection.hpp"
#include "h3/error.hpp"
#include "h3/transport.hpp"
#include "quorel/connection.hpp"

namespace h3_quorel {

h3::DatagramSendError datagram_send_error_to_h3(const quorel::SendDatagramError& e);

class H3DatagramSender final : public h3::transport::DatagramSender {
 public:
  explicit H3DatagramSender(quorel::Connection conn) : conn_(std::move(conn)) {}
  std::expected<void, h3::DatagramSendError> send(h3::Bytes datagram) override;
  std::optional<std::uint64_t> max_datagram_size() const override {
    return conn_.max_datagram_size();
  }

 private:
  quorel::Connection conn_;
};

class H3DatagramReceiver final : public h3::transport::DatagramReceiver {
 public:
  explicit H3DatagramReceiver(quorel::Connection conn);
  runtime::Poll<std::expected<h3::Bytes, h3::ConnectionError>> next(runtime::Context& cx) override;

 private:
  using Read = decltype(std::declval<const quorel::Connection&>().read_datagram());
  std::unique_ptr<Sequence<Read>> datagrams_;
};

}  // namespace h3_quorel
