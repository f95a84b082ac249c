// The values of the differential test, per engine: every type family the
// engine has, at its limits.
#pragma once

#include <string>
#include <vector>

#include "differential/oracle.h"

namespace korvel::differential {

struct Table {
  std::vector<std::string> columns;  // the fixture table's columns, "name TYPE"
  std::vector<Case> cases;
};

// `fixture` names the fixture table (and, on PostgreSQL, its enum type).
Table postgresTable(const std::string& fixture);
Table mysqlTable();
Table sqliteTable();

}  // namespace korvel::differential
