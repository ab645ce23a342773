// The agent-call tasks of the tray: each makes one local API call (the login a streaming one),
// tells the user the outcome as a ShowNotification event and, where it says so, reads the status
// again and posts it. They run on a worker thread and block it while the call lasts; they touch
// nothing of the UI thread but the events they post.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "tavrine-ui/events.hpp"

namespace tavrine_ui {

// Opens a URL in the user's web browser; the error is the browser launcher's text.
using OpenUrl = std::function<std::expected<void, std::string>(const std::string& url)>;

void run_login(const GrpcClient& client, const Poster& post, const OpenUrl& open_url);
void run_logout(const GrpcClient& client, const Poster& post);
void run_remove_network(const GrpcClient& client, const Poster& post, const std::string& url);
void run_start_agent(const GrpcClient& client, const Poster& post);
void run_set_ui_settings(const GrpcClient& client, bool notifications_enabled);
void run_enable_network(const GrpcClient& client, const Poster& post, const std::string& url,
                        const std::string& display_name);
void run_disable_network(const GrpcClient& client, const Poster& post, const std::string& url,
                         const std::string& display_name);
void run_add_network(const GrpcClient& client, const Poster& post, const std::string& text,
                     const std::string& display_form);
void run_check_update(const GrpcClient& client, const Poster& post);
void run_start_update(const GrpcClient& client, const Poster& post);

// Whether a login's verification URL may go to the browser: an absolute http or https URL.
bool is_browsable_url(std::string_view text);

}  // namespace tavrine_ui
