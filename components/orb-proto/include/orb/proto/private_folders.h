// Folders and files only their owner may read: the service's data folder holds the
// device's keys, account tokens and paired devices, so what it creates there is never
// left to the umask.
#pragma once

#include <filesystem>

namespace orb::proto {

// mkdir -p where every folder it creates gets mode 0700 whatever the umask; folders that
// already exist are left as they are. 0, or the errno of the first failure (EEXIST when
// something other than a folder holds the name).
int make_private_folders(const std::filesystem::path& dir);

// Creates `path` as an empty file of mode 0600 when nothing holds the name yet, so that a
// program that then opens it (a database and the journals it copies the mode to) never
// makes it readable by others. 0 when the name is taken already, else the errno.
int create_private_file(const std::filesystem::path& path);

}  // namespace orb::proto
