// The Wintun driver library's 14 entry points, as a program loads them from "wintun.dll", and
// the built-in library that offers them over the Linux TUN driver.
//
// Linux backing (`builtin_symbols`):
// - An adapter is a multi-queue TUN interface (IFF_TUN, IFF_NO_PI, IFF_VNET_HDR with TSO and
//   checksum offload, platform/tun_offload.hpp). The adapter handle holds one queue of it,
//   detached while no session runs, which keeps the interface in existence; closing a created
//   adapter removes the interface, closing an opened one leaves it.
// - A session attaches that queue and turns the carrier on; ending it turns the carrier off and
//   detaches the queue. IFF_UP is set when a session starts and never cleared, because taking a
//   link down flushes its routes.
// - The read-wait event is the queue's descriptor (readable while packets wait).
// - A received packet lives in the session (a TSO read is handed out segment by segment, each
//   with its own headers and checksums), valid until the session's next receive; receives of
//   one session must not run at once. Allocated packets live in per-thread buffers, so any
//   number of threads send at once without locks; a packet pointer stays valid until that
//   thread's next allocation.
// - Beyond the 14 entry points the library offers `kSendPacketsEntryPoint`: several packets in
//   one call, consecutive TCP segments of a flow written as one offloaded super-packet.
// - Sends report what the kernel refused (a link that is down refuses every packet): the thread's
//   last error is 0 after a packet the driver took and the write's error otherwise. A Windows
//   driver library leaves the last error alone on a send, which reads as taken.
// - The LUID is synthesised from the interface index and type 53 (IF_TYPE_PROP_VIRTUAL), as the
//   IP Helper layer does.
// - A name must be a valid Linux interface name (platform/ip_helper.hpp), else
//   kErrorInvalidName; creating a name that exists gives kErrorAlreadyExists; opening a name that
//   is not a multi-queue TUN interface gives kErrorFileNotFound.
// - Each entry point works in the network namespace of the thread that created or opened the
//   adapter.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/ip_helper.hpp"
#include "platform/library.hpp"

namespace platform::wintun {

struct Adapter;
struct Session;
using AdapterHandle = Adapter*;
using SessionHandle = Session*;
// A pollable descriptor; kNoEvent stands for a null handle.
using EventHandle = int;
inline constexpr EventHandle kNoEvent = -1;

// Driver log levels.
inline constexpr int kLogInfo = 0;
inline constexpr int kLogWarn = 1;
inline constexpr int kLogErr = 2;

using LoggerCallback = void (*)(int level, std::uint64_t timestamp, const char16_t* message);

using CreateAdapterFn = AdapterHandle (*)(const char16_t* name, const char16_t* tunnel_type,
                                          const ip_helper::Guid* requested_guid);
using CloseAdapterFn = void (*)(AdapterHandle adapter);
using OpenAdapterFn = AdapterHandle (*)(const char16_t* name);
using GetAdapterLuidFn = void (*)(AdapterHandle adapter, std::uint64_t* luid);
using GetRunningDriverVersionFn = std::uint32_t (*)();
using DeleteDriverFn = int (*)();
using SetLoggerFn = void (*)(LoggerCallback callback);
using StartSessionFn = SessionHandle (*)(AdapterHandle adapter, std::uint32_t capacity);
using EndSessionFn = void (*)(SessionHandle session);
using GetReadWaitEventFn = EventHandle (*)(SessionHandle session);
using ReceivePacketFn = std::uint8_t* (*)(SessionHandle session, std::uint32_t* size);
using ReleaseReceivePacketFn = void (*)(SessionHandle session, const std::uint8_t* packet);
using AllocateSendPacketFn = std::uint8_t* (*)(SessionHandle session, std::uint32_t size);
using SendPacketFn = void (*)(SessionHandle session, const std::uint8_t* packet);

// The entry point names in the order they are resolved.
inline constexpr std::array<const char*, 14> kEntryPoints = {"WintunCreateAdapter",
                                                             "WintunCloseAdapter",
                                                             "WintunOpenAdapter",
                                                             "WintunGetAdapterLUID",
                                                             "WintunGetRunningDriverVersion",
                                                             "WintunDeleteDriver",
                                                             "WintunSetLogger",
                                                             "WintunStartSession",
                                                             "WintunEndSession",
                                                             "WintunGetReadWaitEvent",
                                                             "WintunReceivePacket",
                                                             "WintunReleaseReceivePacket",
                                                             "WintunAllocateSendPacket",
                                                             "WintunSendPacket"};

// The optional batch send: not one of the driver library's entry points, so a program looks it up
// on its own and sends packet by packet where it is missing. It answers how many of the packets
// the device refused (their writes failed), with the first refusal as the thread's last error;
// 0 and a last error of 0 when it took them all.
struct PacketView {
  const std::uint8_t* data;
  std::uint32_t size;
};
using SendPacketsFn = std::uint32_t (*)(SessionHandle session, const PacketView* packets,
                                        std::uint32_t count);
inline constexpr const char* kSendPacketsEntryPoint = "TavrineSendPackets";

// The largest packet a session carries.
inline constexpr std::uint32_t kMaxIpPacketSize = 0xFFFF;

// The built-in library's entry points, in the order of `kEntryPoints`.
std::span<const BuiltinSymbol> builtin_symbols();

}  // namespace platform::wintun
