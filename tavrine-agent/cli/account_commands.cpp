// `tavrine login`, `tavrine logout`, `tavrine network join` and `tavrine network leave`: the
// account and controller-network commands, each a call (or the Login stream) of the running
// agent, which does the controller's part.
#include "tavrine-agent/cli/account_commands.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <iostream>

#include "base/log/log.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"
#include "proto/agent.hpp"
#include "tavrine-agent/agent/config.hpp"
#include "tavrine-agent/cli/agent_call.hpp"
#include "tavrine-agent/cli/service.hpp"
#include "tavrine-agent/network/credentials.hpp"

namespace tavrine_agent::cli {
namespace {

namespace av1 = ::proto::agent::v1;
constexpr std::string_view kLoginLog = "tavrine_agent::cli::login";
constexpr std::string_view kJoinLog = "tavrine_agent::cli::join";
constexpr std::string_view kLeaveLog = "tavrine_agent::cli::leave";

// std::exit does not destroy the caller's local objects, so both callers empty their client before
// they come here.
[[noreturn]] void exit_with_error(std::string_view text) {
  write_text(stderr, fmt::format("Error: {}\n", text));
  std::exit(1);
}

// Held in an optional that the command empties before it ends the process: an exit with the
// client's connection still open waits on it.
std::expected<std::optional<grpc::GrpcClient>, ErrorReport> client_for(Path& token,
                                                                       DaemonUrl daemon_url) {
  if (!base::is_utf8(token.string())) fail_with_line("Invalid token path");
  auto client = grpc::GrpcClient::create(token, std::nullopt, daemon_url);
  if (!client) return std::unexpected(ErrorReport{client.error().to_string(), {}});
  return std::optional<grpc::GrpcClient>(std::move(*client));
}

// A login stream failure: the token line and its hint, or the error with `context` for main.
ErrorReport login_failure(const grpc::GrpcClientError& error, std::string_view token_line,
                          std::string_view context) {
  // An unreadable token ends the process here with its own line and, if there is one, a hint.
  // Other errors go back as a report whose heading is `context` and whose detail is the escaped
  // error text.
  if (error.kind == grpc::GrpcClientError::Kind::AuthTokenReadFailed) {
    // The format text is a parameter, so fmt cannot check it at compile time. It needs exactly one
    // {} for the error; a malformed text would throw here.
    write_text(stderr, fmt::format(fmt::runtime(token_line), error.to_string()));
    if (auto hint = grpc::describe_agent_connection_error(error))
      write_text(stderr, fmt::format("\n{}\n", *hint));
    std::exit(1);
  }
  return ErrorReport{std::string(context), {service::terminal_safe(error.to_string())}};
}

// The next event of the Login stream, its texts escaped for the terminal.
std::expected<LoginEventView, grpc::GrpcClientError> next_login_event(
    grpc::GrpcStream<av1::LoginEvent>& stream, std::string_view end_text) {
  auto event = grpc::login_event_stream_item(stream, end_text);
  if (!event) return std::unexpected(std::move(event.error()));
  // Escaped before the conversion, so the code, URLs and message in the view come from the escaped
  // event and callers can print them directly.
  make_terminal_safe(*event);
  return login_event_view(std::move(*event));
}

// A failed join or leave call: an agent without the method, else the frame's failure report.
[[noreturn]] void report_network_call_failure(const grpc::GrpcClientError& error,
                                              std::string_view failure_template,
                                              std::string_view command) {
  if (error.kind == grpc::GrpcClientError::Kind::RequestFailed &&
      error.status.code == ::rpc::grpc::Code::Unimplemented)
    fail_with_line(fmt::format("Error: The agent does not support the {} command.", command));
  report_call_failure(error, failure_template);
}

}  // namespace

// Flattens the event's variants into one struct and moves the texts out of the event, which was
// taken by value. `kind` is set for pending and succeeded events alone: a failed event, and one
// with no variant set, leave it at the default given in the struct's declaration.
// run_login_command recognises a refusal by Kind::Failed, so changing that default changes how
// both are handled.
LoginEventView login_event_view(av1::LoginEvent event) {
  LoginEventView v;
  if (auto* p = std::get_if<av1::LoginEvent::kPending>(&event.event)) {
    v.kind = LoginEventView::Kind::Pending;
    v.user_code = std::move(p->user_code);
    v.verification_url = std::move(p->verification_url);
    v.verification_url_complete = std::move(p->verification_url_complete);
  } else if (std::get_if<av1::LoginEvent::kSucceeded>(&event.event)) {
    v.kind = LoginEventView::Kind::Succeeded;
  } else if (auto* f = std::get_if<av1::LoginEvent::kFailed>(&event.event)) {
    v.message = std::move(f->message);
  }
  return v;
}

// Groups a nine-character code for reading: "ABCDEFGHJ" becomes "ABC-DEF-GHJ". A code of another
// length, such as one that already has dashes, is returned unchanged.
std::string format_user_code(std::string_view code) {
  if (code.size() != 9) return std::string(code);
  return fmt::format("{}-{}-{}", code.substr(0, 3), code.substr(3, 3), code.substr(6, 3));
}

// The plain URL and the code are printed in both forms, so the login can also be finished by
// typing them on another device.
std::string login_pending_text(const LoginEventView& pending) {
  std::string out = "\nDevice Authorization Required\n\n";
  if (pending.verification_url_complete) {
    out += fmt::format(
        "To complete authorization, visit this URL on your browser:\n{}\n\n"
        "Or visit this URL and enter the code manually:\n{}\nCode: {}\n",
        *pending.verification_url_complete, pending.verification_url,
        format_user_code(pending.user_code));
  } else {
    out += fmt::format("Please visit the following URL and enter the code:\n{}\n\nCode: {}\n",
                       pending.verification_url, format_user_code(pending.user_code));
  }
  return out;
}

// Expects two events on the stream: a pending one with the URL and code, then the outcome. The
// stream lives inside the lambda and is destroyed when that returns, before the client is reset.
// Errors come back through `result`, a refusal by the agent through `refused`.
CommandResult run_login_command(Path token, DaemonUrl daemon_url, LoginTargetArgs args) {
  BASE_LOG_TRACE(kLoginLog, "Starting device authorization flow...");
  auto client = client_for(token, daemon_url);
  if (!client) return std::unexpected(std::move(client.error()));
  auto target =
      agent::config::resolve_login_target(args.controller, args.auth_url, args.auth_client_id);
  if (!target)
    return std::unexpected(
        ErrorReport{fmt::format("invalid login target: {}", target.error()), {}});
  av1::LoginRequest request;
  // Parts that are not set travel as empty strings, so the request does not tell an unset value
  // from an empty one.
  request.controller_url = target->controller_url.value_or("");
  request.auth_url = target->auth_url.value_or("");
  request.auth_client_id = target->auth_client_id.value_or("");

  // The stream is closed before the process ends: an exit with the call still open would wait
  // on the connection.
  std::optional<std::string> refused;
  auto result = [&]() -> CommandResult {
    constexpr std::string_view kStartLine = "Failed to start login: {}\n";
    constexpr std::string_view kStartContext = "failed to start login";
    auto stream =
        (*client)->server_stream<av1::LoginEvent>("/tavrine.agent.v1.AgentService/Login", request);
    if (!stream) return std::unexpected(login_failure(stream.error(), kStartLine, kStartContext));
    // The first event must be pending, because it carries what the user needs to go on. A failure
    // may come instead and counts as a refusal; a success at this point is reported as an error.
    auto first = next_login_event(*stream, "login stream ended before initial pending event");
    if (!first) return std::unexpected(login_failure(first.error(), kStartLine, kStartContext));
    if (first->kind == LoginEventView::Kind::Failed) {
      refused = std::move(first->message);
      return {};
    }
    if (first->kind == LoginEventView::Kind::Succeeded)
      return std::unexpected(
          ErrorReport{"unexpected success event before pending login event", {}});

    // Printed before a browser is tried, so the user has the URL and code even if none opens.
    write_text(stdout, login_pending_text(*first));
    open_in_browser(first->verification_url_complete ? *first->verification_url_complete
                                                     : first->verification_url);
    write_text(stdout, "\nWaiting for authorization...\n");

    // Waits for the user to act in the browser; this function sets no time limit of its own.
    auto last = next_login_event(*stream, "login stream ended before terminal event");
    if (!last) {
      return std::unexpected(login_failure(last.error(), "Failed to get login token: {}\n",
                                           "failed to get login token"));
    }
    if (last->kind == LoginEventView::Kind::Failed) {
      refused = std::move(last->message);
      return {};
    }
    // One login shows one code: a second pending event is an error and does not start another
    // round.
    if (last->kind == LoginEventView::Kind::Pending)
      return std::unexpected(
          ErrorReport{"unexpected additional pending event returned from server", {}});
    return {};
  }();
  client->reset();
  // Must be tested before `result`, which holds success after a refusal and would print
  // "Authorization successful!".
  if (refused) exit_with_error(*refused);
  if (result) write_text(stdout, "\nAuthorization successful!\n");
  return result;
}

// Opens the URL if it can and reports nothing if it cannot; the text printed before the call is
// the fallback. The work after the fork happens in child processes, so the login goes on at once.
void open_in_browser(const std::string& url) {
  // Only web addresses are handed on: the text comes from the agent (and its provider), and an
  // opener would also run a local file or another scheme's handler.
  auto parsed = base::Url::parse(url);
  if (!parsed || (parsed->scheme() != "https" && parsed->scheme() != "http")) return;
  // With neither an X11 nor a Wayland display there is no desktop to open a browser on, as in a
  // plain remote shell.
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return;
  pid_t pid = ::fork();
  if (pid != 0) return;  // the parent does not wait; a failed fork opens nothing
  // A grandchild runs the opener, so that nothing is left for this process to reap.
  if (::fork() != 0) ::_exit(0);
  ::setsid();
  // The standard streams are pointed at /dev/null so that the opener neither writes between the
  // login's lines nor reads from its terminal. execlp starts it without a shell, so an & in the
  // URL stays an ordinary character.
  std::freopen("/dev/null", "r", stdin);
  std::freopen("/dev/null", "w", stdout);
  std::freopen("/dev/null", "w", stderr);
  ::execlp("xdg-open", "xdg-open", url.c_str(), static_cast<char*>(nullptr));
  ::_exit(127);
}

// Gives true for "y" or "yes" in either case with blanks around it, and false for other answers,
// an empty line or the end of the input. An error means that the question could not be written or
// the input broke, so callers must check for it before they read the answer.
std::expected<bool, std::string> ask_confirmation(std::string_view prompt, std::istream& in,
                                                  std::FILE* out) {
  std::string shown = std::string(prompt) + " ";
  // The prompt has no line feed, so without the flush it could stay in the buffer while getline
  // already waits.
  if (std::fwrite(shown.data(), 1, shown.size(), out) != shown.size() || std::fflush(out) != 0)
    return std::unexpected(std::string("failed to write the question"));
  std::string answer;
  // The end of the input fails here just when nothing was read before it. "yes" without a line
  // feed still counts as an answer.
  if (!std::getline(in, answer)) {
    if (in.bad()) return std::unexpected(std::string("failed to read the answer"));
    return false;
  }
  auto b = answer.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return false;
  auto e = answer.find_last_not_of(" \t\r\n\f\v");
  answer = answer.substr(b, e - b + 1);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes outside ASCII have where char is signed.
  for (auto& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return answer == "y" || answer == "yes";
}

std::string logout_prompt_text(const std::optional<std::string>& account) {
  return fmt::format(
      "Are you sure you want to log out{}? This device will be removed from all networks.",
      account ? fmt::format(" ({})", *account) : std::string());
}

// Two flags give four outcomes: success alone is a full logout; success with a failed controller
// delete is a logout on this device only; a failure with a failed delete changed nothing and
// suggests --force; other failures pass on the message as it is. The caller prints a value to
// stdout, and prints an error to stderr before it exits with 1.
std::expected<std::string, std::string> logout_result_text(const av1::LogoutResponse& reply) {
  if (reply.success && !reply.controller_delete_failed)
    return std::string("Logged out successfully. This device was removed from the controller.");
  if (reply.success) {
    return fmt::format(
        "Logged out on this device only.\n{}\nThis device stays in all its networks on the "
        "controller. Run `tavrine logout` again to remove it there.",
        reply.message);
  }
  if (reply.controller_delete_failed) {
    return std::unexpected(fmt::format(
        "{}\nNothing was changed on this device. To log out on this device only, run: tavrine "
        "logout --force",
        reply.message));
  }
  return std::unexpected(reply.message);
}

// Makes two calls on one client: the status, to learn whether a question is needed and which
// account it should name, and then the logout. The client stays open while the user answers. `yes`
// skips the question, while `force` is just handed on in the request.
CommandResult run_logout_command(Path token, DaemonUrl daemon_url, bool yes, bool force) {
  BASE_LOG_TRACE(kLoginLog, "Starting logout...");
  auto client = client_for(token, daemon_url);
  if (!client) return std::unexpected(std::move(client.error()));
  auto status =
      grpc::fetch_status(**client, [](av1::GetStatusResponse& r) { make_terminal_safe(r); });
  if (!status) {
    client->reset();
    report_call_failure(status.error(), "Failed to retrieve status: {}\n");
  }
  // A stored secret is what counts as logged in. Without one no question is asked, but the logout
  // request is still sent and the agent's reply decides the result.
  bool logged_in = status->controller.shared_secret.has_value();
  auto account = std::move(status->controller.display_login_email);
  if (logged_in && !yes) {
    // Input from a pipe or script is not a person's answer, and its next line could be taken for
    // consent. The command refuses and names --yes instead.
    if (!::isatty(STDIN_FILENO)) {
      return std::unexpected(ErrorReport{
          "refusing to log out from a non-interactive terminal; pass --yes to log out without "
          "confirmation",
          {}});
    }
    auto confirmed =
        ask_confirmation(fmt::format("{} [y/N]", logout_prompt_text(account)), std::cin, stdout);
    if (!confirmed) return std::unexpected(ErrorReport{confirmed.error(), {}});
    // A declined question is returned as an error, so that it does not look like a finished logout
    // to the caller.
    if (!*confirmed) return std::unexpected(ErrorReport{"logout aborted", {}});
  }
  av1::LogoutRequest request;
  request.force = force;
  auto reply =
      (**client).call<av1::LogoutResponse>("/tavrine.agent.v1.AgentService/Logout", request);
  // Closed as soon as the reply is there, because several of the paths below end the process.
  client->reset();
  if (!reply) {
    write_text(stderr,
               fmt::format("Error: {}\n", service::terminal_safe(reply.error().to_string())));
    if (reply.error().kind == grpc::GrpcClientError::Kind::AuthTokenReadFailed) {
      if (auto hint = grpc::describe_agent_connection_error(reply.error()))
        write_text(stderr, fmt::format("\n{}\n", *hint));
    }
    std::exit(1);
  }
  // Escaped before logout_result_text builds the reply's message into the text for the terminal.
  make_terminal_safe(*reply);
  auto text = logout_result_text(*reply);
  if (!text) exit_with_error(text.error());
  write_text(stdout, *text + "\n");
  return {};
}

// Has its own wording for none, one and several names; with two or more, each name gets a line of
// its own under the count.
std::string join_report(const std::vector<std::string>& names) {
  std::string out;
  if (names.empty()) {
    out = "No network was joined.\n";
  } else if (names.size() == 1) {
    out = fmt::format("Successfully joined network \"{}\".\n", names[0]);
  } else {
    out = fmt::format("Successfully joined {} networks:\n", names.size());
    for (const auto& n : names) out += fmt::format("  - \"{}\"\n", n);
  }
  return out;
}

// Each noun follows its own count: 3 keys and 1 network give "3 join keys supplied but only 1
// network joined."
std::string join_warning(std::size_t keys, std::size_t joined) {
  return fmt::format(
      "Warning: {} join {} supplied but only {} {} joined. Not all networks could be joined.\n",
      keys, keys == 1 ? "key" : "keys", joined, joined == 1 ? "network" : "networks");
}

CommandResult run_join_command(Path token, DaemonUrl daemon_url, std::vector<std::string> keys) {
  // Just the number of keys is logged, since the keys themselves are secrets.
  BASE_LOG_TRACE(kJoinLog, "Join with {} key(s)", keys.size());
  // The keys are checked before a client is made, so a malformed one is reported without
  // contacting the agent. The result of this check, not the command line, supplies the number that
  // is later compared with the networks joined.
  auto distinct = service::validate_join_key(std::move(keys));
  if (!distinct) {
    write_text(stderr,
               fmt::format("Invalid join key: {}\nJoin keys must start with '{}' followed by "
                           "URL-safe base64 (no padding).\n",
                           distinct.error(), service::kJoinKeyPrefix));
    std::exit(1);
  }
  // Overwrites the keys when the function returns, on error returns as well. It refers to
  // `distinct` and must be declared after it, so that it is destroyed first, while the strings
  // still exist.
  struct Wiped {
    std::vector<std::string>& keys;
    ~Wiped() {
      for (auto& k : keys) service::wipe(k);
    }
  } wiped{*distinct};
  auto client = client_for(token, daemon_url);
  if (!client) return std::unexpected(std::move(client.error()));
  av1::JoinNetworksRequest request;
  request.join_keys = *distinct;
  auto reply = (**client).call<av1::JoinNetworksResponse>(
      "/tavrine.agent.v1.AgentService/JoinNetworks", request);
  client->reset();
  // The request holds its own copy of the keys, which the guard above does not reach. It is wiped
  // before the reply is checked, because the failure report ends the process.
  for (auto& k : request.join_keys) service::wipe(k);
  if (!reply) report_network_call_failure(reply.error(), "Failed to join: {}\n", "join");
  make_terminal_safe(*reply);
  if (!reply->success) fail_with_line(reply->message);
  std::vector<std::string> names;
  for (auto& n : reply->joined_networks) names.push_back(std::move(n.name));
  write_text(stdout, join_report(names));
  // A partial join lists the joined networks on stdout, warns on stderr and exits with 64, so a
  // script can tell it from full success and from the exit code 1 of a malformed key.
  if (names.size() != distinct->size()) {
    write_text(stderr, join_warning(distinct->size(), names.size()));
    // std::exit skips the guard's destructor, so the keys are wiped by hand first.
    for (auto& k : *distinct) service::wipe(k);
    std::exit(64);
  }
  return {};
}

std::expected<std::string, std::string> parse_controller_network_url(std::string_view text) {
  constexpr std::string_view kExpected = "Expected format: controller://{uuid}";
  auto url = base::Url::parse(text);
  if (!url)
    return std::unexpected(fmt::format("Invalid network URL: {}", base::to_string(url.error())));
  if (url->scheme() != "controller") {
    return std::unexpected(
        fmt::format("Network URL must use scheme '{}'. {}", "controller", kExpected));
  }
  if (url->has_host() && !url->hostname().empty()) return std::string(url->hostname());
  auto path = url->pathname();
  // A path of a single "/" holds no ID, hence the length test; the leading slash is not part of
  // the result.
  if (path.size() > 1 && path.starts_with('/')) return std::string(path.substr(1));
  return std::unexpected(
      fmt::format("Network URL must contain a network ID (UUID). {}", kExpected));
}

CommandResult run_leave_command(Path token, DaemonUrl daemon_url, std::string url) {
  // A URL typed with credentials keeps them out of the log.
  BASE_LOG_TRACE(kLeaveLog, "Leave request for network_url: {}",
                 network::credentials::redact_url_credentials(url));
  // Checked before a client is made, so a mistyped URL fails without contacting the agent. The ID
  // found here is dropped; the request carries the URL as the user typed it.
  if (auto id = parse_controller_network_url(url); !id) {
    write_text(stderr,
               fmt::format("Invalid network URL: {}\nExpected format: controller://{{uuid}}\n",
                           id.error()));
    std::exit(1);
  }
  auto client = client_for(token, daemon_url);
  if (!client) return std::unexpected(std::move(client.error()));
  av1::LeaveNetworkRequest request;
  request.network_url = url;
  auto reply = (**client).call<av1::LeaveNetworkResponse>(
      "/tavrine.agent.v1.AgentService/LeaveNetwork", request);
  // Closed before the reply is examined, because the failure report below does not return and
  // would leave the connection open at exit.
  client->reset();
  if (!reply) report_network_call_failure(reply.error(), "Failed to leave network: {}\n", "leave");
  // Comes before the message is used, since a refusal prints the agent's own text.
  make_terminal_safe(*reply);
  if (!reply->success) fail_with_line(reply->message);
  write_text(stdout, "Successfully left the network.\n");
  return {};
}

}  // namespace tavrine_agent::cli
