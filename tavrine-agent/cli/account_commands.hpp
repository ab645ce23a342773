// The pieces of `tavrine login`, `tavrine logout`, `tavrine network join` and `tavrine network
// leave` that their tests check on their own: the event and URL readers and the texts printed.
#pragma once

#include <cstdio>
#include <expected>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/agent.hpp"
#include "tavrine-agent/grpc/client.hpp"

namespace tavrine_agent::cli {

// A Login stream event as the command reads it.
struct LoginEventView {
  enum class Kind { Pending, Succeeded, Failed } kind = Kind::Failed;
  std::string user_code;
  std::string verification_url;
  std::optional<std::string> verification_url_complete;
  std::string message;  // Failed
};

// The event's variant and the texts the command shows (login_event_stream_item has checked it).
LoginEventView login_event_view(::proto::agent::v1::LoginEvent event);

// Nine bytes as "ABC-DEF-GHI"; any other length unchanged.
std::string format_user_code(std::string_view code);

// The authorization block of a pending login (before "Waiting for authorization...").
std::string login_pending_text(const LoginEventView& pending);

// Hands an http(s) URL to the desktop's opener in the background when there is a desktop;
// anything else, and every failure, is silently skipped.
void open_in_browser(const std::string& url);

// Writes `prompt` and a blank, reads one line: "y" or "yes" (trimmed, any case) is yes; another
// answer, an empty line and the end of input are no.
std::expected<bool, std::string> ask_confirmation(std::string_view prompt, std::istream& in,
                                                  std::FILE* out);

// "Are you sure you want to log out{ (account)}? This device will be removed from all networks."
std::string logout_prompt_text(const std::optional<std::string>& account);

// The text printed for a Logout reply: a success text, or the error text.
std::expected<std::string, std::string> logout_result_text(
    const ::proto::agent::v1::LogoutResponse& reply);

// The join command's standard output for the joined networks' names, and the warning when fewer
// networks than keys were joined.
std::string join_report(const std::vector<std::string>& names);
std::string join_warning(std::size_t keys, std::size_t joined);

// The network identifier of a "controller://{id}" URL, else the message for the user.
std::expected<std::string, std::string> parse_controller_network_url(std::string_view text);

}  // namespace tavrine_agent::cli
