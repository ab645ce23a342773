#include "tavrine-agent/grpc/agent_service.hpp"

#include <gtest/gtest.h>

#include "rpc/grpc/test_peer.hpp"
#include "rpc/protobuf/codec.hpp"
#include "tavrine-agent/grpc/header_check.hpp"
#include "tavrine-agent/grpc/status_redaction.hpp"
#include "tavrine-agent/grpc/stub_service.hpp"

namespace tavrine_agent::grpc {
namespace {

using ::rpc::grpc::Code;
using ::rpc::grpc::testing::frame;
using ::rpc::grpc::testing::Peer;

TEST(AgentServiceRouting, EveryMethodPathRoutesToItself) {
  const std::size_t lengths[22] = {40, 42, 41, 44, 45, 44, 44, 45, 47, 36, 37,
                                   41, 40, 42, 44, 43, 43, 42, 42, 43, 45, 43};
  const auto& methods = agent_service_methods();
  int unary = 0, server = 0, bidi = 0;
  for (std::size_t i = 0; i < methods.size(); ++i) {
    SCOPED_TRACE(methods[i].name);
    EXPECT_EQ(methods[i].path.size(), lengths[i]);
    EXPECT_EQ(route(methods[i].path), i);
    EXPECT_EQ(route(std::string(methods[i].path) + "?a=b"), i);
    unary += methods[i].kind == CallKind::Unary;
    server += methods[i].kind == CallKind::ServerStreaming;
    bidi += methods[i].kind == CallKind::Bidirectional;
  }
  EXPECT_EQ(unary, 17);
  EXPECT_EQ(server, 3);
  EXPECT_EQ(bidi, 2);
  // The generated service description agrees with the table.
  const auto& generated = ::proto::agent::v1::kAgentService;
  ASSERT_EQ(generated.method_count, methods.size());
  for (std::size_t i = 0; i < methods.size(); ++i) {
    EXPECT_EQ(methods[i].path, generated.methods[i].path);
    EXPECT_EQ(methods[i].request, generated.methods[i].request);
    EXPECT_EQ(methods[i].response, generated.methods[i].response);
  }
}

TEST(AgentServiceRouting, InexactPathsMatchNothing) {
  for (const char* path :
       {"/tavrine.agent.v1.AgentService/getstatus", "/tavrine.agent.v1.AgentService/GetStatus/",
        "/tavrine.agent.v1.AgentService/", "/", "", "?x",
        "/tavrine.agent.v1.AgentService/GetStatu%73",
        "/tavrine.agent.v1.AgentService/GetStatusX",       // 41 bytes
        "/tavrine.agent.v1.AgentService/AbcdefG",          // 38 bytes
        "/tavrine.agent.v1.AgentService/AbcdefGh",         // 39 bytes
        "/tavrine.agent.v1.AgentService/AbcdefGhijklmno",  // 46 bytes
        "/grpc.health.v1.Health/Check"}) {
    EXPECT_EQ(route(path), std::nullopt) << path;
  }
}

struct Served {
  std::shared_ptr<AgentServiceServer> server;
  Peer peer;
  explicit Served(std::shared_ptr<AgentService> impl, HeaderCheck check = {})
      : server(std::make_shared<AgentServiceServer>(std::move(impl), std::move(check))),
        peer(server) {}
};

TEST(AgentServiceServer, StubAnswersEveryUnaryMethod) {
  Served s(std::make_shared<StubAgentService>());
  for (const auto& m : agent_service_methods()) {
    if (m.kind != CallKind::Unary) continue;
    SCOPED_TRACE(m.name);
    auto id = s.peer.call(std::string(m.path), {}, frame({}));
    s.peer.pump();
    auto& ex = s.peer.ex(id);
    EXPECT_EQ(ex.status().code, Code::Ok);
    ASSERT_EQ(ex.messages().size(), 1u);
    void* msg = m.response->ops.create();
    EXPECT_TRUE(::rpc::protobuf::merge(*m.response, msg, ex.messages()[0]));
    m.response->ops.destroy(msg);
  }
  auto status_id = s.peer.call("/tavrine.agent.v1.AgentService/GetStatus", {}, frame({}));
  s.peer.pump();
  auto status = ::rpc::protobuf::decode<av1::GetStatusResponse>(s.peer.ex(status_id).messages()[0]);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, stub_status());
  auto none = s.peer.call("/tavrine.agent.v1.AgentService/Nope", {}, frame({}));
  s.peer.pump();
  EXPECT_EQ(s.peer.ex(none).status().code, Code::Unimplemented);
}

TEST(AgentServiceServer, BundleCallsCheckTheirFirstMessage) {
  Served s(std::make_shared<StubAgentService>());
  const std::string create = "/tavrine.agent.v1.AgentService/CreateBundle";
  const std::string upload = "/tavrine.agent.v1.AgentService/UploadBundle";
  av1::UploadBundleRequest chunk;
  chunk.request.emplace<av1::UploadBundleRequest::kChunk>();
  av1::UploadBundleRequest start;
  start.request.emplace<av1::UploadBundleRequest::kStart>();
  struct Case {
    std::string path;
    std::vector<std::uint8_t> body;
    Code code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {create, {}, Code::InvalidArgument, "no bundle request"},
      {create,
       {0, 0, 0},
       Code::InvalidArgument,
       "no bundle request: code: 'Internal error', message: \"Unexpected EOF decoding stream.\""},
      {create, frame({}), Code::Ok, ""},
      {upload, {}, Code::InvalidArgument, "no upload request"},
      {upload, frame({}), Code::InvalidArgument, "no upload request"},
      {upload, frame(::rpc::protobuf::encode_to_vec(chunk)), Code::InvalidArgument,
       "no upload request"},
      // Not built yet: refused, never answered as uploaded.
      {upload, frame(::rpc::protobuf::encode_to_vec(start)), Code::Unimplemented,
       "not available yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto id = s.peer.call(c.path, {}, c.body);
    s.peer.pump();
    auto st = s.peer.ex(id).status();
    EXPECT_EQ(st.code, c.code);
    EXPECT_EQ(st.message, c.message);
    if (c.code == Code::Ok) {
      EXPECT_EQ(s.peer.ex(id).messages().size(), 1u);
    }
  }
}

class LeakyService final : public StubAgentService {
 public:
  OperationPtr get_status(Request<av1::GetStatusRequest>) override {
    auto r = ::rpc::grpc::Response{};
    r.message = ::rpc::grpc::AnyMessage::from(leaky());
    return std::make_unique<::rpc::grpc::ReadyOperation>(std::move(r));
  }
  OperationPtr watch_status(Request<av1::GetStatusRequest>) override {
    std::vector<::rpc::grpc::AnyMessage> items;
    items.push_back(::rpc::grpc::AnyMessage::from(leaky()));
    ::rpc::grpc::Response r;
    r.stream = stream_of(std::move(items));
    return std::make_unique<::rpc::grpc::ReadyOperation>(std::move(r));
  }
  static av1::GetStatusResponse leaky() {
    av1::GetStatusResponse s;
    auto& id = s.opts.emplace().id.emplace();
    id.secret_key = std::string(128, 'a');
    id.public_key = std::string(64, 'b');
    s.controller.emplace().shared_secret = "s3cret";
    s.login_status.emplace().state.emplace<av1::LoginStatus::kSucceeded>().access_token = "tok";
    auto& net = s.networks.emplace_back();
    net.status.emplace().config_url_with_credentials = "https://user:pw@host/net.toml";
    auto& sp = s.super_peers.emplace_back();
    sp.url = "https://sp-user@sp.example/";
    sp.stats.emplace().tunnel_connection.emplace().paths.emplace_back().masque_proxy =
        "https://proxyuser:proxypw@sp.example/";
    return s;
  }
};

TEST(AgentServiceServer, StatusRepliesCarryNoSecrets) {
  Served s(std::make_shared<LeakyService>());
  for (const char* path :
       {"/tavrine.agent.v1.AgentService/GetStatus", "/tavrine.agent.v1.AgentService/WatchStatus"}) {
    SCOPED_TRACE(path);
    auto id = s.peer.call(path, {}, frame({}));
    s.peer.pump();
    auto& ex = s.peer.ex(id);
    auto messages = ex.messages();
    ASSERT_EQ(messages.size(), 1u);
    std::string wire(messages[0].begin(), messages[0].end());
    EXPECT_EQ(wire.find("s3cret"), std::string::npos);
    EXPECT_EQ(wire.find(std::string(128, 'a')), std::string::npos);
    EXPECT_EQ(wire.find("tok"), std::string::npos);
    EXPECT_EQ(wire.find(":pw@"), std::string::npos);
    EXPECT_EQ(wire.find("sp-user"), std::string::npos);
    EXPECT_EQ(wire.find("proxyuser"), std::string::npos);
    auto st = ::rpc::protobuf::decode<av1::GetStatusResponse>(messages[0]);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->controller->shared_secret, std::string(kSecretPlaceholder));  // presence kept
    EXPECT_EQ(st->opts->id->public_key, std::string(64, 'b'));
    EXPECT_EQ(st->networks[0].status->config_url_with_credentials,
              "https://redacted@host/net.toml");
  }
  struct UrlCase {
    const char* in;
    const char* out;
  };
  for (auto [in, out] : {UrlCase{"https://host/x", "https://host/x"},
                         UrlCase{"https://user@host/x", "https://redacted@host/x"},
                         UrlCase{"https://u:p@host", "https://redacted@host"},
                         UrlCase{"https://u:p:q@h/a@b", "https://redacted@h/a@b"},
                         UrlCase{"file:///C:/x", "file:///C:/x"}, UrlCase{"junk", "junk"}}) {
    EXPECT_EQ(redact_url_password(in), out);
  }
}

TEST(HeaderCheck, BearerTokenIsCheckedBeforeTheBody) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "bearer token missing"},
      {"Basic tok", "bearer token missing"},
      {"bearer", "bearer token missing"},
      {"bearer tok", std::nullopt},
      {"BeArEr tok", std::nullopt},
      {"bearer  tok", "token wrong"},
      {"bearer tok2", "token wrong"},
      {"bearer to", "token wrong"},
      {"bearer ", "token wrong"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    Metadata md;
    if (c.header) md.emplace_back("authorization", *c.header);
    auto r = check_bearer_token(md, "tok");
    EXPECT_EQ(r.has_value(), c.error.has_value());
    if (r && c.error) {
      EXPECT_EQ(r->code, Code::Unauthenticated);
      EXPECT_EQ(r->message, *c.error);
    }
  }
  // Wired in as the server's header check, a refused call never reaches its operation or body.
  Served s(std::make_shared<StubAgentService>(),
           [](const Metadata& md) { return check_bearer_token(md, "tok"); });
  auto refused = s.peer.call("/tavrine.agent.v1.AgentService/CreateBundle", {}, {}, false);
  auto allowed = s.peer.call("/tavrine.agent.v1.AgentService/GetStatus",
                             {{"authorization", "Bearer tok"}}, frame({}));
  s.peer.pump();
  EXPECT_EQ(s.peer.ex(refused).status().message, "bearer token missing");
  EXPECT_EQ(s.peer.ex(allowed).status().code, Code::Ok);
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

}  // namespace
}  // namespace tavrine_agent::grpc
