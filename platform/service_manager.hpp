// The service control manager as the service commands and the service main see it: create,
// delete, start and stop one system service, read its state, and (inside the service) report
// readiness and stop progress. Two backings: systemd (a unit file, `systemctl` started by
// absolute path with an argument vector, notifications through the notify socket) and an
// in-memory model for tests. Both refuse an operation with the Windows error number the callers
// react to (1056, 1060, 1061, 1062, 1063, 1072, 1073), carried as a number, never parsed back
// out of a text.
//
// Threads: a manager object is used by one thread at a time; the model's script may be changed
// from the test thread between calls. The notifier may be called from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::service {

inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kErrorServiceExists = 1073;
inline constexpr std::uint32_t kErrorAccessDenied = 5;

// A refused or failed service call. `code` is the Windows number when the refusal has one;
// `text` is the whole message ("Command failed with exit code {}: {}" for a refused operation).
struct ServiceError {
  std::optional<std::uint32_t> code;
  std::string text;

  // The refusal of an operation: "Command failed with exit code {code}: {report}", or "Failed to
  // execute command with no output" in place of an empty report.
  static ServiceError refused(std::uint32_t code, std::string report);
};

enum class CurrentState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// One reading of the service, as the manager reports it.
struct ServiceStatus {
  CurrentState state = CurrentState::Stopped;
  std::uint32_t checkpoint = 0;
  std::uint32_t wait_hint_ms = 0;
};

// What a stop of a service in `state` is refused with: 1062 when it is not started, 1061 while it
// is already stopping; none when the stop may go on.
std::optional<ServiceError> stop_refusal(CurrentState state);

struct CreateRequest {
  std::string name;
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // Applied by backings that can hold them; a backing that cannot refuses the request.
  std::optional<std::vector<std::pair<std::string, std::string>>> environment;
  std::optional<std::filesystem::path> working_directory;
  std::optional<std::string> user;
  bool restart_on_failure = true;
  bool auto_start = true;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // 1073 when the service exists already (its registration stays as it was).
  virtual std::expected<void, ServiceError> create(const CreateRequest& request) = 0;
  // 1060 when there is no such service.
  virtual std::expected<void, ServiceError> remove(const std::string& name) = 0;
  // Does not wait for Running. 1060 missing, 1056 already running.
  virtual std::expected<void, ServiceError> start(const std::string& name) = 0;
  // Sends the stop and returns. 1060 missing, 1062 not running, 1061 already stopping.
  virtual std::expected<void, ServiceError> stop(const std::string& name) = 0;
  // The service's state; 1060 (as the error) when there is no such service.
  virtual std::expected<ServiceStatus, ServiceError> query(const std::string& name) = 0;
  // Starts `argv` (argv[0] an absolute path) so that it outlives a stop of the service that
  // calls this: in a session of its own, holding no descriptor of the caller but its standard
  // streams, which go to `output` (the null device when empty). Does not wait for it. Error: it
  // could not be run.
  virtual std::expected<void, ServiceError> run_outside_service(
      const std::vector<std::string>& argv, const std::filesystem::path& output);
};

// Names the directory of the supervised-process backing; when set, `native_service_manager`
// returns that backing, and the services it starts see it too.
inline constexpr std::string_view kProcessDirVariable = "TAVRINE_SERVICE_PROCESS_DIR";

// Services as plain processes under a supervisor of their own, registered in `dir`: for hosts
// whose systemd cannot run units. Follows the same refusals as the systemd backing; a service
// runs as the calling user (a request naming a user is refused).
std::shared_ptr<ServiceManager> process_service_manager(std::filesystem::path dir);

// The system's manager (systemd), or the supervised-process backing when the environment names
// its directory. Error: no usable service manager on this host (no systemctl, or the system was
// not booted with systemd).
std::expected<std::shared_ptr<ServiceManager>, ServiceError> native_service_manager();

// The systemd backing with its paths made explicit, for tests and for hosts with another layout.
struct SystemdPaths {
  std::filesystem::path unit_dir = "/etc/systemd/system";
  std::filesystem::path systemctl = "/usr/bin/systemctl";
};
std::shared_ptr<ServiceManager> systemd_service_manager(SystemdPaths paths);

// The unit text `create` writes for a request. Error: a value the unit syntax cannot carry (a
// line break, or an environment key that is not a variable name).
std::expected<std::string, ServiceError> systemd_unit_text(const CreateRequest& request);

// One argument as the unit's command line needs it: quoted when it holds blanks or quotes, with
// "\" and "\"" escaped, and "%" and "$" doubled so that systemd takes them literally.
std::string systemd_quote(const std::string& argument);
// One "KEY=VALUE" of an Environment= line: quoted as an argument is, but "$" stays as it is
// (systemd expands no variables there).
std::string systemd_environment_quote(const std::string& assignment);

// The service side: reports to the manager that started this process. Every call is
// non-blocking.
class ServiceNotifier {
 public:
  virtual ~ServiceNotifier() = default;
  virtual std::expected<void, ServiceError> report(const ServiceStatus& status) = 0;
};

// The notify socket of the manager that started this process, or 1063 when this process was not
// started by a service manager (no NOTIFY_SOCKET).
std::expected<std::shared_ptr<ServiceNotifier>, ServiceError> connect_service_notifier();

// The in-memory model: services by name with a state, checkpoint and wait hint. Operations follow
// the manager's rules; `on_stop` (when set) decides what a stop does to the state (default: the
// service goes straight to Stopped). `fail_next` makes the next call of an operation fail with
// that code. Every call is recorded in `calls` as "create", "remove", "start", "stop", "query".
class MemoryServiceManager : public ServiceManager {
 public:
  struct Service {
    CreateRequest request;
    ServiceStatus status;
    bool marked_for_delete = false;
  };

  std::expected<void, ServiceError> create(const CreateRequest& request) override;
  std::expected<void, ServiceError> remove(const std::string& name) override;
  std::expected<void, ServiceError> start(const std::string& name) override;
  std::expected<void, ServiceError> stop(const std::string& name) override;
  std::expected<ServiceStatus, ServiceError> query(const std::string& name) override;
  // Records the command line in `outside` instead of running it.
  std::expected<void, ServiceError> run_outside_service(
      const std::vector<std::string>& argv, const std::filesystem::path& output) override;

  std::map<std::string, Service> services;
  std::vector<std::vector<std::string>> outside;
  std::map<std::string, std::uint32_t> fail_next;  // operation name -> code
  std::function<void(Service&)> on_stop;
  // Called before each query, to move a stopping service along as time passes.
  std::function<void(Service&)> on_query;
  std::vector<std::string> calls;

 private:
  std::optional<ServiceError> scripted_failure(const std::string& op);
};

// What a service reported through the model notifier, in order.
class MemoryServiceNotifier : public ServiceNotifier {
 public:
  std::expected<void, ServiceError> report(const ServiceStatus& status) override;
  std::vector<ServiceStatus> reports() const;
  std::optional<std::uint32_t> fail_with;

 private:
  mutable std::mutex mu_;
  std::vector<ServiceStatus> reports_;
};

}  // namespace platform::service
