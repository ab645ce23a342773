/*
 * A single loop task waits for the next event, acts on it and waits again. For a request it takes
 * the current catalog from the shared state, offers the request to answer_now, and starts a worker
 * task when that returns false. Finished workers come back through the same wait, which frees
 * their places for further requests. A shutdown leaves the loop, closes the queue, then aborts and
 * joins the workers, while a closed request channel returns an error straight from the loop.
 */
#include "tavrine-agent/agent/dns_receiver.hpp"

#include <optional>

#include "base/log/log.hpp"

namespace tavrine_agent::agent::dns_receiver {
namespace {

constexpr std::string_view kLog = "tavrine_agent::agent";
constexpr std::string_view kServerLog = "tavrine_agent::agent::dns::server";

using Workers = runtime::JoinSet<void>;

// The kind tells which optional is filled: worker with WorkerDone, request with Request, neither
// with the other two. The loop dereferences them on the strength of the kind alone.
struct Turn {
  enum class Kind { Shutdown, WorkerDone, Request, RequestsClosed } kind;
  std::optional<Workers::Result> worker;
  std::optional<DnsServerRequest> request;
};

// One wait over the three sources, looked at in a fixed order: shutdown, then a finished
// worker, then (while there is room) a new request.
struct NextTurn {
  runtime::mpsc::Receiver<Shutdown>* shutdown;
  Workers* workers;
  runtime::mpsc::Receiver<DnsServerRequest>* requests;

  runtime::Poll<Turn> poll(runtime::Context& cx) {
    // Readiness alone is tested, not the content. A closed channel polls ready too, as the request
    // case below shows, so losing the last shutdown sender stops the loop just as a message does.
    if (shutdown->poll_recv(cx).is_ready()) return Turn{Turn::Kind::Shutdown, {}, {}};
    if (!workers->is_empty()) {
      auto done = workers->poll_join_next(cx);
      if (done.is_ready()) {
        auto r = std::move(done).value();
        if (r) return Turn{Turn::Kind::WorkerDone, std::move(*r), {}};
      }
    }
    // At 32 workers the request channel is not polled, so requests stay queued and senders meet
    // its limit. The loop still wakes, because the join set polled above reports the next worker
    // to finish.
    if (workers->len() < kMaxWorkers) {
      auto req = requests->poll_recv(cx);
      if (req.is_ready()) {
        auto r = std::move(req).value();
        if (!r) return Turn{Turn::Kind::RequestsClosed, {}, {}};
        return Turn{Turn::Kind::Request, {}, std::move(*r)};
      }
    }
    return runtime::pending;
  }
};

// A worker that ended other than by completing or being aborted.
std::optional<std::string> report_worker_failure(const Workers::Result& r) {
  // A result that holds a value is a normal end, and a cancelled one comes from aborting the
  // worker, so neither is a failure to report.
  if (r || r.error().is_cancelled()) return std::nullopt;
  return "DNS request worker task failed: " + r.error().message();
}

// Holds the catalog for as long as its worker runs, even once a newer catalog replaced it.
runtime::Task<void> answer(std::shared_ptr<DnsCatalog> catalog, DnsServerRequest request) {
  co_await catalog->handle_request(std::move(request));
}

}  // namespace

ReceiverChannels make_channels() {
  auto [req_tx, req_rx] = runtime::mpsc::channel<DnsServerRequest>(kRequestQueue);
  // One slot is enough, since the loop stops at the first message.
  auto [sd_tx, sd_rx] = runtime::mpsc::channel<Shutdown>(1);
  return {std::move(req_tx), std::move(sd_tx), std::move(req_rx), std::move(sd_rx)};
}

runtime::Task<std::expected<void, std::string>> run(
    std::shared_ptr<DnsServerState> state, runtime::mpsc::Receiver<DnsServerRequest> requests,
    runtime::mpsc::Receiver<Shutdown> shutdown) {
  Workers workers;
  for (;;) {
    auto turn = co_await NextTurn{&shutdown, &workers, &requests};
    if (turn.kind == Turn::Kind::Shutdown) break;
    if (turn.kind == Turn::Kind::WorkerDone) {
      if (auto failure = report_worker_failure(*turn.worker)) BASE_LOG_ERROR(kLog, "{}", *failure);
      continue;
    }
    if (turn.kind == Turn::Kind::RequestsClosed)
      co_return std::unexpected(std::string("DNS server receiver channel was closed"));
    std::shared_ptr<DnsCatalog> catalog;
    {
      // The lock's scope ends before the catalog is called, so a slow answer does not hold up
      // whoever installs a new catalog.
      std::lock_guard lock(state->mutex);
      catalog = state->catalog;
    }
    if (!catalog) {
      BASE_LOG_WARN(kServerLog, "No catalog available, dropping request");
      continue;
    }
    // The request goes in by reference, so after false it is still here to be moved into a worker.
    if (catalog->answer_now(*turn.request)) continue;
    workers.spawn(answer(std::move(catalog), std::move(*turn.request)));
  }
  // Closing comes first, so that senders are refused from here on while the workers are being
  // wound down.
  requests.close();
  workers.abort_all();
  while (auto done = co_await workers.join_next()) {
    // Unlike a failure inside the loop, which is logged and passed over, one found while draining
    // ends the drain and becomes the result of run.
    if (auto failure = report_worker_failure(*done)) co_return std::unexpected(*failure);
  }
  co_return std::expected<void, std::string>{};
}

runtime::Task<void> run_dns_server_receiver(std::shared_ptr<DnsServerState> state,
                                            runtime::mpsc::Receiver<DnsServerRequest> requests,
                                            runtime::mpsc::Receiver<Shutdown> shutdown) {
  auto result = co_await run(std::move(state), std::move(requests), std::move(shutdown));
  if (!result) BASE_LOG_ERROR(kLog, "DNS I/O error: {}", result.error());
}

}  // namespace tavrine_agent::agent::dns_receiver
