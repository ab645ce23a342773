// Our session messages, sent with our gRPC client, as a python3-grpcio controller decodes them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rpc/grpc/client_session.hpp"
#include "rpc/protobuf/codec.hpp"
#include "tavrine-controller-api/session_wire.hpp"

namespace tavrine_controller_api::session {
namespace {

// Runs the Python controller as a child process whose stdin and stdout are pipes held here. The
// first line it prints is taken as its port, and the test reads each later line as the decoded
// form of one message.
struct FakeController {
  pid_t pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  std::uint16_t port = 0;

  FakeController() {
    // Index 0 is a pipe's read end and index 1 its write end, so the child reads in[0] and writes
    // out[1].
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::string script =
          std::string(TAVRINE_SOURCE_DIR) + "/tavrine-controller-api/fake_controller.py";
      std::string py = std::string(TAVRINE_BINARY_DIR) + "/proto/py";
      ::execl(TAVRINE_PYTHON3, TAVRINE_PYTHON3, script.c_str(), py.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The parent's copies of the child's ends are closed by now. Without that, read_line would
    // keep blocking after the child's exit, because a write end of out would still be open here.
    stdin_fd = in[1];
    stdout_fd = out[0];
    std::string line = read_line();
    // A non-empty line of digits is needed before stoi runs. If the exec fails, the child exits
    // with 127 and the line is empty, so port stays 0 and the test stops at its first assertion.
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
      port = static_cast<std::uint16_t>(std::stoi(line));
    }
  }
  // Reads byte by byte so that nothing after the newline is consumed and the next call starts on
  // the next line. End of file or a read error also ends the line.
  std::string read_line() {
    std::string line;
    char ch;
    while (::read(stdout_fd, &ch, 1) == 1 && ch != '\n') line += ch;
    return line;
  }
  ~FakeController() {
    ::close(stdin_fd);
    ::close(stdout_fd);
    // waitpid blocks until the child has ended and then reaps it; the pipes are closed first so
    // that a child reading stdin sees end of file.
    int status;
    ::waitpid(pid, &status, 0);
  }
};

TEST(SessionWireInterop, AFakeControllerDecodesWhatWeSend) {
  FakeController controller;
  ASSERT_NE(controller.port, 0);

  AgentMessage hello{make_agent_hello({"1.0.0-rc.5", "2026-12-17T09:00:00Z"}, "10.0.19045", "")};
  AgentStateReport full;
  full.full = true;
  full.local_addresses = AddressList{{"192.0.2.1", "2001:db8::1"}};
  full.field9["k"] = ReportFlags{true, 7, false, true};
  // The all-ones value is expected back as 9223372036854775807, the largest signed 64-bit number,
  // and not as -1.
  full.networks["3f9a1c2e-0000-4000-8000-000000000001"] = NetworkReport{5, ~0ull, true};
  // Inserted second but expected first, since the printed networks are in key order.
  full.networks["00000000-0000-4000-8000-00000000000b"] = NetworkReport{0, 0, false};
  full.field11 = "";
  Issue issue;
  issue.kind = 11;
  issue.refs.push_back(IssueRef{std::pair{IssueRef::Kind::TextB, std::string("https://sp/")}});
  issue.refs.push_back(IssueRef{IssueRefMarker{}});
  issue.args = {"a", "b"};
  full.issues = IssueList{{issue}};
  AgentStateReport change;  // nothing changed: an empty state member

  std::vector<std::vector<std::uint8_t>> sent;
  // The order here fixes both the indexes into sent and the order of the lines read back below.
  for (const auto& m : {hello, AgentMessage{full}, AgentMessage{change}}) {
    sent.push_back(::rpc::protobuf::encode_to_vec(to_wire(m)));
  }
  // 0x12 is the tag of field 2 with wire type 2 (2 << 3 | 2), and 0x00 is its length: the state
  // member is present with no content.
  EXPECT_EQ(sent[2], (std::vector<std::uint8_t>{0x12, 0x00}));
  auto client = ::rpc::grpc::BlockingClient::connect("127.0.0.1", controller.port);
  ASSERT_TRUE(client);
  auto r = client->call(kSessionPath, {}, sent, std::chrono::seconds(60));
  EXPECT_EQ(r.status.code, ::rpc::grpc::Code::Ok) << r.status.message;
  EXPECT_EQ(r.messages.size(), 3u);
  for (auto& bytes : r.messages) {
    auto m = ::rpc::protobuf::decode<::proto::controller::v1::ControllerMessage>(bytes);
    ASSERT_TRUE(m);
    EXPECT_TRUE(std::holds_alternative<ServerHello>(from_wire(std::move(*m)).msg));
  }
  // The controller's output has waited in the pipe during the call; one line is read for each
  // message, in sending order.
  EXPECT_EQ(controller.read_line(),
            "hello version=1.0.0-rc.5 built_at=2026-12-17T09:00:00Z os=windows arch=amd64 "
            "os_version=10.0.19045");
  EXPECT_EQ(controller.read_line(),
            "state full=1 fields=full,local_addresses,flags,networks,text_11,issues "
            "flags=[k:1,7,0,1] "
            "networks=[00000000-0000-4000-8000-00000000000b:0,0,0;"
            "3f9a1c2e-0000-4000-8000-000000000001:5,9223372036854775807,1] "
            "issues=[11|text_b=https://sp/,marker|a,b] addresses=[192.0.2.1,2001:db8::1]");
  EXPECT_EQ(controller.read_line(),
            "state full=0 fields= flags=[] networks=[] issues=[] addresses=[]");
}

}  // namespace
}  // namespace tavrine_controller_api::session
