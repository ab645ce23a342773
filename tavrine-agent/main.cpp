// The `tavrine` program: make sure of its standard descriptors, install the crypto provider and the
// composition root, parse the command line, keep a service run alive past a log reader that has
// gone, set up logging, and hand the chosen command to its body. Nothing else happens here.
#include <openssl/provider.h>

#include <cstdio>

#include "base/fatal.hpp"
#include "base/log/log.hpp"
#include "base/std_descriptors.hpp"
#include "tavrine-agent/cli/bodies.hpp"
#include "tavrine-agent/cli/commands.hpp"
#include "tavrine-agent/cli/service_main.hpp"
#include "tavrine-agent/composition.hpp"
#include "tavrine-agent/logging.hpp"

namespace {

constexpr std::string_view kLogTarget = "tavrine_agent";

void install_crypto_provider() {
  // Loaded for the whole run: the handle is kept, so that what the provider holds stays
  // reachable to the end and is not taken for a leak.
  static OSSL_PROVIDER* const provider = OSSL_PROVIDER_load(nullptr, "default");
  if (provider == nullptr) {
    base::fatal("failed to install the default TLS crypto provider");
  }
}

std::string_view command_name(const tavrine_agent::cli::Commands& c) {
  static constexpr std::string_view kNames[] = {"status", "version", "update",    "network",
                                                "login",  "logout",  "connect",   "disconnect",
                                                "bundle", "service", "completion"};
  return kNames[c.index()];
}

}  // namespace

int main(int argc, char** argv) {
  namespace cli = tavrine_agent::cli;
  base::open_missing_standard_descriptors();
  install_crypto_provider();
  cli::service_main::install_run_deps(&tavrine_agent::composition::production_run_deps);
  cli::Cli parsed = cli::parse_cli(argc, argv);
  if (const auto* service = std::get_if<cli::commands::Service>(&parsed.command);
      service && std::holds_alternative<cli::service_command::Run>(service->command)) {
    cli::service_main::survive_broken_pipes();
  }

  std::optional<std::string> daemon_url = parsed.daemon_url;
  if (auto r = tavrine_agent::logging::setup_logging(parsed.log_file, parsed.log_level); !r) {
    cli::ErrorReport cause{r.error().message(), r.error().causes()};
    return cli::write_error_report(std::move(cause).context("failed to initialize logging"));
  }
  BASE_LOG_DEBUG(kLogTarget, "running command",
                 base::log::kv("command", command_name(parsed.command)),
                 base::log::kv("version", cli::build_info().version));

  std::optional<std::string_view> url;
  if (daemon_url) url = *daemon_url;
  auto result = cli::dispatch(std::move(parsed.command), url);
  if (!result) return cli::write_error_report(result.error());
  return cli::finish_output(0);
}
