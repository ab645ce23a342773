// What the gRPC call handling asks of a service: routing by path, a header check, and one
// asynchronous operation per call. Messages cross this boundary as owned, type-erased records of
// the generated tables; the typed adapters sit with the service (tavrine-agent/grpc).
//
// Threading: a ServerSession polls everything it was given from the one task that drives its
// connection; operations and streams need not be thread-safe, but they may be moved between
// worker threads between polls.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "rpc/grpc/status.hpp"
#include "rpc/protobuf/table.hpp"
#include "runtime/poll.hpp"

namespace rpc::grpc {

// An owned message of some table's type.
class AnyMessage {
 public:
  AnyMessage() = default;
  explicit AnyMessage(const protobuf::MessageTable& table)
      : table_(&table), ptr_(table.ops.create()) {}
  template <class M>
  static AnyMessage from(M&& m) {
    AnyMessage a(std::remove_cvref_t<M>::kTable);
    *static_cast<std::remove_cvref_t<M>*>(a.ptr_) = std::forward<M>(m);
    return a;
  }
  AnyMessage(AnyMessage&& o) noexcept
      : table_(std::exchange(o.table_, nullptr)), ptr_(std::exchange(o.ptr_, nullptr)) {}
  AnyMessage& operator=(AnyMessage&& o) noexcept {
    if (this != &o) {
      reset();
      table_ = std::exchange(o.table_, nullptr);
      ptr_ = std::exchange(o.ptr_, nullptr);
    }
    return *this;
  }
  ~AnyMessage() { reset(); }

  explicit operator bool() const { return ptr_ != nullptr; }
  const protobuf::MessageTable* table() const { return table_; }
  void* get() { return ptr_; }
  const void* get() const { return ptr_; }
  // The record as M; M must be the type of the table it was made with.
  template <class M>
  M* as() {
    return table_ == &M::kTable ? static_cast<M*>(ptr_) : nullptr;
  }

 private:
  void reset() {
    if (ptr_) table_->ops.destroy(ptr_);
    ptr_ = nullptr;
  }
  const protobuf::MessageTable* table_ = nullptr;
  void* ptr_ = nullptr;
};

enum class CallKind { Unary, ServerStreaming, ClientStreaming, Bidirectional };

using StreamItem = std::expected<AnyMessage, Status>;

// A stream of messages or statuses; std::nullopt marks its end. Dropping it cancels whatever
// produces it.
class MessageStream {
 public:
  virtual ~MessageStream() = default;
  virtual runtime::Poll<std::optional<StreamItem>> poll_next(runtime::Context& cx) = 0;
};

struct CallRequest {
  Metadata metadata;                      // request headers, request trailers merged in
  AnyMessage message;                     // unary and server streaming
  std::unique_ptr<MessageStream> stream;  // client streaming and bidirectional
};

struct Response {
  Metadata metadata;
  AnyMessage message;                     // unary
  std::unique_ptr<MessageStream> stream;  // server streaming and bidirectional
};

using OperationResult = std::expected<Response, Status>;

class Operation {
 public:
  virtual ~Operation() = default;
  virtual runtime::Poll<OperationResult> poll(runtime::Context& cx) = 0;
};

// An operation that is ready at once.
class ReadyOperation final : public Operation {
 public:
  explicit ReadyOperation(OperationResult r) : result_(std::move(r)) {}
  runtime::Poll<OperationResult> poll(runtime::Context&) override { return std::move(result_); }

 private:
  OperationResult result_;
};

// One routed call, created by the service for a matched path.
class MethodCall {
 public:
  virtual ~MethodCall() = default;
  virtual CallKind kind() const = 0;
  virtual const protobuf::MessageTable& request_table() const = 0;
  // The adapter call: starts the method's operation. Called at most once per call.
  virtual std::unique_ptr<Operation> start(CallRequest request) = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // nullptr when the path names no method; the call is then answered Unimplemented at once.
  virtual std::unique_ptr<MethodCall> dispatch(std::string_view path) = 0;
  // Runs on the request headers of a routed call before any of its body is read; a status
  // answers the call there.
  virtual std::optional<Status> check_headers(const Metadata& headers) {
    (void)headers;
    return std::nullopt;
  }
};

}  // namespace rpc::grpc
