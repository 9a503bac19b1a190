// Reads a service's SQLite file from a test, beside the service that writes it: opened
// read-only with a busy wait of 5 s, so a write in progress delays the read instead of
// failing it.
#pragma once

#include <filesystem>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace orb::test {

using SqliteRows = std::vector<std::vector<std::string>>;

// Every row `query` gives with `parameters` bound as text in order, each column as its
// text (NULL as ""); why, when the file cannot be opened or the query fails.
tl::expected<SqliteRows, std::string> sqlite_rows(const std::filesystem::path& file, const std::string& query,
                                                  const std::vector<std::string>& parameters = {});

}  // namespace orb::test
