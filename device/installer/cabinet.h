// Reading a cabinet archive held in memory, through the system's cabinet library (FDI).
#pragma once

#include <map>
#include <string>

namespace kv {

// Every file of the cabinet by its stored name. False with `error` when the bytes are not a
// cabinet, or one of its blocks fails its checksum or can't be unpacked (a damaged package).
bool ReadCabinet(const std::string& cabinet, std::map<std::string, std::string>* files, std::string* error);

} // namespace kv
