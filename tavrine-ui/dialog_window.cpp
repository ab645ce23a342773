/*
 * Creates a hidden GLFW window, gives it an OpenGL and a Dear ImGui context, and draws a single
 * panel over its whole area. open() does the set-up in a fixed order and releases by hand what it
 * has made if the renderer fails; from then on the object owns window and GUI context. The caller
 * alternates poll_close_request(), which lets the key callback collect presses, with frame(),
 * which hands them to pressed() for the length of one frame.
 */
#include "tavrine-ui/dialog_window.hpp"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <filesystem>

#include "base/log/log.hpp"

namespace tavrine_ui {
namespace {

constexpr std::string_view kLog = "tavrine_ui::glow_tools";
constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The static is initialised once, so a failed start is remembered too and each later open() fails
// without another attempt.
bool glfw_ready() {
  static const bool ready = [] {
    // GLFW accepts an error callback before glfwInit(), so errors of the initialisation itself are
    // logged as well.
    glfwSetErrorCallback([](int code, const char* text) {
      BASE_LOG_DEBUG(kLog, "window library error {}: {}", code, text);
    });
    return glfwInit() == GLFW_TRUE;
  }();
  return ready;
}

// Hints persist from one glfwCreateWindow() to the next, so both attempts start from the defaults.
// The window stays hidden until open() has finished.
void common_hints() {
  glfwDefaultWindowHints();
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_RED_BITS, 8);
  glfwWindowHint(GLFW_GREEN_BITS, 8);
  glfwWindowHint(GLFW_BLUE_BITS, 8);
  glfwWindowHint(GLFW_ALPHA_BITS, 8);
  glfwWindowHint(GLFW_DEPTH_BITS, 0);
  glfwWindowHint(GLFW_STENCIL_BITS, 0);
}

}  // namespace

std::expected<std::unique_ptr<DialogWindow>, std::string> DialogWindow::open(
    const std::string& title, int width, int height) {
  BASE_LOG_DEBUG(kLog, "trying to get gl_config");
  if (!glfw_ready()) return std::unexpected(std::string("failed to create gl_config"));
  common_hints();
  glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_NATIVE_CONTEXT_API);
  glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
  bool gles = false;
  GLFWwindow* window = glfwCreateWindow(width, height, title.c_str(), nullptr, nullptr);
  if (!window) {
    BASE_LOG_DEBUG(kLog,
                   "failed to create gl_context with attributes: {}. retrying with fallback "
                   "context attributes: {}",
                   "GLX, OpenGL", "EGL, OpenGL ES");
    common_hints();
    glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
    glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_ES_API);
    // The GUI's renderer loads its functions only from OpenGL (ES) 3.0 on: an older context
    // would leave it without them.
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    window = glfwCreateWindow(width, height, title.c_str(), nullptr, nullptr);
    if (!window) {
      return std::unexpected(std::string("failed to create context even with fallback attributes"));
    }
    gles = true;
  }
  // The swap interval and the renderer's set-up both act on the context that is current.
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(window, &fw, &fh);
  BASE_LOG_DEBUG(kLog, "surface created successfully: {}x{}{}.making context current",
                 std::max(fw, 1), std::max(fh, 1), gles ? " (OpenGL ES)" : "");
  // Before the GUI's own callbacks, which call ours after theirs.
  glfwSetKeyCallback(window, &DialogWindow::on_key);
  IMGUI_CHECKVERSION();
  ImGuiContext* gui = ImGui::CreateContext();
  // CreateContext() leaves an already current context in place, so the new one is selected
  // explicitly.
  ImGui::SetCurrentContext(gui);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;  // no layout file in the working folder
  io.LogFilename = nullptr;
  ImGui::StyleColorsDark();
  // A font with the Latin-1 letters the texts use (guillemets, umlauts); the built-in one has
  // ASCII only.
  if (std::filesystem::exists(kFont)) io.Fonts->AddFontFromFileTTF(kFont, 15.0f);
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  if (!ImGui_ImplOpenGL3_Init(gles ? "#version 300 es" : nullptr)) {
    // Drawing a frame without the renderer would end the program.
    ImGui_ImplGlfw_Shutdown();
    // No DialogWindow owns these yet, so its destructor will not release them.
    ImGui::DestroyContext(gui);
    glfwDestroyWindow(window);
    return std::unexpected(std::string("failed to set up the OpenGL renderer"));
  }
  std::unique_ptr<DialogWindow> self(new DialogWindow(window, gui, gles));
  // Handing on the unique_ptr does not move the object, so this address stays valid for on_key()
  // as long as the window lives.
  glfwSetWindowUserPointer(window, self.get());
  glfwShowWindow(window);
  glfwFocusWindow(window);
  return self;
}

DialogWindow::~DialogWindow() {
  // The renderer deletes its GL objects in the current context, so this window's contexts are
  // selected first. The back ends go before the GUI context they are attached to, and the window
  // goes last.
  glfwMakeContextCurrent(window_);
  ImGui::SetCurrentContext(gui_);
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext(gui_);
  glfwDestroyWindow(window_);
}

bool DialogWindow::poll_close_request() {
  glfwPollEvents();
  if (glfwWindowShouldClose(window_)) {
    BASE_LOG_TRACE("tavrine_ui::app", "Window close requested");
    return true;
  }
  return false;
}

void DialogWindow::on_key(GLFWwindow* window, int key, int, int action, int) {
  auto* self = static_cast<DialogWindow*>(glfwGetWindowUserPointer(window));
  // Releases and auto-repeat are ignored, and two presses of one key before a frame count as one.
  if (self && action == GLFW_PRESS) self->pending_keys_.insert(key);
}

void DialogWindow::raise() {
  glfwShowWindow(window_);
  glfwFocusWindow(window_);
}

void DialogWindow::frame(const std::function<void()>& draw) {
  // Escape pressed between frames 4 and 5 is seen by pressed() in frame 5 and gone in frame 6. The
  // clear() is needed because a moved-from set has no specified content.
  frame_keys_ = std::move(pending_keys_);
  pending_keys_.clear();
  glfwMakeContextCurrent(window_);
  ImGui::SetCurrentContext(gui_);
  ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  const ImGuiViewport* view = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(view->Pos);
  ImGui::SetNextWindowSize(view->Size);
  ImGui::Begin("dialog", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus);
  draw();
  ImGui::End();
  ImGui::Render();
  int w = 0, h = 0;
  glfwGetFramebufferSize(window_, &w, &h);
  // A minimised window can have a framebuffer of 0x0. Drawing is then skipped, but the GUI frame
  // has already been ended by Render(), so the next NewFrame() is in order.
  if (w > 0 && h > 0) {
    glViewport(0, 0, w, h);
    glClearColor(0.1f, 0.1f, 0.12f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window_);
  }
  if (!glfwGetWindowAttrib(window_, GLFW_VISIBLE)) glfwShowWindow(window_);
}

}  // namespace tavrine_ui
