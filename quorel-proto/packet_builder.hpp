// Building packets into a segmentation batch. TransmitBuf holds the datagrams of one batch
// (all of one size but the last); PacketBuilder writes one packet into the open datagram:
// header, frames through its payload view, then padding, sealing and header protection.
// Confidentiality-limit actions (close, drain, key update) are the connection's: it asks
// confidentiality_check before starting a packet.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "quorel-proto/frame_stats.hpp"
#include "quorel-proto/packet.hpp"
#include "quorel-proto/packet_crypto.hpp"

namespace quorel_proto {

class TransmitBuf {
 public:
  // `buf` is cleared; the batch may hold up to `datagram_limit` datagrams of `segment_size`.
  TransmitBuf(std::vector<std::uint8_t>& buf, std::size_t datagram_limit, std::size_t segment_size);

  void start_new_datagram() { start_new_datagram_with_size(segment_size_); }
  void start_new_datagram_with_size(std::size_t size);
  // Only while the batch holds one datagram: the datagram ends where its bytes end.
  void clip_datagram_size();

  std::size_t len() const { return buf_.size(); }
  std::size_t current_datagram_start() const { return start_; }
  std::size_t current_datagram_end() const { return end_; }
  std::size_t datagram_remaining() const { return end_ > buf_.size() ? end_ - buf_.size() : 0; }
  std::size_t segment_size() const { return segment_size_; }
  std::size_t datagram_count() const { return count_; }
  std::size_t datagram_limit() const { return limit_; }
  std::vector<std::uint8_t>& buffer() { return buf_; }

 private:
  std::vector<std::uint8_t>& buf_;
  std::size_t limit_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t count_ = 0;
  std::size_t segment_size_;
};

enum class LimitAction : std::uint8_t {
  Proceed,
  // One packet is left under the limit of Initial/Handshake/0-RTT keys: close in it.
  CloseInThisPacket,
  // None left: drain without sending.
  Drain,
  // 1-RTT keys reached their phase budget: start a routine key update.
  KeyUpdateDue,
};
LimitAction confidentiality_check(const KeyState& keys, SpaceId space, bool use_zero_rtt);

enum class DatagramPadding : std::uint8_t { None, ToSize, ToSegmentSize, ToMinimum };

class PacketBuilder {
 public:
  struct Params {
    SpaceId space = SpaceId::Data;
    bool use_zero_rtt = false;  // a client's Data packet before 1-RTT keys
    PathId path_id;
    std::uint64_t number = 0;
    std::uint64_t largest_acked = 0;  // in this space on this path, 0 when none
    ConnectionId dst_cid;
    ConnectionId src_cid;  // long headers
    Bytes token;           // client Initial
    std::uint32_t version = 1;
    bool spin = false;
    bool grease_fixed_bit = false;  // the peer announced GreaseQuicBit
  };

  // Writes the header into the open datagram. The keys of the level must exist.
  PacketBuilder(TransmitBuf& buf, const KeyState& keys, const Params& p, Rng& rng);

  // Room for frames: datagram end - tag - bytes written, floored at 0.
  std::size_t frame_space() const;
  // Writes a frame (the caller has checked frame_space), sets the ack-eliciting flag and
  // records it.
  void write_frame(const EncodableFrame& f, FrameStats& stats);
  // Appends raw payload bytes (stream or datagram data behind a written header).
  void write_bytes(std::span<const std::uint8_t> data);

  void pad_to(DatagramPadding padding, std::uint16_t size = 0);
  struct Finished {
    std::size_t size;
    bool padded;
    SentFrames frames;
  };
  // Pads to the minimum, seals and protects with the keys the packet was started with; counts
  // the packet against them.
  Finished finish(KeyState& keys) &&;

  bool ack_eliciting() const { return ack_eliciting_; }
  bool long_header() const { return long_header_; }
  std::uint64_t number() const { return number_; }
  EncryptionLevel level() const { return level_; }
  SentFrames& frames() { return frames_; }

 private:
  TransmitBuf& buf_;
  // What finish needs of the parameters; the connection IDs and token are spent on the header.
  SpaceId space_;
  PathId path_id_;
  std::uint64_t number_;
  EncryptionLevel level_;
  // The level's keys, looked up once: nothing installs or drops keys while a packet is built.
  const crypto::HeaderKey* header_key_ = nullptr;
  const crypto::PacketKey* packet_key_ = nullptr;
  PartialEncode encode_;
  std::size_t min_size_ = 0;
  std::size_t tag_len_ = 16;
  bool ack_eliciting_ = false;
  bool long_header_ = false;
  SentFrames frames_;
};

}  // namespace quorel_proto
