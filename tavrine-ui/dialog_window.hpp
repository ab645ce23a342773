// The dialogs' window: a small window of its own with an OpenGL context (GLX first, EGL with
// OpenGL ES as the fallback) and a Dear ImGui context drawing into it. Made when a dialog opens,
// destroyed when it closes; nothing is reused from one dialog to the next.
//
// UI thread only.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <set>
#include <string>

struct GLFWwindow;
struct ImGuiContext;

namespace tavrine_ui {

class DialogWindow {
 public:
  // The window is shown and focused once its set-up is complete. The error names the failed
  // step ("failed to create gl_config", "failed to create context even with fallback
  // attributes", ...).
  static std::expected<std::unique_ptr<DialogWindow>, std::string> open(const std::string& title,
                                                                        int width, int height);
  ~DialogWindow();
  DialogWindow(const DialogWindow&) = delete;
  DialogWindow& operator=(const DialogWindow&) = delete;

  // Handles the window system's events; true once the window's close button was pressed.
  bool poll_close_request();
  // One frame: `draw` builds the dialog's widgets inside a panel that fills the window.
  void frame(const std::function<void()>& draw);
  void raise();
  // Whether a press of the key (GLFW_KEY_*) arrived since the frame before this one. Latched by
  // a callback of our own: a press and release between two frames is not lost.
  bool pressed(int key) const { return frame_keys_.count(key) != 0; }

 private:
  static void on_key(GLFWwindow* window, int key, int scancode, int action, int mods);
  std::set<int> pending_keys_;
  std::set<int> frame_keys_;
  DialogWindow(GLFWwindow* window, ImGuiContext* gui, bool gles)
      : window_(window), gui_(gui), gles_(gles) {}
  GLFWwindow* window_;
  ImGuiContext* gui_;
  bool gles_;
};

}  // namespace tavrine_ui
