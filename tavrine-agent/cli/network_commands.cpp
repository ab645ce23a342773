#include "tavrine-agent/cli/commands.hpp"

namespace tavrine_agent::cli {
namespace {

CommandDef url_command(std::string name, std::string about, std::string variant, std::string help) {
  CommandDef c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.group({std::move(variant), {"url"}});
  ArgDef url = positional("url", "URL", std::move(help));
  url.required = true;
  c.arg(std::move(url));
  return c;
}

}  // namespace

void register_network_commands(CommandDef& network) {
  network.subcommand(url_command("add", "Add and join a manually managed Tavrine network", "Add",
                                 "The URL of the network to add"));
  network.subcommand(url_command("remove", "Remove and forget a manually managed Tavrine network",
                                 "Remove", "The URL of the network to remove"));
  network.subcommand(url_command(
      "disable",
      "Disable and leave a manually managed Tavrine network without removing its configuration",
      "Disable", "The URL of the network to disable"));
  network.subcommand(url_command(
      "enable",
      "Enable and join an existing manually managed Tavrine network using its stored configuration",
      "Enable", "The URL of the network to enable"));
  {
    CommandDef join;
    join.name = "join";
    join.about = "Join controller-managed networks using join keys (HMAC auth required)";
    join.group({"Join", {"join_keys"}});
    ArgDef keys =
        positional("join_keys", "KEY", "Join key(s) (format: tavrine_jk_<url-safe-base64>)");
    keys.required = true;
    keys.action = ArgAction::Append;
    join.arg(std::move(keys));
    network.subcommand(std::move(join));
  }
  network.subcommand(url_command("leave", "Leave a controller-managed network (HMAC auth required)",
                                 "Leave",
                                 "The URL of the network to leave (format: controller://{uuid})"));
}

Extracted<NetworkCommands> network_commands_from_matches(const Matches& network) {
  auto sub = network.subcommand();
  if (!sub) return std::unexpected(missing_subcommand());
  const std::string& name = sub->first;
  const Matches& m = *sub->second;
  if (name == "join") return network_commands::Join{m.get_many("join_keys")};
  if (name != "add" && name != "remove" && name != "disable" && name != "enable" &&
      name != "leave") {
    return std::unexpected(invalid_subcommand(name));
  }
  auto url = m.get_one("url");
  if (!url) return std::unexpected(missing_argument("url"));
  if (name == "add") return network_commands::Add{*url};
  if (name == "remove") return network_commands::Remove{*url};
  if (name == "disable") return network_commands::Disable{*url};
  if (name == "enable") return network_commands::Enable{*url};
  return network_commands::Leave{*url};
}

}  // namespace tavrine_agent::cli
