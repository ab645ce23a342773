#include <fmt/format.h>

#include <cstdio>

#include "tavrine-agent/cli/bodies.hpp"
#include "tavrine-agent/cli/completion.hpp"

namespace tavrine_agent::cli {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string format_version(const BuildInfo& info) {
  return fmt::format("Version  : {} ({}{})\nBuilt    : {}\nProfile  : {}\nFeatures : {}\n",
                     info.version, info.commit, info.dirty == "true" ? "-dirty" : "",
                     info.build_time, info.debug == "true" ? "debug" : "release", info.features);
}

CommandResult print_version() {
  write_text(stdout, format_version(build_info()));
  return {};
}

CommandResult print_completions(CompletionShell shell) {
  // build_root_command finalizes the tree as the parser does, so globals and help reach every
  // command; the script always names the program "tavrine", whatever the file is called.
  CommandDef root = build_root_command();
  write_text(stdout, generate_completion(shell, root, root.name));
  return {};
}

CommandResult dispatch(Commands command, DaemonUrl daemon_url) {
  return std::visit(
      Overloaded{
          [&](commands::Status& c) {
            return run_status_command(std::move(c.token), c.verbose, c.include_secrets, daemon_url);
          },
          [&](commands::Version&) { return print_version(); },
          [&](commands::Update& c) {
            return run_update_command(std::move(c.token), c.check, std::move(c.version),
                                      c.reinstall, daemon_url);
          },
          [&](commands::Network& c) {
            return run_network_command(std::move(c.token), daemon_url, std::move(c.command));
          },
          [&](commands::Login& c) {
            return run_login_command(std::move(c.token), daemon_url, std::move(c.target));
          },
          [&](commands::Logout& c) {
            return run_logout_command(std::move(c.token), daemon_url, c.yes, c.force);
          },
          [&](commands::Connect& c) { return run_connect_command(std::move(c.token), daemon_url); },
          [&](commands::Disconnect& c) {
            return run_disconnect_command(std::move(c.token), daemon_url);
          },
          [&](commands::Bundle& c) {
            return run_bundle_command(std::move(c.token), daemon_url, std::move(c.command));
          },
          [&](commands::Service& c) {
            return run_service_command(std::move(c.command), daemon_url);
          },
          [&](commands::Completion& c) { return print_completions(c.shell); },
      },
      command);
}

// ---- text form of the records ----

namespace {

std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string show(const std::string& s) {
  return quote_text(s);
}
std::string show(const Path& p) {
  return quote_text(p.string());
}
std::string show(bool b) {
  return b ? "true" : "false";
}
template <class T>
std::string show(const std::optional<T>& v) {
  return v ? "Some(" + show(*v) + ")" : "None";
}
std::string show(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + quote_text(v[i]);
  return out + "]";
}
std::string show(CompletionShell s) {
  switch (s) {
    case CompletionShell::Bash:
      return "Bash";
    case CompletionShell::Elvish:
      return "Elvish";
    case CompletionShell::Fish:
      return "Fish";
    case CompletionShell::PowerShell:
      return "PowerShell";
    case CompletionShell::Zsh:
      return "Zsh";
  }
  return "?";
}

struct Rec {
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string str() const {
    if (fields.empty()) return name;
    std::string out = name + " { ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      out += (i ? ", " : "") + fields[i].first + ": " + fields[i].second;
    }
    return out + " }";
  }
};

std::string show(const LoginTargetArgs& a) {
  return Rec{"LoginTargetArgs",
             {{"controller", show(a.controller)},
              {"auth_url", show(a.auth_url)},
              {"auth_client_id", show(a.auth_client_id)}}}
      .str();
}

std::string show(const NetworkCommands& c) {
  return std::visit(Overloaded{
                        [](const network_commands::Add& v) {
                          return Rec{"Add", {{"url", show(v.url)}}}.str();
                        },
                        [](const network_commands::Remove& v) {
                          return Rec{"Remove", {{"url", show(v.url)}}}.str();
                        },
                        [](const network_commands::Disable& v) {
                          return Rec{"Disable", {{"url", show(v.url)}}}.str();
                        },
                        [](const network_commands::Enable& v) {
                          return Rec{"Enable", {{"url", show(v.url)}}}.str();
                        },
                        [](const network_commands::Join& v) {
                          return Rec{"Join", {{"join_keys", show(v.join_keys)}}}.str();
                        },
                        [](const network_commands::Leave& v) {
                          return Rec{"Leave", {{"url", show(v.url)}}}.str();
                        },
                    },
                    c);
}

std::string show(const BundleCommands& c) {
  return std::visit(
      Overloaded{
          [](const bundle_commands::Create& v) {
            const auto& a = v.args;
            return "Create(" +
                   Rec{"CreateArgs",
                       {{"duration", show(a.duration)},
                        {"rolling", show(a.rolling)},
                        {"comment", show(a.comment)},
                        {"include", show(a.include)},
                        {"bundle_log_level", show(a.bundle_log_level)},
                        {"output", show(a.output)},
                        {"upload", show(a.upload)}}}
                       .str() +
                   ")";
          },
          [](const bundle_commands::Upload& v) {
            return "Upload(" +
                   Rec{"UploadArgs",
                       {{"path", show(v.args.path)}, {"comment", show(v.args.comment)}}}
                       .str() +
                   ")";
          },
      },
      c);
}

std::string show(const ServiceCommand& c) {
  namespace s = service_command;
  return std::visit(
      Overloaded{
          [](const s::Run& v) {
            return Rec{"Run",
                       {{"config", show(v.config)},
                        {"token", show(v.token)},
                        {"join_keys", show(v.join_keys)}}}
                .str();
          },
          [](const s::Install& v) {
            return Rec{"Install",
                       {{"service_config", show(v.service_config)},
                        {"service_token", show(v.service_token)},
                        {"service_log_file", show(v.service_log_file)},
                        {"service_log_level", show(v.service_log_level)},
                        {"env", show(v.env)},
                        {"working_directory", show(v.working_directory)},
                        {"user", show(v.user)}}}
                .str();
          },
          [](const s::Uninstall&) { return std::string("Uninstall"); },
          [](const s::Start&) { return std::string("Start"); },
          [](const s::Stop&) { return std::string("Stop"); },
          [](const s::Restart&) { return std::string("Restart"); },
          [](const s::Status&) { return std::string("Status"); },
          [](const s::LogLevel& v) {
            return Rec{"LogLevel", {{"token", show(v.token)}, {"level", show(v.level)}}}.str();
          },
      },
      c);
}

}  // namespace

std::string describe(const Commands& command) {
  return std::visit(
      Overloaded{
          [](const commands::Status& c) {
            return Rec{"Status",
                       {{"token", show(c.token)},
                        {"verbose", show(c.verbose)},
                        {"include_secrets", show(c.include_secrets)}}}
                .str();
          },
          [](const commands::Version&) { return std::string("Version"); },
          [](const commands::Update& c) {
            return Rec{"Update",
                       {{"token", show(c.token)},
                        {"check", show(c.check)},
                        {"version", show(c.version)},
                        {"reinstall", show(c.reinstall)}}}
                .str();
          },
          [](const commands::Network& c) {
            return Rec{"Network", {{"token", show(c.token)}, {"command", show(c.command)}}}.str();
          },
          [](const commands::Login& c) {
            return Rec{"Login", {{"token", show(c.token)}, {"target", show(c.target)}}}.str();
          },
          [](const commands::Logout& c) {
            return Rec{"Logout",
                       {{"token", show(c.token)}, {"yes", show(c.yes)}, {"force", show(c.force)}}}
                .str();
          },
          [](const commands::Connect& c) {
            return Rec{"Connect", {{"token", show(c.token)}}}.str();
          },
          [](const commands::Disconnect& c) {
            return Rec{"Disconnect", {{"token", show(c.token)}}}.str();
          },
          [](const commands::Bundle& c) {
            return Rec{"Bundle", {{"token", show(c.token)}, {"command", show(c.command)}}}.str();
          },
          [](const commands::Service& c) {
            return Rec{"Service", {{"command", show(c.command)}}}.str();
          },
          [](const commands::Completion& c) {
            return Rec{"Completion", {{"shell", show(c.shell)}}}.str();
          },
      },
      command);
}

}  // namespace tavrine_agent::cli
