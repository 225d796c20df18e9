// The POSIX backend's file work as a Backend (host_posix_files.cpp); the build gives its path
// spelling.
#pragma once

#include "host.h"

namespace kv::host::posix {

// The sharing of an open host file between processes, on open-file-description locks (the Win32 calls
// under Wine take them too, beside their own handles): 0, or the error of an open the sharing refuses
// (32) or the host fails. The locks go with the descriptor's last close.
uint32_t TakeShare(int fd, bool read, bool write, uint32_t share);
// Whether another process holds the file at `path` open without sharing its deletion.
bool HeldElsewhere(const std::string& path);

Backend Files(char separator, std::string (*normalizeEnvPath)(const std::string&),
              std::string (*absolutePath)(const std::string&), std::string (*executablePath)());

} // namespace kv::host::posix
