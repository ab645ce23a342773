/*
 * Appends QUIC packets to one shared byte buffer, datagram after datagram, and seals each packet
 * in place. A datagram has to be opened in TransmitBuf first; PacketBuilder's constructor then
 * picks the keys and writes the header, frames are appended behind it, and finish adds padding and
 * tag, seals and counts the packet. Both classes work on the same vector, so its size is the write
 * position and offsets count from the start of the batch. The counts that finish raises are those
 * confidentiality_check reads before a later packet.
 */
#include "quorel-proto/packet_builder.hpp"

#include <algorithm>

#include "base/log/log.hpp"

namespace quorel_proto {

namespace {
constexpr std::string_view kBufLog = "quorel_proto::connection::transmit_buf";
constexpr std::string_view kLog = "quorel_proto::connection::packet_builder";
}  // namespace

// A limit of 0 is raised to 1. Clearing keeps the vector's capacity, so a reused buffer need not
// allocate again for a batch that fits.
TransmitBuf::TransmitBuf(std::vector<std::uint8_t>& buf, std::size_t datagram_limit,
                         std::size_t segment_size)
    : buf_(buf), limit_(std::max<std::size_t>(datagram_limit, 1)), segment_size_(segment_size) {
  buf_.clear();
}

void TransmitBuf::start_new_datagram_with_size(std::size_t size) {
  const bool whole_batch = size == segment_size_;
  // The first datagram begins at offset 0, so the buffer's size is its real length, and that
  // becomes the segment size of the batch. whole_batch has to be taken before this, against the
  // size still in force.
  if (count_ == 1) segment_size_ = buf_.size();
  // A datagram shorter than the segment must be the last, so the limit drops to the count
  // including this one: with two 900-byte datagrams open and 500 asked for, it becomes 3.
  if (count_ >= 1 && size < segment_size_) limit_ = count_ == SIZE_MAX ? count_ : count_ + 1;
  start_ = buf_.size();
  end_ = start_ + size;
  // A second datagram reserves the whole batch at once, so that later ones do not reallocate. The
  // first reserves its own size only: most transmits of a quiet connection are one datagram, and
  // each connection keeps its buffers' room for its life.
  const bool batching = whole_batch && count_ >= 1;
  // For a limit of 43 and segments of 1452 bytes, the second datagram asks for 62436 bytes.
  const std::size_t want = batching ? std::max(end_, limit_ * segment_size_) : end_;
  if (want > buf_.capacity()) buf_.reserve(want);
  ++count_;
}

void TransmitBuf::clip_datagram_size() {
  if (buf_.size() < segment_size_) {
    BASE_LOG_TRACE(kBufLog, "clipped datagram size", base::log::kv("segment_size", buf_.size()),
                   base::log::kv("prev_segment_size", segment_size_));
  }
  // The buffer's size equals the datagram's length only while the sole datagram starts at 0. With
  // end_ at the same point, datagram_remaining gives 0 and the next datagram starts right behind.
  segment_size_ = buf_.size();
  end_ = buf_.size();
}

LimitAction confidentiality_check(const KeyState& keys, SpaceId space, bool use_zero_rtt) {
  const std::size_t i = static_cast<std::size_t>(space);
  if (use_zero_rtt && keys.zero_rtt_keys) {
    const auto limit = keys.zero_rtt_keys->packet->confidentiality_limit();
    const auto sent = keys.zero_rtt_keys->packets_sent_with_keys;
    // The subtraction stops at 0, since an unsigned wrap past the limit would read as a huge
    // allowance. With a limit of 100, 98 sent proceeds, 99 closes in this packet and 100 drains.
    const auto left = limit > sent ? limit - sent : 0;
    return left == 0   ? LimitAction::Drain
           : left == 1 ? LimitAction::CloseInThisPacket
                       : LimitAction::Proceed;
  }
  const auto& k = keys.keys[i];
  if (!k) fatal("tried to build packet without encryption keys");
  const auto limit = k->packet.local->confidentiality_limit();
  const auto sent = keys.packets_sent_with_keys[i];
  // 1-RTT keys can be replaced, so reaching the smaller of phase budget and AEAD limit asks for an
  // update where the other levels would close or drain.
  if (space == SpaceId::Data) {
    return sent >= std::min(keys.key_phase_budget, limit) ? LimitAction::KeyUpdateDue
                                                          : LimitAction::Proceed;
  }
  const auto left = limit > sent ? limit - sent : 0;
  return left == 0   ? LimitAction::Drain
         : left == 1 ? LimitAction::CloseInThisPacket
                     : LimitAction::Proceed;
}

namespace {

struct LevelKeys {
  const crypto::HeaderKey* header;
  const crypto::PacketKey* packet;
  EncryptionLevel level;
};

// The pointers are borrowed from `keys`, which has to outlive the builder holding them. Installed
// keys of the space win; 0-RTT keys serve only a Data packet while 1-RTT keys are absent.
LevelKeys level_keys(const KeyState& keys, SpaceId space, bool use_zero_rtt) {
  const auto& k = keys.keys[static_cast<std::size_t>(space)];
  if (k) {
    const auto level = space == SpaceId::Initial     ? EncryptionLevel::Initial
                       : space == SpaceId::Handshake ? EncryptionLevel::Handshake
                                                     : EncryptionLevel::OneRtt;
    return {k->header.local.get(), k->packet.local.get(), level};
  }
  if (space == SpaceId::Data && use_zero_rtt && keys.zero_rtt_keys) {
    return {keys.zero_rtt_keys->header.get(), keys.zero_rtt_keys->packet.get(),
            EncryptionLevel::ZeroRtt};
  }
  fatal("tried to send packet without keys");
}

}  // namespace

PacketBuilder::PacketBuilder(TransmitBuf& buf, const KeyState& keys, const Params& p, Rng& rng)
    : buf_(buf), space_(p.space), path_id_(p.path_id), number_(p.number) {
  const auto lk = level_keys(keys, p.space, p.use_zero_rtt);
  level_ = lk.level;
  header_key_ = lk.header;
  packet_key_ = lk.packet;
  tag_len_ = lk.packet->tag_len();
  const auto pn = PacketNumber::create(p.number, p.largest_acked);
  auto& out = buf_.buffer();
  switch (level_) {
    case EncryptionLevel::Initial:
      encode_ = Header(header::Initial{p.dst_cid, p.src_cid, p.token, pn, p.version}).encode(out);
      break;
    case EncryptionLevel::ZeroRtt:
      encode_ =
          Header(header::Long{LongType::ZeroRtt, p.dst_cid, p.src_cid, pn, p.version}).encode(out);
      break;
    case EncryptionLevel::Handshake:
      encode_ = Header(header::Long{LongType::Handshake, p.dst_cid, p.src_cid, pn, p.version})
                    .encode(out);
      break;
    case EncryptionLevel::OneRtt:
      encode_ = encode_short_header(p.spin, keys.key_phase, p.dst_cid, pn, out);
      break;
  }
  // The flip has to precede sealing, because the header is the AEAD's associated data. Header
  // protection masks only low bits of the first byte, so 0x40 stays visible on the wire.
  if (p.grease_fixed_bit && (rng.next_u32() & 0x80000000u)) out[encode_.start] ^= 0x40;
  // The header-protection sample begins 4 bytes past the start of the packet number. With a
  // 16-byte sample, a 1-byte number and a 16-byte tag, 20 bytes are needed and 17 are there, so 3
  // more must follow the header. For an 8-byte CID the short header ends at 10, giving 13; the
  // second term gives 14 and wins. min_size_ is a buffer offset that leaves the tag out.
  const std::size_t sample_need = lk.header->sample_size() + 4;
  const std::size_t have = pn.len() + tag_len_;
  min_size_ = std::max(out.size() + (sample_need > have ? sample_need - have : 0),
                       encode_.start + p.dst_cid.size() + 6);
  long_header_ = level_ != EncryptionLevel::OneRtt;
}

std::size_t PacketBuilder::frame_space() const {
  const std::size_t used = buf_.len() + tag_len_;
  return buf_.current_datagram_end() > used ? buf_.current_datagram_end() - used : 0;
}

void PacketBuilder::write_frame(const EncodableFrame& f, FrameStats& stats) {
  LimitedWriter w(buf_.buffer(), frame_space());
  encode(f, w);
  const bool no_elicit = std::holds_alternative<frame::AckOut>(f) ||
                         std::holds_alternative<frame::PathAckOut>(f) ||
                         std::holds_alternative<frame::CloseOut>(f);
  // The flag is only ever raised, so one eliciting frame marks the whole packet.
  if (!no_elicit) ack_eliciting_ = true;
  stats.record(frame_ty(f));
  BASE_LOG_TRACE(kLog, "", base::log::kv("frame", to_string(f)));
  frames_.record_frame(f);
}

// Flag, statistics and frame record stay unchanged here, so the frame these bytes belong to must
// have gone through write_frame.
void PacketBuilder::write_bytes(std::span<const std::uint8_t> data) {
  LimitedWriter w(buf_.buffer(), frame_space());
  w.put(data.data(), data.size());
}

void PacketBuilder::pad_to(DatagramPadding padding, std::uint16_t size) {
  std::size_t n = 0;
  switch (padding) {
    case DatagramPadding::None:
      return;
    case DatagramPadding::ToSize:
      n = size;
      break;
    case DatagramPadding::ToSegmentSize:
      n = static_cast<std::uint16_t>(buf_.segment_size());
      break;
    case DatagramPadding::ToMinimum:
      n = 1200;
      break;
  }
  // Measured from the datagram's start, so packets already in it count toward the size. The tag is
  // left out because finish adds it: 1200 in a datagram at offset 0 with a 16-byte tag gives 1184.
  // The minimum only grows, and the padding bytes themselves are written in finish.
  const std::size_t target = buf_.current_datagram_start() + n;
  if (target > tag_len_) min_size_ = std::max(min_size_, target - tag_len_);
}

PacketBuilder::Finished PacketBuilder::finish(KeyState& keys) && {
  auto& out = buf_.buffer();
  bool padded = false;
  if (out.size() < min_size_) {
    BASE_LOG_TRACE(kLog, "PADDING * {}", min_size_ - out.size());
    out.resize(min_size_, 0);  // PADDING frames
    padded = true;
  }
  // Makes room for the tag behind the payload. The span passed on starts at this packet, which
  // keeps earlier packets of the datagram out of the sealing.
  out.resize(out.size() + tag_len_, 0);
  encode_.finish(std::span(out).subspan(encode_.start), *header_key_,
                 std::pair{number_, packet_key_}, path_id_.value);
  auto& counter = level_ == EncryptionLevel::ZeroRtt
                      ? keys.zero_rtt_keys->packets_sent_with_keys
                      : keys.packets_sent_with_keys[static_cast<std::size_t>(space_)];
  // Stops at the maximum instead of wrapping to 0, which would make worn-out keys look fresh to
  // confidentiality_check.
  if (counter != UINT64_MAX) ++counter;
  BASE_LOG_TRACE(kLog, "wrote packet", base::log::kv("size", out.size() - encode_.start));
  return Finished{out.size() - encode_.start, padded, std::move(frames_)};
}

}  // namespace quorel_proto
