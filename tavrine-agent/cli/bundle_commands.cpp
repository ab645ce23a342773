/*
 * Declares the grammar of the `create` and `upload` subcommands and turns a parse of them back
 * into CreateArgs and UploadArgs. The two halves are tied by nothing but strings: the ids
 * registered here are the ones the extraction looks up, so a renamed id or subcommand has to
 * change on both sides. A value that the grammar should have supplied but did not comes back as an
 * ExtractError, which travels unchanged up to parse_cli_args.
 */
#include <fmt/format.h>

#include "tavrine-agent/cli/commands.hpp"

namespace tavrine_agent::cli {

// The group names the same seven ids as the arguments registered below it, so keep the two in step
// when adding an option.
void register_create_args(CommandDef& create) {
  create.group(
      {"CreateArgs",
       {"duration", "rolling", "comment", "include", "bundle_log_level", "output", "upload"}});
  ArgDef duration = option("duration", "duration", "DURATION",
                           "How long to capture; with --rolling, how much of the past to keep");
  // With a default registered, create_args_from_matches can treat an absent duration as a mismatch
  // with the grammar instead of a choice the user made; `include` works the same way.
  duration.default_value = "1m";
  create.arg(std::move(duration));
  create.arg(flag("rolling", "rolling",
                  "Flight recorder: capture until stopped and keep only the last --duration"));
  create.arg(
      option("comment", "comment", "TEXT", "Note stored in the bundle, e.g. what went wrong"));
  ArgDef include = option("include", "include", "LIST",
                          "Components to collect: all, status, config, logs, network, system");
  include.default_value = "all";
  create.arg(std::move(include));
  create.arg(option(
      "bundle_log_level", "bundle-log-level", "level",
      fmt::format("What the capture records, as a log filter in the syntax of the {} environment "
                  "variable, e.g. `trace` or `tavrine_agent=trace,quorel_proto=off`; without it "
                  "the capture traces everything but caps the per-packet QUIC and HTTP/2 output, "
                  "which would otherwise be the bulk of the log",
                  kLogFilterEnvVar)));
  ArgDef output = option("output", "output", "DIR",
                         "Directory to write a copy of the bundle into, keeping its file name");
  output.kind = ValueKind::Path;
  create.arg(std::move(output));
  create.arg(flag("upload", "upload",
                  "Upload the bundle once it is finished; it is kept locally as well"));
}

void register_upload_args(CommandDef& upload) {
  upload.group({"UploadArgs", {"path", "comment"}});
  ArgDef path =
      positional("path", "PATH", "Bundle to upload [default: the newest one the agent created]");
  path.kind = ValueKind::Path;
  upload.arg(std::move(path));
  upload.arg(option("comment", "comment", "TEXT",
                    "Replace the note stored in the bundle before uploading it"));
}

void register_bundle_commands(CommandDef& bundle) {
  CommandDef create;
  create.name = "create";
  create.about = "Record diagnostics into a support bundle";
  register_create_args(create);
  // The arguments must be registered before this move, since the local definition is given up
  // here.
  bundle.subcommand(std::move(create));
  CommandDef upload;
  upload.name = "upload";
  upload.about = "Send a support bundle to the support bundle service";
  register_upload_args(upload);
  bundle.subcommand(std::move(upload));
}

// Only `duration` and `include` are plain strings that must be present; the other text values stay
// optional, so the command body can tell "not given" from an empty value.
Extracted<CreateArgs> create_args_from_matches(const Matches& m) {
  CreateArgs a;
  auto duration = m.get_one("duration");
  if (!duration) return std::unexpected(missing_argument("duration"));
  a.duration = *duration;
  a.rolling = m.get_flag("rolling");
  a.comment = m.get_one("comment");
  auto include = m.get_one("include");
  if (!include) return std::unexpected(missing_argument("include"));
  a.include = *include;
  a.bundle_log_level = m.get_one("bundle_log_level");
  if (auto out = m.get_one("output")) a.output = Path(*out);
  a.upload = m.get_flag("upload");
  return a;
}

Extracted<BundleCommands> bundle_commands_from_matches(const Matches& bundle) {
  auto sub = bundle.subcommand();
  if (!sub) return std::unexpected(missing_subcommand());
  const Matches& m = *sub->second;
  if (sub->first == "create") {
    auto a = create_args_from_matches(m);
    if (!a) return std::unexpected(a.error());
    return bundle_commands::Create{std::move(*a)};
  }
  if (sub->first == "upload") {
    UploadArgs a;
    if (auto p = m.get_one("path")) a.path = Path(*p);
    a.comment = m.get_one("comment");
    return bundle_commands::Upload{std::move(a)};
  }
  // Reached when a subcommand was registered without a branch above, which makes the omission an
  // error instead of a silent default.
  return std::unexpected(invalid_subcommand(sub->first));
}

}  // namespace tavrine_agent::cli
