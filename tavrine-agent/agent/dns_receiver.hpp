// The DNS request receiver: takes the requests that reach the agent's DNS server, runs one
// worker per request with at most 32 at a time, and ends when the server is shut down. The
// request channel holds at most 256 waiting requests; while 32 workers run, requests wait there.
//
// Flow: one task on the agent's runtime runs the loop; each worker is a task of its own. A request
// the catalog can answer at once is answered in the loop's own turn, on the thread that took it,
// without a worker. The server state's lock is held only to copy the catalog reference.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "runtime/join_set.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"
#include "tavrine-agent/agent/netif/netif.hpp"
#include "tavrine-controller-api/ip.hpp"

namespace tavrine_agent::agent::dns_receiver {

inline constexpr std::size_t kMaxWorkers = 32;
inline constexpr std::size_t kRequestQueue = 256;

// One query taken off the TUN device: the UDP payload, the client's address and port, the DNS
// service address and port it was sent to, and the device the answer is written to.
struct DnsServerRequest {
  std::vector<std::uint8_t> message;
  tavrine_controller_api::ip::SocketAddr source;
  tavrine_controller_api::ip::SocketAddr destination;
  std::shared_ptr<netif::TunDevice> device;
};

// The answering side: one installed catalog answers requests (writing the answer back itself).
class DnsCatalog {
 public:
  virtual ~DnsCatalog() = default;
  virtual runtime::Task<void> handle_request(DnsServerRequest request) = 0;
  // Answers the request at once, within the receiver's turn, when that needs no waiting: true
  // when it is done with; false leaves it to a worker running `handle_request`.
  virtual bool answer_now(DnsServerRequest&) { return false; }
};

struct DnsServerState {
  std::mutex mutex;
  std::shared_ptr<DnsCatalog> catalog;  // guarded by mutex; absent until installed
};

struct Shutdown {};

struct ReceiverChannels {
  runtime::mpsc::Sender<DnsServerRequest> requests;
  runtime::mpsc::Sender<Shutdown> shutdown;
  runtime::mpsc::Receiver<DnsServerRequest> request_rx;
  runtime::mpsc::Receiver<Shutdown> shutdown_rx;
};
// The request channel (256) and the shutdown channel (1).
ReceiverChannels make_channels();

// The loop. Success after a shutdown (queued requests dropped, workers aborted and joined);
// "DNS server receiver channel was closed" when every request sender is gone. A worker that
// fails is logged and the loop goes on: one bad request does not end the agent.
runtime::Task<std::expected<void, std::string>> run(
    std::shared_ptr<DnsServerState> state, runtime::mpsc::Receiver<DnsServerRequest> requests,
    runtime::mpsc::Receiver<Shutdown> shutdown);

// The task body: runs the loop and logs its error as "DNS I/O error: {}".
runtime::Task<void> run_dns_server_receiver(std::shared_ptr<DnsServerState> state,
                                            runtime::mpsc::Receiver<DnsServerRequest> requests,
                                            runtime::mpsc::Receiver<Shutdown> shutdown);

}  // namespace tavrine_agent::agent::dns_receiver
