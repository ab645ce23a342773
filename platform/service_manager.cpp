#include "platform/service_manager.hpp"

#include <fmt/format.h>

namespace platform::service {

ServiceError ServiceError::refused(std::uint32_t code, std::string report) {
  if (report.empty()) report = "Failed to execute command with no output";
  return ServiceError{code, fmt::format("Command failed with exit code {}: {}", code, report)};
}

namespace {

std::unexpected<ServiceError> refuse(std::uint32_t code, std::string_view what) {
  return std::unexpected(ServiceError::refused(code, std::string(what)));
}

}  // namespace

std::optional<ServiceError> MemoryServiceManager::scripted_failure(const std::string& op) {
  calls.push_back(op);
  auto it = fail_next.find(op);
  if (it == fail_next.end()) return std::nullopt;
  auto code = it->second;
  fail_next.erase(it);
  return ServiceError::refused(code, "scripted failure");
}

std::expected<void, ServiceError> MemoryServiceManager::run_outside_service(
    const std::vector<std::string>& argv, const std::filesystem::path&) {
  if (auto e = scripted_failure("run_outside_service")) return std::unexpected(*e);
  outside.push_back(argv);
  return {};
}

std::expected<void, ServiceError> MemoryServiceManager::create(const CreateRequest& request) {
  if (auto e = scripted_failure("create")) return std::unexpected(*e);
  if (services.contains(request.name)) return refuse(kErrorServiceExists, "The service exists.");
  services.emplace(request.name, Service{request, ServiceStatus{}, false});
  return {};
}

std::expected<void, ServiceError> MemoryServiceManager::remove(const std::string& name) {
  if (auto e = scripted_failure("remove")) return std::unexpected(*e);
  auto it = services.find(name);
  if (it == services.end()) return refuse(kErrorServiceDoesNotExist, "No such service.");
  if (it->second.marked_for_delete)
    return refuse(kErrorServiceMarkedForDelete, "The service is marked for deletion.");
  if (it->second.status.state == CurrentState::Stopped) {
    services.erase(it);
  } else {
    it->second.marked_for_delete = true;
  }
  return {};
}

std::expected<void, ServiceError> MemoryServiceManager::start(const std::string& name) {
  if (auto e = scripted_failure("start")) return std::unexpected(*e);
  auto it = services.find(name);
  if (it == services.end()) return refuse(kErrorServiceDoesNotExist, "No such service.");
  auto& s = it->second.status;
  if (s.state != CurrentState::Stopped)
    return refuse(kErrorServiceAlreadyRunning, "The service is already running.");
  s = ServiceStatus{CurrentState::Running, 0, 0};
  return {};
}

std::optional<ServiceError> stop_refusal(CurrentState state) {
  if (state == CurrentState::Stopped) return ServiceError::refused(kErrorServiceNotActive, "");
  if (state == CurrentState::StopPending)
    return ServiceError::refused(kErrorServiceCannotAcceptCtrl, "");
  return std::nullopt;
}

std::expected<void, ServiceError> MemoryServiceManager::stop(const std::string& name) {
  if (auto e = scripted_failure("stop")) return std::unexpected(*e);
  auto it = services.find(name);
  if (it == services.end()) return refuse(kErrorServiceDoesNotExist, "No such service.");
  auto& svc = it->second;
  switch (svc.status.state) {
    case CurrentState::Stopped:
      return refuse(kErrorServiceNotActive, "The service has not been started.");
    case CurrentState::StopPending:
      return refuse(kErrorServiceCannotAcceptCtrl, "The service cannot accept control messages.");
    default:
      break;
  }
  if (on_stop) {
    on_stop(svc);
  } else {
    svc.status = ServiceStatus{};
  }
  if (svc.marked_for_delete && svc.status.state == CurrentState::Stopped) services.erase(it);
  return {};
}

std::expected<ServiceStatus, ServiceError> MemoryServiceManager::query(const std::string& name) {
  if (auto e = scripted_failure("query")) return std::unexpected(*e);
  auto it = services.find(name);
  if (it == services.end()) return refuse(kErrorServiceDoesNotExist, "No such service.");
  if (on_query) on_query(it->second);
  auto status = it->second.status;
  if (it->second.marked_for_delete && status.state == CurrentState::Stopped) services.erase(it);
  return status;
}

std::expected<void, ServiceError> MemoryServiceNotifier::report(const ServiceStatus& status) {
  std::lock_guard lock(mu_);
  if (fail_with) return std::unexpected(ServiceError::refused(*fail_with, "scripted failure"));
  reports_.push_back(status);
  return {};
}

std::vector<ServiceStatus> MemoryServiceNotifier::reports() const {
  std::lock_guard lock(mu_);
  return reports_;
}

}  // namespace platform::service
