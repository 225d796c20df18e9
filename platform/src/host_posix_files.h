// The POSIX backend's file work as a Backend (host_posix_files.cpp); the build gives its path
// spelling.
#pragma once

#include "host.h"

namespace kv::host::posix {

Backend Files(char separator, std::string (*normalizeEnvPath)(const std::string&),
              std::string (*absolutePath)(const std::string&), std::string (*executablePath)());

} // namespace kv::host::posix
