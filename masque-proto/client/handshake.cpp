#include "masque-proto/client/handshake.hpp"

#include <limits>

#include "base/fatal.hpp"

namespace masque_proto::client {

std::expected<std::pair<CompressionHandshake, base::Bytes>, CapsuleEncodeError>
start_compressed_tunnel(bool http_datagrams, std::uint64_t stream_id, Duration timeout,
                        Instant now) {
  MasqueClient client(timeout, http_datagrams);
  if (!client.create_tunnel(stream_id)) {
    base::fatal("a machine holds one tunnel; starting it cannot reach the limit");
  }
  if (!client.set_connected(stream_id, now)) base::fatal("the tunnel was started two lines up");
  base::BytesMut first;
  if (auto ok = encode_compression_assign({2, IpVersion::Any, std::nullopt}, first); !ok) {
    return std::unexpected(ok.error());
  }
  return std::pair{CompressionHandshake{std::move(client), {}, stream_id, false, false},
                   first.freeze()};
}

std::expected<HandshakeProgress, CapsuleDecodeError> run_handshake_capsules(MasqueClient& client,
                                                                            std::uint64_t stream_id,
                                                                            RecvBuffer& buffer,
                                                                            bool* blocked) {
  if (blocked) *blocked = false;
  while (!buffer.empty()) {
    if (const MasqueTunnel* t = client.tunnel(stream_id);
        t && t->control_queue.size() >= kAnswerQueueBound) {
      std::span<const std::uint8_t> head = buffer.view();
      if (read_varint(head).value_or(capsule_type::kDatagram) != capsule_type::kDatagram) {
        if (blocked) *blocked = true;
        return HandshakeProgress::Pending;
      }
    }
    const std::size_t before = buffer.size();
    auto capsule = read_capsule(buffer);
    if (!capsule) {
      if (capsule.error().kind == CapsuleDecodeError::Kind::UnexpectedEnd) {
        return HandshakeProgress::Pending;
      }
      return std::unexpected(capsule.error());
    }
    if (auto* ack = std::get_if<CompressionAckCapsule>(&*capsule); ack && ack->context_id == 2) {
      const bool held = client.tunnel(stream_id) != nullptr;
      client.set_active(stream_id);
      return held ? HandshakeProgress::Established : HandshakeProgress::Refused;
    }
    if (auto* close = std::get_if<CompressionCloseCapsule>(&*capsule);
        close && close->context_id == 2) {
      return HandshakeProgress::Refused;
    }
    if (!std::holds_alternative<DatagramCapsule>(*capsule)) {
      if (auto answer = client.handle_capsule(stream_id, std::move(*capsule))) {
        client.queue_answer(stream_id, std::move(*answer));
      }
      const MasqueTunnel* t = client.tunnel(stream_id);
      if (!t) return HandshakeProgress::Refused;
      if (t->state == TunnelState::Active) return HandshakeProgress::Established;
    }
    if (buffer.size() == before) return HandshakeProgress::Pending;
  }
  return HandshakeProgress::Pending;
}

HandshakeOutcome feed_handshake_input(CompressionHandshake& m, base::Bytes bytes, Instant now) {
  using Kind = HandshakeOutcome::Kind;
  if (m.finished) return {};
  const bool brought = !bytes.empty();
  m.recv.extend(std::move(bytes));
  auto progress = run_handshake_capsules(m.client, m.stream_id, m.recv, &m.blocked_on_answers);
  if (!progress) {
    m.finished = true;
    HandshakeOutcome out{Kind::Capsule, std::nullopt, {}, progress.error()};
    return out;
  }
  switch (*progress) {
    case HandshakeProgress::Established: {
      m.finished = true;
      HandshakeOutcome out{Kind::Established, std::move(m.client), m.recv.take(), {}};
      m.client = MasqueClient(std::chrono::seconds(5), out.client->http_datagrams());
      return out;
    }
    case HandshakeProgress::Refused:
      m.finished = true;
      return {Kind::Refused, std::nullopt, {}, {}};
    case HandshakeProgress::Pending:
      break;
  }
  const MasqueTunnel* t = m.client.tunnel(m.stream_id);
  if ((brought || m.blocked_on_answers) && t && !t->control_queue.empty()) return {};
  auto deadline = m.client.earliest_deadline();
  if (!deadline || *deadline > now) return {};
  m.finished = true;
  m.client.poll_timeouts(now);
  return {Kind::TimedOut, std::nullopt, {}, {}};
}

HandshakeOutput next_handshake_output(CompressionHandshake& m) {
  using Kind = HandshakeOutput::Kind;
  if (m.finished) return {};
  base::BytesMut out;
  if (m.client.poll_transmit(m.stream_id, std::numeric_limits<std::size_t>::max(), out)) {
    return {Kind::Write, out.freeze(), {}};
  }
  if (auto deadline = m.client.earliest_deadline()) return {Kind::Deadline, {}, *deadline};
  return {};
}

bool handshake_has_backlog(const CompressionHandshake& m) {
  if (m.finished || !m.blocked_on_answers) return false;
  const MasqueTunnel* t = m.client.tunnel(m.stream_id);
  return t && t->control_queue.size() < kAnswerQueueBound;
}

}  // namespace masque_proto::client
