// JoinNetworks and LeaveNetwork: the join procedure (device authentication when no shared secret
// is stored, then the HMAC-authenticated join), the leave request, their reply texts, and the
// logout body's controller client.
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/url.hpp"
#include "runtime/oneshot.hpp"
#include "tavrine-agent/controller/auth.hpp"
#include "tavrine-agent/grpc/account.hpp"

namespace tavrine_agent::grpc {
namespace {

constexpr std::string_view kJoinLog = "tavrine_agent::grpc::join";
constexpr std::string_view kAgentLog = "tavrine_agent::agent";

using controller::ControllerClientError;
using Kind = ControllerClientError::Kind;
namespace api = controller::api;

std::string trim_space(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// The failure of a request whose reply must be 2xx and JSON of type T.
template <class T, class Reader>
std::expected<T, ControllerClientError> read_reply(
    std::expected<controller::ControllerResponse, ControllerClientError> response, Reader read) {
  if (!response) return std::unexpected(std::move(response.error()));
  return controller::parse_controller_json_response<T>(*response, read);
}

void wipe_text(std::string& text) {
  text.resize(text.capacity());
  std::fill(text.begin(), text.end(), '\0');
  asm volatile("" : : "r"(text.data()) : "memory");
  text.clear();
}

JoinFailure controller_failure(const ControllerClientError& error) {
  return JoinFailure{join_error_text(error), true};
}

struct Copies {
  std::filesystem::path config_path;
  std::optional<agent::AgentHandle> agent;
  std::optional<agent::config::AgentConfig> config;
};

runtime::Task<Copies> copy_state(const std::shared_ptr<SharedApiServerState>& state,
                                 std::string_view agent_label) {
  Copies c;
  {
    auto guard = co_await state->lock();
    c.config_path = guard->config_path;
    if (guard->agent) c.agent.emplace(guard->agent->agent.clone());
    c.config.emplace(guard->config);
  }
  if (c.agent) {
    BASE_LOG_TRACE(kJoinLog, "Using config from running agent");
    c.config.emplace(agent::lock_state(c.agent->shared(), agent_label)->config);
  } else {
    BASE_LOG_TRACE(kJoinLog, "Using config from server state");
  }
  co_return c;
}

// Device authentication: the node's signature over a device challenge buys a shared secret.
runtime::Task<std::expected<agent::config::SecretString, JoinFailure>> device_authentication(
    const agent::config::AgentConfig& config, std::optional<std::string> interface,
    const JoinOptions& options) {
  auto client = controller::ControllerClient::create(
      config.controller_url(), controller::ControllerAuth{}, config.identity.pk, interface);
  if (!client) co_return std::unexpected(controller_failure(client.error()));
  // Every argument named: GCC 12 destroys a defaulted argument built inside co_await twice.
  auto fetching = controller::request_device_auth_challenge(
      **client, controller::ChallengePurpose::Pairing, config.identity.pk,
      controller::system_unix_seconds);
  auto challenge = co_await std::move(fetching);
  if (!challenge) co_return std::unexpected(controller_failure(challenge.error()));
  auto label = controller::node_label(
      std::nullopt, options.host_name.empty() ? controller::host_name() : options.host_name);
  auto signed_challenge =
      controller::sign_device_auth_challenge(*challenge, config.identity.sk, label);
  std::string body;
  api::write_signed_challenge_json(body, signed_challenge);
  auto linked = read_reply<api::NodeLinkResponse>(
      co_await (*client)->send_controller_request("POST", "/nodes/me/auth", std::move(body)),
      [](std::string_view b) { return api::read_node_link_response(b); });
  if (!linked) co_return std::unexpected(controller_failure(linked.error()));
  co_return agent::config::SecretString(std::move(linked->shared_secret));
}

}  // namespace

bool is_plain_path_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '%')
      return false;
  }
  return true;
}

std::string controller_error_detail(const ControllerClientError& error) {
  auto parsed = controller::read_controller_error_body(trim_space(error.body));
  if (parsed && *parsed) return **parsed;
  return error.body;
}

std::string join_error_text(const ControllerClientError& error) {
  if (error.kind == Kind::ResponseError) {
    if (error.status == 403) return fmt::format("Error: {}", controller_error_detail(error));
    return fmt::format("Failed to join: {}", controller_error_detail(error));
  }
  if (error.kind == Kind::SystemClockSkew) return error.to_string();
  return fmt::format("Failed to join: {}", error.reason);
}

runtime::Task<std::expected<void, agent::AgentError>> set_controller_credentials(
    const agent::AgentHandle& agent, agent::config::SecretString shared_secret,
    std::optional<std::string> display_login_email) {
  BASE_LOG_TRACE(kAgentLog, "Login: Setting shared_secret and display_login_email");
  std::string url =
      agent::lock_state(agent.shared(), "login_read_controller_url")->config.controller_url();
  auto [tx, rx] = runtime::oneshot::channel<agent::CommandResult>();
  auto waiting =
      driver_answer(agent,
                    agent::command::SetSharedSecret{std::move(url), std::move(shared_secret),
                                                    std::move(display_login_email), std::move(tx)},
                    std::move(rx));
  auto stored = co_await std::move(waiting);
  if (stored)
    BASE_LOG_INFO(kAgentLog, "Login: shared_secret and display_login_email set successfully");
  co_return stored;
}

runtime::Task<std::expected<void, agent::AgentError>> driver_answer(const agent::AgentHandle& agent,
                                                                    agent::AgentCommand command,
                                                                    agent::ReplyReceiver reply) {
  auto sent = agent::send_driver_command(agent.shared(), agent::event::Command{std::move(command)});
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto answer = co_await std::move(reply);
  if (!answer) co_return std::unexpected(agent::driver_reply_channel_closed_error());
  if (!*answer) co_return std::unexpected(std::move(answer->error()));
  co_return std::expected<void, agent::AgentError>{};
}

runtime::Task<std::expected<std::vector<JoinedNetworkEntry>, JoinFailure>> join_networks_with_keys(
    std::shared_ptr<SharedApiServerState> state, std::vector<agent::config::SecretString> keys,
    JoinOptions options) {
  BASE_LOG_TRACE(kJoinLog, "Acquiring server state for config");
  auto copies = co_await copy_state(state, "grpc_join_state");
  agent::AgentHandle* agent = copies.agent ? &*copies.agent : nullptr;
  auto& config = *copies.config;
  std::optional<agent::config::SecretString> secret;
  if (config.controller && config.controller->shared_secret)
    secret = config.controller->shared_secret;
  if (!secret) {
    BASE_LOG_TRACE(kJoinLog, "No shared_secret: running device auth flow");
    auto obtained =
        co_await device_authentication(config, agent::agent_primary_interface(agent), options);
    if (!obtained) co_return std::unexpected(std::move(obtained.error()));
    if (agent) {
      auto stored = co_await set_controller_credentials(*agent, *obtained, std::nullopt);
      if (!stored) {
        auto text = stored.error().to_string();
        BASE_LOG_TRACE(kJoinLog, "Failed to persist shared_secret via agent login: {}", text);
        co_return std::unexpected(JoinFailure{std::move(text)});
      }
    } else {
      // The secret goes into the copy as it is now, saved under the same hold of the lock: a
      // change another call made to the copy meanwhile is kept, in the copy and in the file.
      std::optional<JoinFailure> failed;
      {
        auto guard = co_await state->lock();
        auto updated = guard->config;
        if (!updated.controller) updated.controller.emplace();
        updated.controller->shared_secret = *obtained;
        auto saved = updated.save(guard->config_path);
        if (saved) {
          guard->config = std::move(updated);
        } else {
          auto text = saved.error().to_string();
          BASE_LOG_TRACE(kJoinLog, "Failed to save config with shared_secret: {}", text);
          failed = JoinFailure{std::move(text)};
        }
        config = guard->config;
      }
      if (failed) co_return std::unexpected(std::move(*failed));
    }
    BASE_LOG_TRACE(kJoinLog, "Device auth succeeded, shared_secret persisted");
    secret = std::move(*obtained);
  }
  auto base_url = config.controller_url();
  BASE_LOG_TRACE(kJoinLog, "Controller URL: {}", base_url);
  BASE_LOG_TRACE(kJoinLog, "Calling controller join_network_with_keys with {} key(s)", keys.size());
  auto client = controller::ControllerClient::create(
      base_url, controller::ControllerAuth{controller::ControllerAuth::Hmac{std::move(*secret)}},
      config.identity.pk, agent::agent_primary_interface(agent));
  if (agent) agent->drop();
  if (!client) co_return std::unexpected(controller_failure(client.error()));
  api::JoinNetworksWithKeysRequest request;
  request.join_keys.reserve(keys.size());
  for (auto& k : keys) request.join_keys.emplace_back(k.expose());
  std::string body;
  api::write_join_keys_request_json(body, request);
  for (auto& k : request.join_keys) wipe_text(k);
  auto joined = read_reply<api::JoinNetworksWithKeysResponse>(
      co_await (*client)->send_controller_request("POST", "/nodes/me/networks/join-keys/join",
                                                  std::move(body)),
      [](std::string_view b) -> std::expected<api::JoinNetworksWithKeysResponse, std::string> {
        auto r = api::read_join_networks_with_keys_response(b);
        if (!r) return r;
        // The IDs name networks in later requests ("/nodes/me/networks/{}/leave"), so a reply
        // that could steer those elsewhere is not taken.
        for (const auto& n : r->joined_networks) {
          if (!is_plain_path_segment(n.id))
            return std::unexpected(
                fmt::format("network id {:?} is not a plain path segment", n.id));
        }
        return r;
      });
  if (!joined) co_return std::unexpected(controller_failure(joined.error()));
  BASE_LOG_TRACE(kJoinLog, "Controller join succeeded: {} network(s) joined",
                 joined->joined_networks.size());
  std::vector<JoinedNetworkEntry> out;
  out.reserve(joined->joined_networks.size());
  for (auto& n : joined->joined_networks) out.push_back({std::move(n.id), std::move(n.name)});
  co_return out;
}

std::expected<std::string, std::string> network_id_from_url(std::string_view text) {
  constexpr std::string_view kExpected = "Expected format: controller://{uuid}";
  auto url = base::Url::parse(text);
  if (!url) return std::unexpected(fmt::format("Invalid network URL. {}", kExpected));
  if (url->scheme() != "controller")
    return std::unexpected(fmt::format("Network URL must use scheme 'controller'. {}", kExpected));
  std::string id;
  if (url->has_host()) {
    id = std::string(url->hostname());
  } else {
    auto path = url->pathname();
    if (path.starts_with('/')) id = std::string(path.substr(1));
  }
  // The ID becomes one segment of the controller's leave path: "a/../../x" must not walk it.
  if (id.empty() || !is_plain_path_segment(id))
    return std::unexpected(
        fmt::format("Network URL must contain a network ID (UUID). {}", kExpected));
  return id;
}

std::string leave_failure_message(const ControllerClientError& error) {
  if (error.kind == Kind::ResponseError) {
    if (error.status == 403)
      return "Error: Leave requires HMAC authentication. Log in first with: tavrine login";
    if (error.status == 404) return fmt::format("Error: {}", controller_error_detail(error));
    return fmt::format("Failed to leave network: {}", controller_error_detail(error));
  }
  if (error.kind == Kind::SystemClockSkew)
    return fmt::format("Failed to leave network: {}", error.to_string());
  return fmt::format("Failed to leave network: {}", error.reason);
}

namespace {

agent::ControllerClientError logout_error(const ControllerClientError& e) {
  using AK = agent::ControllerClientError::Kind;
  switch (e.kind) {
    case Kind::RequestFailed:
      return {AK::RequestFailed, e.reason, 0, {}};
    case Kind::SystemClockSkew:
      return {AK::SystemClockSkew, e.to_string(), 0, {}};
    case Kind::ResponseError:
      return {AK::ResponseError, {}, static_cast<std::uint16_t>(e.status), e.body};
    default:
      return {AK::Other, e.to_string(), 0, {}};
  }
}

class RestLogoutClient final : public agent::ControllerClient {
 public:
  RestLogoutClient(std::unique_ptr<controller::ControllerClient> client, network::PubKey pk)
      : client_(std::move(client)), pk_(pk) {}

  runtime::Task<std::expected<std::string, agent::ControllerClientError>>
  request_device_auth_challenge(bool device_delete) override {
    auto fetching = controller::request_device_auth_challenge(
        *client_,
        device_delete ? controller::ChallengePurpose::Delete
                      : controller::ChallengePurpose::Pairing,
        pk_, controller::system_unix_seconds);
    auto c = co_await std::move(fetching);
    if (!c) co_return std::unexpected(logout_error(c.error()));
    challenge_ = std::move(*c);
    co_return challenge_->hmac;
  }

  std::string sign_device_auth_challenge(
      const std::string&, const tavrine_p2p_proto::identity::SecretKey& sk) override {
    if (!challenge_) return {};
    auto label = controller::node_label(std::nullopt, controller::host_name());
    std::string body;
    api::write_signed_challenge_json(
        body, controller::sign_device_auth_challenge(*challenge_, sk, label));
    return body;
  }

  runtime::Task<std::expected<agent::ControllerResponse, agent::ControllerClientError>>
  send_controller_json_request(std::string method, std::string path, std::string body) override {
    std::optional<std::string> json;
    if (!body.empty()) json = std::move(body);
    auto r = co_await client_->send_controller_request(std::move(method), std::move(path),
                                                       std::move(json));
    if (!r) co_return std::unexpected(logout_error(r.error()));
    co_return agent::ControllerResponse{static_cast<std::uint16_t>(r->status), std::move(r->text)};
  }

 private:
  std::unique_ptr<controller::ControllerClient> client_;
  network::PubKey pk_;
  std::optional<api::DeviceAuthChallengeResponse> challenge_;
};

}  // namespace

agent::ControllerClientFactory rest_controller_client_factory() {
  return
      [](std::string base_url, network::PubKey pk, std::optional<std::string> interface)
          -> std::expected<std::shared_ptr<agent::ControllerClient>, agent::ControllerClientError> {
        auto client = controller::ControllerClient::create(
            std::move(base_url), controller::ControllerAuth{}, pk, std::move(interface));
        if (!client) return std::unexpected(logout_error(client.error()));
        return std::make_shared<RestLogoutClient>(std::move(*client), pk);
      };
}

}  // namespace tavrine_agent::grpc
