/*
 * Runs the agent calls behind the tray's actions and turns each outcome into posted events. Most
 * tasks follow one path: a unary call, a check for a transport error and then for a reply that
 * reports failure, a notification, and in many cases a fresh status read and posted. Login instead
 * reads two events from a stream and opens the browser between them. The tasks keep no state of
 * their own; they work through the client and the poster they are given, and the order in which
 * they post is the order the tests expect.
 */
#include "tavrine-ui/calls.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "proto/agent.hpp"
#include "tavrine-ui/menus.hpp"

namespace tavrine_ui {
namespace {

constexpr std::string_view kLog = "tavrine_ui::app";
namespace av1 = ::proto::agent::v1;
using tavrine_agent::grpc::fetch_status;

// Builds the gRPC request path from a bare method name: "Login" gives
// "/tavrine.agent.v1.AgentService/Login".
std::string path_of(std::string_view method) {
  return fmt::format("/tavrine.agent.v1.AgentService/{}", method);
}

void notify(const Poster& post, std::string title, std::string body) {
  post(event::ShowNotification{std::move(title), std::move(body)});
}

// The outcome of a call with a `success` and a `message` in its reply: nothing on success, else
// the text to report (the error's display text, or the reply's own message).
template <class Resp, class Req>
std::expected<Resp, std::string> call(const GrpcClient& client, std::string_view method,
                                      const Req& request) {
  // Only a failed call becomes the error here. A reply whose `success` is false is returned as a
  // value, so a caller that needs the outcome must check that field as well.
  auto reply = client.call<Resp>(path_of(method), request);
  if (!reply) return std::unexpected(reply.error().to_string());
  return std::move(*reply);
}

// Refreshes the status; a new one is posted, a failure logged with `warning` unless empty.
bool refresh(const GrpcClient& client, const Poster& post, std::string_view warning) {
  // On failure nothing is posted, so a failed refresh reaches the log at most and does not itself
  // tell the user anything.
  auto status = fetch_status(client);
  if (!status) {
    if (!warning.empty()) {
      // `warning` is a format string with one `{}` for the error, chosen at run time. The finished
      // text goes to the logger as an argument, so braces inside the error are not read as
      // placeholders.
      BASE_LOG_WARN(kLog, "{}", fmt::format(fmt::runtime(warning), status.error().to_string()));
    }
    return false;
  }
  post(event::Status{std::move(*status)});
  return true;
}

// The texts that differ between the enable, disable and add calls. The callers fill it by
// position, so the field order matters, and it holds views, so the texts must outlive the call;
// string literals do. `method` and `success_body` are used as they are; the two failure texts take
// the failure and `success_line` takes `success_arg`.
struct NetworkCallTexts {
  std::string_view method;
  std::string_view success_line;
  std::string_view success_body;
  std::string_view failure_line;
  std::string_view failure_body;
  std::string_view refresh_after_success;
  std::string_view refresh_after_failure;  // empty: no refresh after a failure
};

// Shared body of the enable, disable and add tasks. `title` heads the notification whatever the
// outcome, and `success_arg` goes only into the log line. The notification is posted before the
// status, so the user hears the outcome even if the refresh then fails.
template <class Resp, class Req>
void network_call(const GrpcClient& client, const Poster& post, const Req& request,
                  const std::string& title, const std::string& success_arg,
                  const NetworkCallTexts& t) {
  auto reply = call<Resp>(client, t.method, request);
  // A reply that reports a failure is a failure, with the agent's message: the network was not
  // changed, and saying otherwise would leave the user believing it was.
  std::optional<std::string> failure;
  // `reply` must be tested before `reply->success` is read, because a failed call holds no reply
  // at all.
  if (!reply) {
    failure = reply.error();
  } else if (!reply->success) {
    failure = reply->message;
  }
  if (!failure) {
    BASE_LOG_TRACE(kLog, "{}", fmt::format(fmt::runtime(t.success_line), success_arg));
    notify(post, title, std::string(t.success_body));
    refresh(client, post, t.refresh_after_success);
    return;
  }
  BASE_LOG_TRACE(kLog, "{}", fmt::format(fmt::runtime(t.failure_line), *failure));
  notify(post, title, fmt::format(fmt::runtime(t.failure_body), *failure));
  // An empty text skips the status call altogether. Passing it on to refresh would not do that:
  // there, empty only silences the warning and the status is still read.
  if (!t.refresh_after_failure.empty()) refresh(client, post, t.refresh_after_failure);
}

}  // namespace

bool is_browsable_url(std::string_view text) {
  auto url = base::Url::parse(text);
  return url && (url->scheme() == "http" || url->scheme() == "https") && url->has_host() &&
         !url->hostname().empty();
}

// Drives one login over a single stream: open it, refresh the status, read the first event, open
// the browser if that event is a pending one, then block until the second event ends the login.
// Each early return drops the stream.
void run_login(const GrpcClient& client, const Poster& post, const OpenUrl& open_url) {
  auto stream = client.server_stream<av1::LoginEvent>(path_of("Login"), av1::LoginRequest{});
  if (!stream) {
    BASE_LOG_WARN(kLog, "Failed to start login: {}", stream.error().to_string());
    notify(post, "Failed to Start Login", stream.error().to_string());
    return;
  }
  // The result is ignored: a status that cannot be read is logged and does not stop the login.
  refresh(client, post, "Failed to refresh status after login: {}");
  // An error here covers a broken stream as well as one that ends without an event, for which the
  // given text is used.
  auto first = tavrine_agent::grpc::login_event_stream_item(
      *stream, "login stream ended before initial pending event");
  if (!first) {
    BASE_LOG_WARN(kLog, "Failed to start login: {}", first.error().to_string());
    notify(post, "Failed to Start Login", first.error().to_string());
    return;
  }
  // The agent can refuse the login at once, before there is any URL to open.
  if (const auto* failed = std::get_if<av1::LoginFailed>(&first->event)) {
    BASE_LOG_WARN(kLog, "Login failed: {}", failed->message);
    notify(post, "Login Failed", failed->message);
    return;
  }
  // Success with no pending event before it is out of order, so it is logged and the task ends
  // with no success notification.
  if (std::holds_alternative<av1::LoginSucceeded>(first->event)) {
    BASE_LOG_WARN(kLog, "Unexpected success event before pending login event");
    return;
  }
  // std::get throws if the event holds another alternative, so this line relies on the two checks
  // above having returned for failure and success.
  const auto& pending = std::get<av1::LoginPending>(first->event);
  // The complete URL is preferred when the agent sends one. With ".../device" and ".../device?c=C"
  // the second is opened; without it the plain URL is used.
  std::string url = pending.verification_url_complete.value_or(pending.verification_url);
  BASE_LOG_TRACE(kLog, "Opening authorization URL: {}", url);
  // The URL comes from the agent, which has it from the login provider: only a web page may be
  // opened, never a file, a program's scheme or a relative path.
  std::expected<void, std::string> opened =
      is_browsable_url(url) ? open_url(url)
                            : std::unexpected(std::string(
                                  "the authorization URL is not an absolute http or https URL"));
  // A browser that does not open is reported but does not end the login. The task goes on to wait
  // for the second event, which still decides the outcome.
  if (!opened) {
    BASE_LOG_WARN(kLog, "Failed to open authorization URL: {}", opened.error());
    notify(post, "Failed to Open Authorization URL", opened.error());
  }
  auto second = tavrine_agent::grpc::login_event_stream_item(
      *stream, "login stream ended before terminal event");
  if (!second) {
    BASE_LOG_WARN(kLog, "Failed to get login token: {}", second.error().to_string());
    notify(post, "Failed to Retrieve Login Token", second.error().to_string());
    return;
  }
  if (const auto* failed = std::get_if<av1::LoginFailed>(&second->event)) {
    BASE_LOG_WARN(kLog, "Login failed: {}", failed->message);
    notify(post, "Login Failed", failed->message);
    return;
  }
  // Exactly one pending event is accepted; another one ends the task with a log line and no
  // notification.
  if (std::holds_alternative<av1::LoginPending>(second->event)) {
    BASE_LOG_WARN(kLog, "Unexpected additional pending event returned from server");
    return;
  }
  const auto& ok = std::get<av1::LoginSucceeded>(second->event);
  BASE_LOG_TRACE(kLog,
                 "Login and device pairing successful! Device pairing is now automatically "
                 "performed as part of the login flow.");
  std::string body = fmt::format("Successfully logged in as {}", ok.email.value_or("unknown"));
  // The status is read before the notification is posted but posted after it, so the user sees the
  // login message first and then the new state.
  auto status = fetch_status(client);
  notify(post, "Login Successful", body);
  if (status) {
    post(event::Status{std::move(*status)});
  } else {
    BASE_LOG_WARN(kLog, "Failed to refresh status after login: {}", status.error().to_string());
  }
}

void run_logout(const GrpcClient& client, const Poster& post) {
  av1::LogoutRequest request;
  request.force = false;
  auto reply = call<av1::LogoutResponse>(client, "Logout", request);
  if (!reply) {
    BASE_LOG_WARN(kLog, "Failed to logout: {}", reply.error());
    notify(post, "Failed to Log out", reply.error());
    return;
  }
  if (!reply->success) {
    BASE_LOG_WARN(kLog, "Failed to logout: {}", reply->message);
    // Shows only the first line of the agent's message, so "first\nsecond" gives "first". Without
    // a newline find returns npos and substr keeps the whole text. The log line above has the full
    // message.
    notify(post, "Failed to Log out", reply->message.substr(0, reply->message.find('\n')));
    return;
  }
  BASE_LOG_TRACE(kLog, "Logout successful");
  notify(post, "Log out", "Successfully logged out");
  refresh(client, post, "Failed to refresh status after logout: {}");
}

// Differs from the shared network call in two ways: the notification title names the outcome, not
// the network, and a failure does not refresh the status.
void run_remove_network(const GrpcClient& client, const Poster& post, const std::string& url) {
  av1::RemoveNetworkRequest request;
  request.config_url = url;
  auto reply = call<av1::RemoveNetworkResponse>(client, "RemoveNetwork", request);
  // A reply that reports a failure names it: the network is still there.
  std::optional<std::string> failure;
  if (!reply) {
    failure = reply.error();
  } else if (!reply->success) {
    failure = reply->message;
  }
  if (failure) {
    BASE_LOG_TRACE(kLog, "Failed to remove network: {}", *failure);
    notify(post, "Failed to Remove Network", *failure);
    return;
  }
  BASE_LOG_TRACE(kLog, "Removed network: {}", url);
  notify(post, "Network Removed", "Network removed successfully");
  refresh(client, post, "Failed to refresh status after removing network: {}");
}

// Posts no status in any case, only the notification.
void run_start_agent(const GrpcClient& client, const Poster& post) {
  auto reply = call<av1::StartAgentResponse>(client, "StartAgent", av1::StartAgentRequest{});
  if (!reply) {
    BASE_LOG_WARN(kLog, "Failed to start agent: {}", reply.error());
    notify(post, "Failed to Start Agent", reply.error());
    return;
  }
  if (!reply->success) {
    BASE_LOG_WARN(kLog, "Failed to start agent: {}", reply->message);
    notify(post, "Failed to Start Agent", reply->message);
    return;
  }
  BASE_LOG_TRACE(kLog, "Agent connected successfully");
  notify(post, "Agent Started", "Agent started successfully");
}

// Takes no poster: a setting that could not be stored shows up in the log alone.
void run_set_ui_settings(const GrpcClient& client, bool notifications_enabled) {
  av1::SetUiSettingsRequest request;
  request.notifications_enabled = notifications_enabled;
  auto reply = call<av1::SetUiSettingsResponse>(client, "SetUiSettings", request);
  if (!reply) {
    BASE_LOG_WARN(kLog, "Failed to persist notifications setting: {}", reply.error());
  } else if (!reply->success) {
    BASE_LOG_WARN(kLog, "Failed to persist notifications setting: {}", reply->message);
  }
}

// `url` identifies the network to the agent and appears in the success log line; the user sees
// `display_name` as the title.
void run_enable_network(const GrpcClient& client, const Poster& post, const std::string& url,
                        const std::string& display_name) {
  av1::EnableNetworkRequest request;
  request.config_url = url;
  network_call<av1::EnableNetworkResponse>(
      client, post, request, display_name, url,
      {"EnableNetwork", "Enabled network: {}", "Network enabled successfully",
       "Failed to enable network: {}", "Failed to Enable Network: {}",
       "Failed to refresh status after enabling network: {}",
       "Failed to refresh status after failing to enable network: {}"});
}

void run_disable_network(const GrpcClient& client, const Poster& post, const std::string& url,
                         const std::string& display_name) {
  av1::DisableNetworkRequest request;
  request.config_url = url;
  network_call<av1::DisableNetworkResponse>(
      client, post, request, display_name, url,
      {"DisableNetwork", "Disabled network: {}", "Network disabled successfully",
       "Failed to disable network: {}", "Failed to Disable Network: {}",
       "Failed to refresh status after disabling network: {}",
       "Failed to refresh status after failing to disable network: {}"});
}

void run_add_network(const GrpcClient& client, const Poster& post, const std::string& text,
                     const std::string& display_form) {
  av1::AddNetworkRequest request;
  request.config_url = text;
  network_call<av1::AddNetworkResponse>(
      client, post, request, display_form, display_form,
      {"AddNetwork", "Added network: {}", "Network added successfully", "Failed to add network: {}",
       "Failed to Add Network: {}", "Failed to refresh status after adding network: {}", ""});
}

void run_check_update(const GrpcClient& client, const Poster& post) {
  auto reply = call<av1::CheckUpdateResponse>(client, "CheckUpdate", av1::CheckUpdateRequest{});
  if (!reply) {
    notify(post, "Tavrine Update", fmt::format("Update check failed: {}", reply.error()));
    return;
  }
  // The agent may report failure without a message, so a fixed text stands in for an empty one.
  if (!reply->success) {
    notify(post, "Tavrine Update",
           fmt::format("Update check failed: {}",
                       reply->message.empty() ? "the check reported no version" : reply->message));
    return;
  }
  // The version shown to the user comes from this status, not from the check's reply. If it cannot
  // be read, the user is told where to find the version and no status is posted.
  auto status = fetch_status(client);
  if (!status) {
    notify(post, "Tavrine Update", "The check succeeded; the version is shown in the About menu.");
    return;
  }
  // Must run before the status is moved into the event on the next line, since it reads
  // `update_version` from it.
  auto [title, body] = update_check_message(status->update_version);
  post(event::Status{std::move(*status)});
  notify(post, std::move(title), std::move(body));
}

void run_start_update(const GrpcClient& client, const Poster& post) {
  auto reply = call<av1::StartUpdateResponse>(client, "StartUpdate", av1::StartUpdateRequest{});
  if (!reply) {
    notify(post, "Tavrine Update", fmt::format("Failed to start update: {}", reply.error()));
    return;
  }
  if (!reply->success) {
    notify(post, "Tavrine Update", fmt::format("Failed to start update: {}", reply->message));
    return;
  }
  // The empty warning makes this refresh silent: if the status cannot be read, nothing is logged.
  refresh(client, post, "");
}

}  // namespace tavrine_ui
