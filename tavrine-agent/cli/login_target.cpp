#include "tavrine-agent/cli/commands.hpp"

namespace tavrine_agent::cli {

void register_login_target_args(CommandDef& login) {
  login.group({"LoginTargetArgs", {"controller", "auth_url", "auth_client_id"}});
  login.arg(option("controller", "controller", "URL", "Controller API base URL"));
  ArgDef auth_url = option("auth_url", "auth-url", "URL", "OIDC issuer URL");
  auth_url.requires_ids = {"auth_client_id"};
  login.arg(std::move(auth_url));
  ArgDef client =
      option("auth_client_id", "auth-client-id", "ID", "OIDC client ID used by the agent");
  client.requires_ids = {"auth_url"};
  login.arg(std::move(client));
}

LoginTargetArgs login_target_args_from_matches(const Matches& login) {
  return LoginTargetArgs{login.get_one("controller"), login.get_one("auth_url"),
                         login.get_one("auth_client_id")};
}

}  // namespace tavrine_agent::cli
