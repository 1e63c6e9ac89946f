#pragma once

// The resolved access data, generated at build time from access.json (gen_access_tables).

#include "app/context/access.h"
#include "app/context/permissions.h"

namespace quarvel::context {

struct BuiltAccess {
  PermissionTable permissions;
  AllowedCommands commands;
  Scopes scopes;
};

BuiltAccess built_access();

}  // namespace quarvel::context
