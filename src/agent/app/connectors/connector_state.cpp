#include "agent/app/connectors/connector_state.hpp"

namespace agent::app {

std::string_view connector_status_name(ConnectorStatus status) {
  switch (status) {
    case ConnectorStatus::Disabled:
      return "disabled";
    case ConnectorStatus::Connecting:
      return "connecting";
    case ConnectorStatus::Connected:
      return "connected";
    case ConnectorStatus::Failed:
      return "failed";
    case ConnectorStatus::NeedsAuth:
      return "needs_auth";
  }
  return "disabled";
}

std::string_view shown_status_name(const std::optional<ConnectorStatus>& status) {
  return status ? connector_status_name(*status) : "disabled";
}

}  // namespace agent::app
