#pragma once
// The rows of the framework services' tables: the framework's own page services
// (framework/page_services.hpp) and the updater service (framework/updater_service.hpp) each give
// theirs in this shape, and the permission manifests and the service scripts are made from them.
//
// Thread affinity: plain data, immutable once a table is built.

#include <string_view>

#include "framework/command.hpp"

namespace framework::page_services {

// One command of a framework service as the permissions and the page's global interface know it.
struct ServiceCommand {
  // Its row (framework/command.hpp), named "<service>.<command>"; without a handler
  // (command::not_built) for a name the permissions know but nothing answers.
  command::Command row;
  // Whether its service's default permission set ("<service>:default") allows it.
  bool default_allowed = false;
  // Its method in the page's global interface (`__WEXLOR__.<property>.<method>`); "" for none.
  std::string_view page_method;
};

}  // namespace framework::page_services
