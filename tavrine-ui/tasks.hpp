// The agent-call tasks as the program runs them: each on a thread of its own, detached. A call
// blocks its thread, never the UI thread; nothing waits for a task, and the program's end
// (quit ends the process at once) drops whatever still runs.
#pragma once

#include <memory>

#include "tavrine-ui/app.hpp"
#include "tavrine-ui/calls.hpp"

namespace tavrine_ui {

class ThreadTasks final : public AgentTasks {
 public:
  ThreadTasks(std::shared_ptr<const GrpcClient> client, Poster post, OpenUrl open_url)
      : client_(std::move(client)), post_(std::move(post)), open_url_(std::move(open_url)) {}

  void login() override;
  void logout() override;
  void start_agent() override;
  void set_ui_settings(bool notifications_enabled) override;
  void enable_network(std::string url, std::string display_name) override;
  void disable_network(std::string url, std::string display_name) override;
  void add_network(std::string text, std::string display_form) override;
  void remove_network(std::string url) override;
  void check_update() override;
  void start_update() override;

 private:
  template <class F>
  void spawn(F body);

  std::shared_ptr<const GrpcClient> client_;
  Poster post_;
  OpenUrl open_url_;
};

}  // namespace tavrine_ui
