// A bare SSDP search (UPnP discovery over multicast): does any device on the link answer?
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "base/ip_addr.hpp"

namespace tavrine_p2p::util::portmapper::ssdp {

// Where UPnP devices listen for searches.
inline constexpr base::Ipv4Addr kGroup{{239, 255, 255, 250}};
inline constexpr std::uint16_t kPort = 1900;

// Sends the searches the UPnP library sends (an internet gateway, its two WAN services, any root
// device) to `to`:`port` and waits up to `wait` for the first answer. True when a device
// answered, false when none did; an error text ("sendto: ...") when no search could leave.
std::expected<bool, std::string> anyone_answers(const base::Ipv4Addr& to, std::uint16_t port,
                                                std::chrono::milliseconds wait);

}  // namespace tavrine_p2p::util::portmapper::ssdp
