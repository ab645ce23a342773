// Decodes arbitrary bytes as any generated message (chosen by the first byte); a message that
// decodes must encode and decode back to itself.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "proto/agent.hpp"
#include "proto/controller.hpp"
#include "rpc/protobuf/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto agent = proto::agent::v1::all_messages();
  auto controller = proto::controller::v1::all_messages();
  std::size_t pick = data[0] % (agent.size() + controller.size());
  const auto& table = pick < agent.size() ? *agent[pick] : *controller[pick - agent.size()];
  void* msg = table.ops.create();
  if (rpc::protobuf::merge(table, msg, {data + 1, size - 1})) {
    std::vector<std::uint8_t> again;
    (void)rpc::protobuf::encode(table, msg, again);
    void* back = table.ops.create();
    if (!rpc::protobuf::merge(table, back, again) || !table.ops.equal(msg, back)) std::abort();
    table.ops.destroy(back);
  }
  table.ops.destroy(msg);
  return 0;
}
