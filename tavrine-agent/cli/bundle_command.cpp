// `tavrine bundle create` and `tavrine bundle upload`: a capture in the running agent shown as it
// runs (Enter or Ctrl-C ends it early), the copy of the bundle into --output, and the agent's
// upload of a bundle to the support bundle service.
//
// Flow: the command's one thread reads the agent's reply stream in short waits and between them
// looks at Ctrl-C (a signal flag) and Enter (a detached thread blocked on standard input, left
// behind when the command ends).
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "base/log/filter.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "proto/agent.hpp"
#include "tavrine-agent/agent/bundle/duration.hpp"
#include "tavrine-agent/agent/bundle/sections.hpp"
#include "tavrine-agent/agent/bundle/zip_io.hpp"
#include "tavrine-agent/cli/agent_call.hpp"

namespace tavrine_agent::cli {
namespace {

namespace av1 = ::proto::agent::v1;
namespace bundle = agent::bundle;
namespace fs = std::filesystem;

constexpr std::string_view kCreateFailure = "Failed to create the support bundle: {}\n";
constexpr std::string_view kReadFailure = "Failed to read the support bundle: {}\n";
constexpr std::string_view kUploadFailure = "Failed to upload the support bundle: {}\n";
constexpr std::string_view kMethod = "/tavrine.agent.v1.AgentService/";

std::atomic<bool> g_interrupted{false};
// The handler only stores a flag, which is allowed in a signal context; printing and closing the
// stream are left to the capture loop, which looks at the flag between its waits.
extern "C" void on_sigint(int) {
  g_interrupted.store(true);
}

void out(std::string_view text) {
  write_text(stdout, text);
}

// Blanks out the line that the progress texts keep rewriting and returns the cursor to its start.
// With 79 blanks an 80-column terminal does not wrap. Call it before any lasting text, or the tail
// of a longer progress line stays visible behind it.
void clear_progress_line() {
  out(fmt::format("\r{:79}\r", ""));
}

std::string dur(std::chrono::nanoseconds d) {
  return bundle::format_duration(d);
}

// Starts with a carriage return and ends without a line feed, so each call draws over the one
// before. A rolling window counts as full once elapsed equals duration: with 60 seconds, 59 is
// still shown as filling and 60 as full.
void print_capture_progress(bool rolling, std::chrono::seconds elapsed,
                            std::chrono::seconds duration, const av1::BundleProgress& p) {
  std::string window;
  if (!rolling) {
    window = fmt::format("{} / {}", dur(elapsed), dur(duration));
  } else if (elapsed < duration) {
    window = fmt::format("rolling window {} / {}", dur(elapsed), dur(duration));
  } else {
    window = fmt::format("rolling window {} (full)", dur(duration));
  }
  out(fmt::format("\r  {} \u2502 {} log lines \u2502 {} status snapshots \u2502 {}", window,
                  bundle::format_count(p.log_lines), bundle::format_count(p.status_snapshots),
                  bundle::format_byte_size(p.bytes)));
}

// "/tmp/a.zip" gives "a.zip". A path that ends in a slash has no last part and is shown whole, and
// a name that is not UTF-8 becomes a single U+FFFD. The result is not escaped; callers pass it
// through terminal_safe.
std::string upload_display_name(std::string_view path) {
  fs::path p(path);
  if (!p.has_filename()) return std::string(path);
  return base::is_utf8(p.filename().string()) ? p.filename().string() : std::string("\xEF\xBF\xBD");
}

void render_upload_progress(std::uint64_t sent, std::uint64_t total) {
  // A total of zero counts as complete, which also avoids dividing by it, and the cap at 1 keeps
  // the bar within its 20 cells if sent passes total. For 512 of 2048 bytes the fraction is 0.25:
  // 5 full cells, 25 % and "0.5 / 2.0 KiB".
  double fraction = total == 0 ? 1.0 : std::min(1.0, static_cast<double>(sent) / total);
  int full = static_cast<int>(std::lround(20 * fraction));
  std::string bar;
  for (int i = 0; i < 20; ++i) bar += i < full ? "\u2588" : "\u2591";
  std::string amounts;
  // The total alone picks the unit, so both amounts share it and it does not change as sent grows.
  // A total of 1048576 is the first one shown in MiB.
  if (total < 1024) {
    amounts = fmt::format("{} / {} B", sent, total);
  } else {
    double unit = 1024;
    std::string_view name = "KiB";
    if (total / 1024.0 >= 1024) {
      unit = 1048576;
      name = "MiB";
      if (total / 1048576.0 >= 1024) {
        unit = 1073741824;
        name = "GiB";
      }
    }
    amounts = fmt::format("{:.1f} / {:.1f} {}", sent / unit, total / unit, name);
  }
  out(fmt::format("\r  {}  {:3.0f} % \u2502 {}", bar, fraction * 100, amounts));
}

// How the started upload is named: Short leaves the file out because bundle create has just
// printed it, FromAgentPath takes the name from the agent's event, and Name uses the caller's,
// already escaped.
enum class UploadLabel { Short, FromAgentPath, Name };

// Shows the upload's events until the bundle ID; every other ending ends the process.
CommandResult follow_upload_events(grpc::GrpcStream<av1::BundleEvent>& stream, UploadLabel label,
                                   const std::string& name) {
  for (;;) {
    auto item = stream.next();
    // Both endings without a bundle ID leave through functions that do not return, so item is
    // known to hold an event further down.
    if (!item) {
      clear_progress_line();
      report_call_failure(item.error(), kUploadFailure);
    }
    if (!*item) {
      clear_progress_line();
      fail_with_line("Error: the daemon ended the upload without reporting a bundle ID.");
    }
    auto& ev = **item;
    if (auto* s = std::get_if<av1::BundleUploadStarted>(&ev.event)) {
      std::string url = service::terminal_safe(s->service_url);
      if (label == UploadLabel::Short) {
        out(fmt::format("Uploading to {} \u2026\n", url));
      } else {
        std::string shown = label == UploadLabel::Name
                                ? name
                                : service::terminal_safe(upload_display_name(s->path));
        out(fmt::format("Uploading {} ({}) to {} \u2026\n", shown,
                        bundle::format_byte_size(s->size), url));
      }
    } else if (auto* p = std::get_if<av1::BundleUploadProgress>(&ev.event)) {
      render_upload_progress(p->sent, p->total);
    } else if (auto* u = std::get_if<av1::BundleUploaded>(&ev.event)) {
      clear_progress_line();
      out(
          fmt::format("\u2714 Upload complete.\n\n  Bundle ID: {}\n\nPlease include this ID in "
                      "your bug report.\n",
                      service::terminal_safe(u->id)));
      return {};
    }
  }
}

CommandResult error(std::string text) {
  return std::unexpected(ErrorReport{std::move(text), {}});
}

CommandResult check_output_dir(const Path& dir) {
  struct stat st {};
  // stat follows symbolic links, so a link to a directory is accepted.
  if (::stat(dir.c_str(), &st) != 0) {
    return error(fmt::format("cannot use '{}' as --output: {}", dir.string(),
                             std::generic_category().message(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return error(fmt::format("--output must be a directory, but '{}' is a file", dir.string()));
  }
  return {};
}

// Copies the agent's bundle into `dir` as a new file of the same name.
CommandResult download_bundle_to_file(const grpc::GrpcClient& client, const Path& dir,
                                      const av1::BundleCreated& created) {
  if (auto r = check_output_dir(dir); !r) return r;
  // Only the last part of the agent's path is used, so the copy lands directly in dir:
  // "/var/b/x.zip" becomes "x.zip" there. "." and ".." count as file names for std::filesystem and
  // are refused, as they name directories.
  fs::path agent_path(created.path);
  if (!agent_path.has_filename() || agent_path.filename() == ".." || agent_path.filename() == ".") {
    return error("the daemon reported a bundle without a file name");
  }
  fs::path target = dir / agent_path.filename();
  av1::DownloadBundleRequest req;
  req.path = created.path;
  auto stream =
      client.server_stream<av1::BundleChunk>(std::string(kMethod) + "DownloadBundle", req);
  if (!stream) report_call_failure(stream.error(), kReadFailure);
  // The first answer tells whether the agent serves the file at all: no file before it.
  auto first = stream->next();
  if (!first) report_call_failure(first.error(), kReadFailure);
  // O_EXCL makes an existing file of that name an error instead of overwriting it. The closer is
  // set up only after a successful open, so that earlier file is not deleted either. Mode 0600
  // keeps the copy to its owner.
  int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return error(fmt::format("failed to create '{}': {}", target.string(),
                             std::generic_category().message(errno)));
  }
  // A copy that fails part-way is removed: a cut-off archive would pass for the bundle.
  struct Closer {
    int fd;
    const fs::path& path;
    bool keep = false;
    ~Closer() {
      ::close(fd);
      if (!keep) ::unlink(path.c_str());
    }
  } closer{fd, target};
  // write may take only part of the data, so the loop goes on from done: if 6 of 10 bytes are
  // taken, the next call offers the last 4.
  auto write_all = [&](const std::vector<std::uint8_t>& data) -> CommandResult {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        return error(fmt::format("failed to write '{}': {}", target.string(),
                                 std::generic_category().message(errno)));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  };
  for (auto item = std::move(*first);;) {
    if (!item) break;
    if (auto r = write_all(item->data); !r) return r;
    auto next = stream->next();
    // Returned, unlike the failures before the file existed: report_call_failure ends the process,
    // and the closer's destructor, which removes the partial file, would not run.
    if (!next) {
      return error(fmt::format("failed to read the support bundle: {}", next.error().to_string()));
    }
    item = std::move(*next);
  }
  if (::fsync(fd) != 0) {
    return error(fmt::format("failed to flush '{}': {}", target.string(),
                             std::generic_category().message(errno)));
  }
  // Set last: until the flush has succeeded, leaving the function removes the file.
  closer.keep = true;
  out(fmt::format("\u2714 Bundle written to {} ({})\n", target.string(),
                  bundle::format_byte_size(created.size)));
  return {};
}

// The options are checked before the agent is contacted, so a typing mistake costs no capture. One
// two-way stream then serves the capture: the request goes out on it, progress and the finished
// bundle come back, and with upload set the upload's events follow.
CommandResult bundle_create(Path token, DaemonUrl daemon_url, const CreateArgs& a) {
  auto duration = bundle::parse_duration(a.duration);
  if (!duration)
    return error(fmt::format("invalid --duration '{}': {}", a.duration, duration.error()));
  if (duration->count() == 0) return error("--duration must be greater than zero");
  auto sections = bundle::parse_bundle_include(a.include);
  if (!sections) return error("invalid --include: " + sections.error().display());
  if (a.bundle_log_level) {
    if (auto f = base::log::Filter::parse_strict(*a.bundle_log_level); !f) {
      return error("invalid --bundle-log-level: invalid log filter: " + f.error().display());
    }
  }
  // Checked before the capture as well, which may run for minutes; the copy checks it again.
  if (a.output) {
    if (auto r = check_output_dir(*a.output); !r) return r;
  }
  if (!base::is_utf8(token.string())) return error("Invalid token path");
  auto client = grpc::GrpcClient::create(std::move(token), std::nullopt, daemon_url);
  if (!client) return error(client.error().to_string());

  av1::CreateBundleRequest request;
  // The request counts whole seconds, and the loop below compares the agent's elapsed seconds with
  // this same value, so both go by one length.
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(*duration);
  request.duration_seconds = static_cast<std::uint64_t>(whole.count());
  request.rolling = a.rolling;
  request.comment = a.comment;
  for (auto s : *sections) request.include.emplace_back(bundle::section_name(s));
  request.log_filter = a.bundle_log_level;
  request.upload = a.upload;

  // The send side stays open after the request, because closing it is how stop below ends the
  // capture early.
  auto stream = client->open_stream<av1::BundleEvent>(std::string(kMethod) + "CreateBundle");
  if (!stream) report_call_failure(stream.error(), kCreateFailure);
  // send only tells success from failure, so a status is made up here to give this failure the
  // same form as the other call failures.
  if (!stream->send(request)) {
    report_call_failure(
        grpc::GrpcClientError{
            grpc::GrpcClientError::Kind::RequestFailed,
            {},
            ::rpc::grpc::Status(::rpc::grpc::Code::Internal, "failed to send the bundle request"),
            std::nullopt},
        kCreateFailure);
  }
  // The agent answers at once with its first progress event, or refuses the capture.
  auto first = stream->next();
  if (!first) report_call_failure(first.error(), kCreateFailure);

  // Printed only after the first answer, so that a refused capture shows its error without these
  // lines.
  out("Creating support bundle\n");
  out(fmt::format("Collecting: {}\n", bundle::format_bundle_sections(*sections)));
  if (a.bundle_log_level) out(fmt::format("Log filter: {}\n", *a.bundle_log_level));
  if (a.rolling) {
    out(fmt::format(
        "Rolling capture, keeping the last {}. Press Enter or Ctrl-C to stop and save.\n",
        dur(*duration)));
  } else {
    out(fmt::format(
        "Capturing for {}: reproduce the problem now. Press Enter or Ctrl-C to stop early.\n",
        dur(*duration)));
  }
  out("\n");

  // Shared with the detached thread, which may still sit in read after this function has returned
  // and so must not refer to its locals. Zero means that input ended with nothing read; a positive
  // count means that something was typed.
  auto enter = std::make_shared<std::atomic<int>>(-1);  // -1 while reading, else bytes read
  std::thread([enter] {
    char c;
    std::size_t n = 0;
    for (;;) {
      ssize_t r = ::read(0, &c, 1);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      ++n;
      if (c == '\n') break;
    }
    // The count is capped so that it fits an int; the loop below only tells negative, zero and
    // positive apart.
    enter->store(static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
  }).detach();
  // The previous action is kept in old and put back after the loop, as the copy and the upload do
  // not look at g_interrupted.
  struct sigaction sa {
  }, old{};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &old);

  // stop_requested lets stop run only once, end_announced allows one closing line and silences
  // progress after it, and enter_done makes the thread's result count once.
  bool stop_requested = false, end_announced = false, enter_done = false;
  std::chrono::seconds last_elapsed{0};
  // Closing the send side asks the agent to finish; the loop still waits for BundleCreated. If the
  // capture had already run its time, the ending is announced and nothing more is printed.
  auto stop = [&] {
    stop_requested = true;
    stream->close_send();
    if (end_announced) return;
    end_announced = true;
    clear_progress_line();
    if (a.rolling) {
      out(fmt::format("Capture stopped, finalizing the last {}\u2026\n", dur(*duration)));
    } else {
      out(fmt::format("Capture stopped after {}, finalizing bundle\u2026\n", dur(last_elapsed)));
    }
  };
  std::optional<av1::BundleCreated> created;
  // Three layers: no value means that no event came within the wait, an error that the call
  // failed, and an empty inner optional that the stream ended. Starting with the answer read above
  // shows it without a wait.
  std::optional<std::expected<std::optional<av1::BundleEvent>, grpc::GrpcClientError>> pending =
      std::move(*first);
  while (!created) {
    if (!pending) {
      pending =
          stream->next_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    }
    if (pending) {
      auto item = std::move(*pending);
      pending.reset();
      if (!item) {
        clear_progress_line();
        report_call_failure(item.error(), kCreateFailure);
      }
      if (!*item) {
        clear_progress_line();
        fail_with_line("Error: the daemon ended the capture without reporting a bundle.");
      }
      auto& ev = **item;
      if (auto* p = std::get_if<av1::BundleProgress>(&ev.event)) {
        last_elapsed = std::chrono::seconds(p->elapsed_seconds);
        // Only a fixed capture ends by time: with 30 seconds, the event that reports 30 prints the
        // finishing line, and later progress events are not drawn.
        if (!a.rolling && !end_announced && last_elapsed >= whole) {
          end_announced = true;
          clear_progress_line();
          out("Capture finished, finalizing bundle\u2026\n");
        }
        if (!end_announced) print_capture_progress(a.rolling, last_elapsed, whole, *p);
      } else if (auto* c = std::get_if<av1::BundleCreated>(&ev.event)) {
        created = std::move(*c);
      }
    }
    // Once a stop was requested the flag is no longer read, so further Ctrl-C presses change
    // nothing while the agent finalizes.
    if (!stop_requested && g_interrupted.exchange(false)) stop();
    if (!enter_done && enter->load() >= 0) {
      enter_done = true;
      // End of input with nothing typed is not a stop; otherwise a capture started with standard
      // input at /dev/null would end at once.
      if (enter->load() > 0 && !stop_requested) stop();
    }
  }
  ::sigaction(SIGINT, &old, nullptr);
  clear_progress_line();
  make_terminal_safe(*created);
  if (a.output) {
    if (auto r = download_bundle_to_file(*client, *a.output, *created); !r) return r;
  } else {
    out(fmt::format("\u2714 Bundle created: {} ({})\n", created->path,
                    bundle::format_byte_size(created->size)));
  }
  if (a.upload) {
    out("\n");
    return follow_upload_events(*stream, UploadLabel::Short, {});
  }
  return {};
}

// With a path, the local file is checked, given its comment and sent in chunks; without one, the
// agent supplies the bundle and the comment travels in the start message.
CommandResult bundle_upload(Path token, DaemonUrl daemon_url, const UploadArgs& a) {
  std::optional<std::string> comment = a.comment;
  std::string name;
  if (a.path) {
    struct stat st {};
    if (::stat(a.path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return error(fmt::format("no support bundle at '{}'", a.path->string()));
    }
    if (auto r = bundle::read_bundle_manifest(*a.path); !r) {
      return error(fmt::format("'{}' is {}", a.path->string(), r.error().message));
    }
    // The comment is written into the local file before the agent is contacted, so it stays there
    // even if the upload then fails. One of blanks only, such as "  ", is handed on as no comment.
    if (a.comment) {
      std::string t = bundle::trim_text(*a.comment);
      std::optional<std::string> stored;
      if (!t.empty()) stored = std::move(t);
      if (auto r = bundle::rewrite_bundle_manifest(*a.path, stored); !r) {
        return error(fmt::format("failed to store the comment in '{}': {}", a.path->string(),
                                 r.error().message));
      }
    }
    // With a path, a comment is by now stored in the file's manifest, so the start message does
    // not carry it again.
    comment.reset();
    name = upload_display_name(a.path->string());
  }
  if (!base::is_utf8(token.string())) return error("Invalid token path");
  auto client = grpc::GrpcClient::create(std::move(token), std::nullopt, daemon_url);
  if (!client) return error(client.error().to_string());
  auto stream = client->open_stream<av1::BundleEvent>(std::string(kMethod) + "UploadBundle");
  if (!stream) report_call_failure(stream.error(), kUploadFailure);
  av1::UploadBundleRequest start;
  auto& s = start.request.emplace<av1::UploadBundleStart>();
  s.comment = comment;
  s.client_supplied = a.path.has_value();
  auto send_failed = [] {
    report_call_failure(
        grpc::GrpcClientError{
            grpc::GrpcClientError::Kind::RequestFailed,
            {},
            ::rpc::grpc::Status(::rpc::grpc::Code::Internal, "failed to send the upload request"),
            std::nullopt},
        kUploadFailure);
  };
  if (!stream->send(start)) send_failed();
  if (a.path) {
    int fd = ::open(a.path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      BASE_LOG_WARN("tavrine_agent::grpc::bundle", "Failed to open the support bundle {}: {}",
                    a.path->string(), std::generic_category().message(errno));
    } else {
      // Sent in pieces of at most 262144 bytes: if reads fill the buffer, a file of 600000 bytes
      // goes out as 262144, 262144 and 75712.
      std::vector<std::uint8_t> buf(262144);
      for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          BASE_LOG_WARN("tavrine_agent::grpc::bundle", "Failed to read the support bundle {}: {}",
                        a.path->string(), std::generic_category().message(errno));
          break;
        }
        if (n == 0) break;
        av1::UploadBundleRequest chunk;
        chunk.request.emplace<std::vector<std::uint8_t>>(buf.begin(), buf.begin() + n);
        // A failed send is not reported here; the loop ends and follow_upload_events reads how the
        // call ended.
        if (!stream->send(chunk)) break;
      }
      ::close(fd);
    }
  }
  // Ends the request side only; the agent's events can still be read afterwards.
  stream->close_send();
  return follow_upload_events(*stream, a.path ? UploadLabel::Name : UploadLabel::FromAgentPath,
                              service::terminal_safe(name));
}

}  // namespace

CommandResult run_bundle_command(Path token, DaemonUrl daemon_url, BundleCommands command) {
  if (auto* c = std::get_if<bundle_commands::Create>(&command)) {
    return bundle_create(std::move(token), daemon_url, c->args);
  }
  // std::get throws if the variant holds anything else, so a further subcommand needs its own
  // branch before this line.
  return bundle_upload(std::move(token), daemon_url,
                       std::get<bundle_commands::Upload>(command).args);
}

}  // namespace tavrine_agent::cli
