#include "tavrine-ui/tasks.hpp"

#include <thread>

namespace tavrine_ui {

template <class F>
void ThreadTasks::spawn(F body) {
  // Each task owns copies of what it uses: the client handle and the poster outlive the UI.
  std::thread([client = client_, post = post_, body = std::move(body)] {
    body(*client, post);
  }).detach();
}

void ThreadTasks::login() {
  spawn([open = open_url_](const GrpcClient& c, const Poster& p) { run_login(c, p, open); });
}
void ThreadTasks::logout() {
  spawn([](const GrpcClient& c, const Poster& p) { run_logout(c, p); });
}
void ThreadTasks::start_agent() {
  spawn([](const GrpcClient& c, const Poster& p) { run_start_agent(c, p); });
}
void ThreadTasks::set_ui_settings(bool on) {
  spawn([on](const GrpcClient& c, const Poster&) { run_set_ui_settings(c, on); });
}
void ThreadTasks::enable_network(std::string url, std::string name) {
  spawn([url, name](const GrpcClient& c, const Poster& p) { run_enable_network(c, p, url, name); });
}
void ThreadTasks::disable_network(std::string url, std::string name) {
  spawn(
      [url, name](const GrpcClient& c, const Poster& p) { run_disable_network(c, p, url, name); });
}
void ThreadTasks::add_network(std::string text, std::string display) {
  spawn([text, display](const GrpcClient& c, const Poster& p) {
    run_add_network(c, p, text, display);
  });
}
void ThreadTasks::remove_network(std::string url) {
  spawn([url](const GrpcClient& c, const Poster& p) { run_remove_network(c, p, url); });
}
void ThreadTasks::check_update() {
  spawn([](const GrpcClient& c, const Poster& p) { run_check_update(c, p); });
}
void ThreadTasks::start_update() {
  spawn([](const GrpcClient& c, const Poster& p) { run_start_update(c, p); });
}

}  // namespace tavrine_ui
