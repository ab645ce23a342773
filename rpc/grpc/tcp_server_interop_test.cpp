// The TCP server against independent clients: python3-h2 for raw HTTP/2 cases and
// python3-grpcio for calls, cancellation and a slowly read large stream.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "proto/agent.hpp"
#include "rpc/grpc/tcp_server.hpp"
#include "runtime/runtime.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtime's count of the bytes that the program holds; GCC ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace rpc::grpc {
namespace {

namespace av1 = proto::agent::v1;

// The streams write these on the runtime's worker threads while the test thread and later calls
// read them, so both are atomic.
struct Shared {
  // Zero means that no WatchStream has been destroyed yet; a later destruction overwrites an
  // earlier time.
  std::atomic<std::int64_t> watch_dropped_ns{0};
  std::atomic<int> watch_items{0};
};

// Yields a "tick" about every 20 ms and never ends by itself, so its destruction means that the
// server let go of it.
class WatchStream final : public MessageStream {
 public:
  explicit WatchStream(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  ~WatchStream() override {
    s_->watch_dropped_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  }
  runtime::Poll<std::optional<StreamItem>> poll_next(runtime::Context& cx) override {
    // The sleep is kept across pending polls, since making a new one on each poll would push the
    // deadline back every time. It is reset once it fires, so the next poll starts the next 20 ms.
    if (!sleep_)
      sleep_ = std::make_unique<runtime::Sleep>(runtime::now() + std::chrono::milliseconds(20));
    if (sleep_->poll(cx).is_pending()) return runtime::pending;
    sleep_.reset();
    ++s_->watch_items;
    return std::optional<StreamItem>(AnyMessage::from(av1::AddNetworkResponse{true, "tick"}));
  }

 private:
  std::shared_ptr<Shared> s_;
  std::unique_ptr<runtime::Sleep> sleep_;
};

// Is ready on each poll and has no pace of its own, so what holds it back is how fast the server
// asks for chunks. 3200 chunks of 65536 bytes make 209715200 bytes, the total that the slow test
// expects.
class BigStream final : public MessageStream {
 public:
  runtime::Poll<std::optional<StreamItem>> poll_next(runtime::Context&) override {
    // An empty optional ends the stream.
    if (left_ == 0) return std::optional<StreamItem>();
    --left_;
    av1::BundleChunk chunk;
    chunk.data.assign(65536, 0x5a);
    return std::optional<StreamItem>(AnyMessage::from(std::move(chunk)));
  }

 private:
  int left_ = 3200;  // 200 MiB
};

// Stays pending and registers no waker, so nothing in it can finish the call; the end has to come
// from a deadline or a cancel.
class Never final : public Operation {
 public:
  runtime::Poll<OperationResult> poll(runtime::Context&) override { return runtime::pending; }
};

// Serves all five test paths: kind() and start() both choose by the path, so a new path has to be
// added to both and to dispatch().
class Call final : public MethodCall {
 public:
  Call(std::string path, std::shared_ptr<Shared> s) : path_(std::move(path)), s_(std::move(s)) {}
  CallKind kind() const override {
    return path_ == "/t.S/Unary" || path_ == "/t.S/Never" || path_ == "/t.S/WatchDropped"
               ? CallKind::Unary
               : CallKind::ServerStreaming;
  }
  // All paths take the same request type, including those that ignore its content.
  const protobuf::MessageTable& request_table() const override {
    return av1::AddNetworkRequest::kTable;
  }
  std::unique_ptr<Operation> start(CallRequest req) override {
    if (path_ == "/t.S/Never") return std::make_unique<Never>();
    Response resp;
    if (path_ == "/t.S/Watch") {
      resp.stream = std::make_unique<WatchStream>(s_);
    } else if (path_ == "/t.S/Big") {
      resp.stream = std::make_unique<BigStream>();
    } else if (path_ == "/t.S/WatchDropped") {
      // Lets a client ask, over the connection it still holds, whether the watch stream has been
      // destroyed.
      resp.message = AnyMessage::from(
          av1::AddNetworkResponse{true, s_->watch_dropped_ns.load() != 0 ? "yes" : "no"});
    } else {
      // The unary path echoes the request's config_url, so the client can check that its message
      // came through.
      resp.message = AnyMessage::from(
          av1::AddNetworkResponse{true, req.message.as<av1::AddNetworkRequest>()->config_url});
    }
    return std::make_unique<ReadyOperation>(std::move(resp));
  }

 private:
  std::string path_;
  std::shared_ptr<Shared> s_;
};

class TestService final : public Service {
 public:
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::unique_ptr<MethodCall> dispatch(std::string_view path) override {
    for (const char* p :
         {"/t.S/Unary", "/t.S/Never", "/t.S/Watch", "/t.S/Big", "/t.S/WatchDropped"}) {
      if (path == p) return std::make_unique<Call>(std::string(path), shared);
    }
    // Null stands for an unknown path; RawHttp2Cases expects status 12 for it.
    return nullptr;
  }
};

// Returns what the command printed. A failed command adds its status to the text, so a test that
// compares the output exactly fails and shows why.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (rc != 0) out += "\n(exit status " + std::to_string(rc) + ")";
  return out;
}

struct Server {
  // Declared first and so destroyed last: task goes before it and aborts the accept loop while the
  // runtime still exists.
  runtime::Runtime rt = runtime::Runtime::multi_thread(2);
  std::shared_ptr<TestService> service = std::make_shared<TestService>();
  std::uint16_t port = 0;
  runtime::AbortOnDrop<std::error_code> task;

  Server() {
    auto listener = TcpListener::bind(rt.handle(), "127.0.0.1", 0);
    EXPECT_TRUE(listener) << (listener ? "" : listener.error().message());
    // Read before the listener is moved into the future below.
    port = listener->port();
    task = runtime::AbortOnDrop<std::error_code>(
        rt.spawn(ServeFuture(rt.handle(), std::move(*listener), service)));
  }

  std::string python(const std::string& script, const std::string& args) {
    // Joins stderr to the output, so that a Python traceback appears in the failure message.
    return run(std::string(TAVRINE_PYTHON3) + " " + TAVRINE_SOURCE_DIR + "/rpc/grpc/" + script +
               " " + args + " 2>&1");
  }
};

TEST(TcpServerInterop, RawHttp2Cases) {
  Server s;
  std::string out = s.python("h2_probe.py", std::to_string(s.port));
  // With false as the last argument a parse error gives a discarded value instead of an exception,
  // and the assertion below can print the raw output.
  auto j = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << out;
  auto status = [&](const char* name) {
    auto& c = j[name];
    // A call that fails before any message may answer with a single header block, which then
    // carries grpc-status; otherwise the status is in the trailers.
    return c["trailers"].contains("grpc-status") ? c["trailers"] : c["headers"];
  };
  EXPECT_EQ(j["unknown_path"]["headers"]["grpc-status"], "12");
  EXPECT_EQ(j["unknown_path"]["data"], 0);
  EXPECT_EQ(status("empty_body")["grpc-status"], "13");
  EXPECT_EQ(status("empty_body")["grpc-message"], "Missing request message.");
  EXPECT_EQ(status("ok")["grpc-status"], "0");
  // Five bytes of frame prefix (a flag and a four-byte length) and five bytes of message.
  EXPECT_EQ(j["ok"]["data"], 5 + 5);
  EXPECT_EQ(status("compressed_flag")["grpc-status"], "13");
  EXPECT_EQ(status("bad_encoding")["grpc-status"], "12");
  EXPECT_EQ(status("bad_encoding")["grpc-accept-encoding"], "identity");
  EXPECT_EQ(status("bad_utf8")["grpc-status"], "13");
  EXPECT_EQ(status("oversize")["grpc-status"], "11");
  // Code 1 is CANCELLED; an expired grpc-timeout is expected to report that and not
  // DEADLINE_EXCEEDED, which is 4.
  EXPECT_EQ(status("timeout")["grpc-status"], "1");
  EXPECT_EQ(status("timeout")["grpc-message"], "Timeout expired");
}

TEST(TcpServerInterop, GrpcioUnaryAndUnknownPaths) {
  Server s;
  std::string out = s.python("grpcio_probe.py", std::string(TAVRINE_PROTO_PY_DIR) + " " +
                                                    std::to_string(s.port) + " unary");
  EXPECT_EQ(out, "ok\n");
}

// The drop must come from the cancel, while the client still holds its connection, and not
// from the connection going away; how soon it comes on a busy machine is not the question here
// (the session test checks that on virtual time).
TEST(TcpServerInterop, CancelledStreamIsDroppedWhileTheConnectionLives) {
  Server s;
  std::string out = s.python("grpcio_probe.py", std::string(TAVRINE_PROTO_PY_DIR) + " " +
                                                    std::to_string(s.port) + " cancel");
  EXPECT_NE(out.find("dropped before close\n"), std::string::npos) << out;
  EXPECT_NE(s.service->shared->watch_dropped_ns.load(), 0) << out;
  // At least one tick shows that the stream was running before it was cancelled.
  EXPECT_GE(s.service->shared->watch_items.load(), 1);
}

// The process's resident memory; under a sanitizer, the heap that the program holds instead,
// since the sanitizer keeps freed blocks resident in its quarantine (hundreds of MiB) and its
// shadow grows with every byte that passes through.
long memory_kib() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  // The second number is the resident size in pages. With 4096-byte pages each one counts as 4
  // KiB.
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
#endif
}

TEST(TcpServerInterop, SlowlyRead200MiBStreamKeepsMemoryFlat) {
  Server s;
  long base = memory_kib();
  // While the sampler runs it is the only writer; the test reads the value after join().
  std::atomic<long> peak{base};
  std::atomic<bool> stop{false};
  std::thread sampler([&] {
    while (!stop) {
      long now = memory_kib();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::string out = s.python("grpcio_probe.py", std::string(TAVRINE_PROTO_PY_DIR) + " " +
                                                    std::to_string(s.port) + " slow");
  stop = true;
  sampler.join();
  // The full count shows that the stream was read to its end, without which a flat memory curve
  // would prove nothing.
  EXPECT_EQ(out, "total 209715200\n");
  // The limit is 32 MiB in KiB, far below the 200 MiB sent, so a server that buffers the stream
  // ahead of its reader fails here.
  EXPECT_LT(peak - base, 32 * 1024) << "memory grew by " << (peak - base) << " KiB";
}

}  // namespace
}  // namespace rpc::grpc
