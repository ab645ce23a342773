/*
 * Gathers the parts of a support bundle that come from the host and from the agent's build facts.
 * run_capture_commands hands each item to block_of, which has run_one spawn the program, turns the
 * Outcome into a text block and gives it back to be appended to the item's section. The system
 * lines, the manifest and the README are plain strings built from cli::build_info, uname and the
 * arguments. A tool that can't be run becomes a line of text, so the items after it still get
 * their turn. The functions share no mutable state.
 */
#include "tavrine-agent/agent/bundle/collect.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "tavrine-agent/agent/bundle/duration.hpp"
#include "tavrine-agent/agent/bundle/scrub.hpp"
#include "tavrine-agent/cli/build_info.hpp"

// Handed to posix_spawn, so the tools run with the agent's own environment. POSIX leaves this
// declaration to the program.
extern char** environ;

namespace tavrine_agent::agent::bundle {
namespace {

using Clock = std::chrono::steady_clock;

// Takes its argument by value so that callers can move into it. Only the end is trimmed: leading
// and inner whitespace of a tool's output, such as column alignment, stays.
std::string trim_end(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\f' || s.back() == '\v'))
    s.pop_back();
  return s;
}

// An empty string counts as blank, since all_of holds for no characters. block_of relies on that
// to add nothing for a silent error stream.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  });
}

// Result of one run. The kind starts as Failed, so the early returns of run_one only have to fill
// in the failure text. The status is the raw value from waitpid, to be read with the W* macros,
// and has a meaning only when the kind is Ended.
struct Outcome {
  enum class Kind { Ended, TimedOut, Failed } kind = Kind::Failed;
  std::string out, err, failure;
  int status = 0;
};

// Starts the program in a process group of its own, reads both pipes and waits for it until the
// deadline; past it the whole group is killed and reaped, so nothing it started is left behind.
Outcome run_one(const CaptureItem& item, std::chrono::milliseconds deadline) {
  Outcome o;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps a process started meanwhile by another thread from inheriting the write
  // end, which would hold back end of file here.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    o.failure = std::generic_category().message(errno);
    return o;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // errno is read before the two closes, because they could overwrite it.
    o.failure = std::generic_category().message(errno);
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return o;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copies on 1 and 2 don't carry the close-on-exec flag and so survive the exec. Both dup2
  // actions must come before the closefrom action, which closes the descriptors they copy from;
  // actions run in the order they were added.
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // The agent's own descriptors (sockets, the TUN device) are none of the tool's business.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id is the child's own pid. The kill of -pid further down
  // depends on it.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  // A blocked signal stays blocked across exec, so the tool gets an empty mask instead of that of
  // the calling thread.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dflt;
  sigemptyset(&dflt);
  // Ignored signals stay ignored across exec as well. These three go back to their default action,
  // whatever the agent has set for itself.
  sigaddset(&dflt, SIGPIPE);
  sigaddset(&dflt, SIGTERM);
  sigaddset(&dflt, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  // Without its flag, each of the attributes set above would have no effect.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The pointers refer to the strings of the item, which must stay unchanged until the spawn
  // returns. The array ends with a null pointer, as exec demands.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(item.program.c_str()));
  for (const auto& a : item.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so the program has to be given as a path.
  int rc = ::posix_spawn(&pid, item.program.c_str(), &fa, &attr, argv.data(), environ);
  // The child has its own copies by now. The parent's write ends must be closed next, or the reads
  // below would not see end of file even after the program is gone.
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // posix_spawn returns the error number rather than setting errno. A missing program shows up
    // here, as "No such file or directory".
    o.failure = std::generic_category().message(rc);
    return o;
  }
  auto until = Clock::now() + deadline;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open_pipes = 2;
  bool reaped = false;
  int status = 0;
  bool timed_out = false;
  // Both conditions have to be met: end of file on the two pipes and the child reaped. A program
  // that exits but leaves a background child holding a pipe therefore runs into the deadline and
  // counts as timed out.
  while (open_pipes > 0 || !reaped) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    if (open_pipes > 0) {
      // Waiting at most 50 ms keeps the cast to int in range and brings the loop back to waitpid
      // and the deadline check while the tool is quiet.
      int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 50)));
      if (n < 0 && errno != EINTR) break;
      for (int k = 0; k < 2; ++k) {
        if (fds[k].fd < 0 || fds[k].revents == 0) continue;
        char buf[8192];
        ssize_t r = ::read(fds[k].fd, buf, sizeof buf);
        // One read of at most 8192 bytes per pipe and round. If more is waiting, the next poll
        // returns at once, and neither pipe can starve the other.
        if (r > 0) {
          sinks[k]->append(buf, static_cast<std::size_t>(r));
        } else if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
          ::close(fds[k].fd);
          // poll skips negative descriptors and sets their revents to 0, so the closed pipe drops
          // out. The cleanup after the loop also uses -1 to avoid a second close.
          fds[k].fd = -1;
          --open_pipes;
        }
      }
    } else {
      ::usleep(10'000);
    }
    if (!reaped) {
      // WNOHANG keeps the loop turning while the child runs. Once reaped, the child must not be
      // waited for again, which is what the flag is for.
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) reaped = true;
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  // The group goes either way: what the program left running in the background goes with it.
  ::kill(-pid, SIGKILL);
  // This wait may block, but only briefly, since the child has just been sent SIGKILL. It keeps a
  // zombie from staying behind.
  if (!reaped) ::waitpid(pid, &status, 0);
  if (timed_out) {
    o.kind = Outcome::Kind::TimedOut;
    return o;
  }
  o.kind = Outcome::Kind::Ended;
  o.status = status;
  return o;
}

// The signal test comes first because WEXITSTATUS means something only for a normal exit. A raw
// status of 256 gives "exit code: 1", and 9 gives "signal: 9".
std::string exit_text(int status) {
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", WTERMSIG(status));
  unsigned code = static_cast<unsigned>(WEXITSTATUS(status));
  if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", code);
}

// Renders one item as a header line, the body and a final newline. The body depends on the
// outcome; after a timeout it is the notice alone, without the output read up to then.
std::string block_of(const CaptureItem& item, std::chrono::milliseconds deadline) {
  std::string header = "$ " + item.program;
  for (const auto& a : item.args) header += " " + a;
  header = trim_end(std::move(header));
  Outcome o = run_one(item, deadline);
  std::string body;
  switch (o.kind) {
    case Outcome::Kind::Failed:
      body = fmt::format("<not available: {}>\n", o.failure);
      break;
    case Outcome::Kind::TimedOut:
      body = fmt::format(
          "<timed out after {}>\n",
          format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(deadline)));
      break;
    case Outcome::Kind::Ended: {
      // Standard output comes first and the error text after it, whatever order the program wrote
      // them in. No newline is put between them, so "out" followed by "oops" reads "outoops".
      body = base::utf8_lossy(o.out);
      std::string err = base::utf8_lossy(o.err);
      if (!blank(err)) body += trim_end(std::move(err)) + "\n";
      bool failed = WIFSIGNALED(o.status) || WEXITSTATUS(o.status) != 0;
      if (failed) body += fmt::format("<exited with {}>\n", exit_text(o.status));
      break;
    }
  }
  // Trimming the body makes the block end in exactly one newline after text. An empty body still
  // leaves its own empty line under the header.
  return fmt::format("{}\n{}\n", header, trim_end(std::move(body)));
}

}  // namespace

// The list is built on the first call and lives until the program ends, so the reference can be
// kept. Commands run in this order, and the README names the same entries: a renamed one has to
// change there too.
const std::vector<CaptureItem>& network_capture_items() {
  static const std::vector<CaptureItem> items = {
      {"network/interfaces.txt", "/usr/sbin/ip", {"-j", "addr"}},
      {"network/routes.txt", "/usr/sbin/ip", {"-j", "route"}},
      {"network/dns.txt", "/usr/bin/resolvectl", {"status"}},
      {"network/firewall.txt", "/usr/sbin/nft", {"-j", "list", "ruleset"}},
      {"network/sockets.txt", "/usr/bin/ss", {"-uanp"}},
  };
  return items;
}

// The entry system/system.txt is also where the lines of write_system_info belong, so the uname
// output is appended below them if that section is passed in.
const std::vector<CaptureItem>& system_capture_items() {
  static const std::vector<CaptureItem> items = {
      {"system/system.txt", "/usr/bin/uname", {"-a"}},
      {"system/journal.txt",
       "/usr/bin/journalctl",
       {"--unit", "tavrine.service", "--no-pager", "--lines", "2000", "--output", "short-iso"}},
  };
  return items;
}

// Takes the sections by value, extends them and returns them. Items with the same entry share one
// section; a new entry goes to the end, so order follows first appearance. The deadline applies to
// each command, so the whole call can take about the number of items times the deadline.
std::vector<Section> run_capture_commands(std::vector<Section> sections,
                                          const std::vector<CaptureItem>& items,
                                          std::chrono::milliseconds deadline) {
  for (const auto& item : items) {
    std::string block = block_of(item, deadline);
    auto it = std::find_if(sections.begin(), sections.end(),
                           [&](const Section& s) { return s.name == item.entry; });
    if (it != sections.end()) {
      // Text and block each end in a newline, so the extra one shows as an empty line between
      // them.
      it->content += "\n" + block;
    } else {
      sections.push_back(Section{item.entry, std::move(block)});
    }
  }
  return sections;
}

// Each lookup that fails puts "unknown" in its place, so the number of lines stays the same.
std::string write_system_info() {
  auto info = cli::build_info();
  utsname u{};
  bool have_uname = ::uname(&u) == 0;
  // The array is zeroed and its last byte kept out of the call, so a name that was cut short still
  // ends in a null byte.
  char host[256] = {};
  std::string hostname =
      ::gethostname(host, sizeof host - 1) == 0 ? base::utf8_lossy(host) : "unknown";
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this process may run on, which can be fewer than the machine has.
  std::string cpus =
      ::sched_getaffinity(0, sizeof set, &set) == 0 ? std::to_string(CPU_COUNT(&set)) : "unknown";
  std::string commit = info.dirty == "true" ? info.commit + "-dirty" : info.commit;
  return fmt::format(
      "Agent version: {} ({})\nBuild: {} ({})\nFeatures: {}\nOS: {} {}\nPlatform: {} {}\n"
      "Hostname: {}\nCPUs: {}\n",
      info.version, commit, info.build_time, info.debug == "true" ? "debug" : "release",
      info.features, "Linux", have_uname ? base::utf8_lossy(u.release) : "unknown", "linux",
      have_uname ? base::utf8_lossy(u.machine) : "unknown", hostname, cpus);
}

// Builds the manifest as indented JSON. Flags from the build info are strings and are compared
// with "true".
std::string write_manifest_json(const BundleManifest& m) {
  auto info = cli::build_info();
  utsname u{};
  bool have_uname = ::uname(&u) == 0;
  // The ordered variant keeps keys in the order they are assigned; plain json would sort them by
  // name.
  nlohmann::ordered_json j;
  j["schema_version"] = 1;
  j["created_at"] = format_rfc3339(m.created_at);
  j["capture"] = {{"mode", m.mode == CaptureMode::Rolling ? "rolling" : "continuous"},
                  {"duration_seconds", m.duration_seconds},
                  {"elapsed_seconds", m.elapsed_seconds},
                  {"log_filter", m.log_filter}};
  j["agent"] = {{"version", info.version},
                {"commit", info.dirty == "true" ? info.commit + "-dirty" : info.commit},
                {"build_timestamp", info.build_time},
                {"profile", info.debug == "true" ? "debug" : "release"}};
  // Without uname, os_version becomes null while arch becomes the string "unknown". Readers have
  // to accept both forms.
  j["system"] = {{"os", "Linux"},
                 {"os_version", have_uname ? nlohmann::ordered_json(base::utf8_lossy(u.release))
                                           : nlohmann::ordered_json(nullptr)},
                 {"arch", have_uname ? base::utf8_lossy(u.machine) : std::string("unknown")}};
  j["components"] = nlohmann::ordered_json::array();
  for (auto s : m.components) j["components"].push_back(std::string(section_name(s)));
  j["contents"] = {{"status_snapshots", m.status_snapshots},
                   {"log_lines", m.log_lines},
                   {"log_write_errors", m.log_write_errors}};
  // The key is left out when there is no comment, rather than written as null.
  if (m.comment) j["comment"] = *m.comment;
  // dump throws on strings that aren't valid UTF-8, and the filter and the comment go in
  // unconverted. The caller then gets a small object with an error key instead of an exception.
  try {
    return j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return fmt::format("{{\"error\": \"{}\"}}", e.what());
  }
}

// The introduction and the closing part are in every README; only the list between them depends on
// the sections given.
std::string write_bundle_readme(const SectionSet& sections) {
  std::string r =
      "# Tavrine support bundle\n\n"
      "This archive was recorded by the Tavrine agent on this machine, to be handed to an "
      "administrator or developer who diagnoses a problem. It is a plain zip file, every entry "
      "in it is text, and you can read all of it before you pass it on.\n\n"
      "## What is in here\n\n"
      "- `manifest.json`: when and how this bundle was recorded (capture mode, length, log "
      "filter, the agent version and the operating system, plus your comment).\n";
  for (auto s : sections) {
    // The switch has no default, so a new section without a case adds no text here.
    switch (s) {
      case BundleSection::Status:
        r += "- `status/`: one snapshot of the agent's status every five seconds during the "
             "capture, numbered and timestamped; the series shows how the state moved while the "
             "problem was reproduced (for example a peer falling back from a direct path to a "
             "relay).\n";
        break;
      case BundleSection::Config:
        r += "- `config/config.json`: the agent configuration reduced to the fields that carry no "
             "secret (networks, super peers, controller URL, DNS and routing options, the node's "
             "public key).\n";
        break;
      case BundleSection::Logs:
        r += "- `logs/capture.log`: the log recorded during the capture window, at a much more "
             "detailed level than normal; the bulk of the bundle and what a developer reads "
             "first.\n";
        break;
      case BundleSection::Network:
        r += "- `network/`: the host's networking as its own tools report it (`interfaces.txt`, "
             "`routes.txt`, `dns.txt`, `firewall.txt` and `sockets.txt`); each entry names the "
             "command it came from.\n";
        break;
      case BundleSection::System:
        r += "- `system/system.txt`: operating system, version, architecture, hostname and the "
             "agent build; `system/journal.txt`: the agent service's recent journal.\n";
        break;
    }
  }
  r += "\n## What it does and does not contain\n\n"
       "No credentials: the node's secret key, the controller shared secret, the local API token "
       "and the credentials in a network URL are removed from every file, and a `[REDACTED]` "
       "marks where one was.\n\n"
       "Diagnosing a network problem needs network detail, so the bundle holds the public keys "
       "and overlay addresses of the nodes this machine talked to, the names and addresses of "
       "the networks, the host's interfaces, routes and firewall rules, the DNS names looked up "
       "during the capture, and the host name. The traffic itself is not in the bundle: the agent "
       "logs about packets, not their contents.\n";
  return r;
}

}  // namespace tavrine_agent::agent::bundle
