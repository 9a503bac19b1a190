// The failure of one SQLite call: SQLite's result code and its own description of what
// went wrong ("database is locked", "UNIQUE constraint failed: ..."). It is the error of
// the connection wrapper; the stores built on it carry it inside their own error types
// (IdentityError Database, the transfer code's ShareError Database), so a caller can
// still tell a busy database from a broken one by the code.
#pragma once

#include <string>

namespace orb::identity {

struct SqliteError {
  int code = 0;
  std::string message;

  // SQLite's description alone; the carrying error adds its own prefix.
  const std::string& display() const { return message; }

  bool operator==(const SqliteError&) const = default;
};

}  // namespace orb::identity
