// Device paths and their containment: a device path either names something inside the image or is
// refused. This is the only way from a device path to a host path.
#pragma once

#include "core.h"

#include <string>
#include <vector>

namespace kv::paths {

// Splits and checks a device path ("\a\b"). Refuses: no leading backslash, empty components
// ("\\x"), "." and ".." (and any name of dots and spaces only), names ending in a dot or a space
// (hosts strip them), drive letters and colons, forward slashes, control characters and embedded
// NULs within `maxUnits`, the characters < > " | (and * ? unless `wildcardLast` for the last
// component), host device names (CON, NUL, COM1...), names over 255 characters, paths of 260
// characters or more. The root "\" gives no components.
bool Split(const char16_t* path, bool wildcardLast, std::vector<std::u16string>* parts, uint32_t* error);
bool ValidName(const std::u16string& name, bool wildcards);

struct Location {
    bool isRoot = false;     // "\"
    bool isCardRoot = false; // "\Storage Card"
    int card = -1;           // index into the configuration's cards, -1: the object store
    std::string host;        // host path
    std::u16string device;   // device path as given ("\a\b")
    std::u16string key;      // upper-case device path: the key of the file metadata
    // What Resolve saw of the host object on its way (a case-sensitive host): 1 there, with `st`;
    // 0 not there; -1 not looked at. Good until this process changes the object.
    int present = -1;
    host::Stat st;
};
// Resolves checked components to the host. On a case-sensitive host the components are matched
// without regard to case against what exists; missing trailing components are taken as given.
bool Resolve(const std::vector<std::u16string>& parts, Location* out);
bool ResolvePath(const char16_t* path, Location* out, uint32_t* error);
// Whether the names Resolve keeps of the folder holding `hostPath` are the folder as it is now (one
// look at its stamp). Taken just before a change of this process, it tells the Note calls after it
// that the kept names may follow the change instead of being read again.
bool KeptNamesCurrent(const std::string& hostPath);
// This process created or removed (or moved away) the host object at `hostPath`: what Resolve keeps
// about its folder follows when `keptCurrent` (KeptNamesCurrent just before the change; a creation
// looked at its folder on its way), else it is dropped.
void NoteCreated(const std::string& hostPath, bool folder, bool keptCurrent = true);
void NoteRemoved(const std::string& hostPath, bool keptCurrent);
// A batch of this process's changes begins or ends (see paths.cpp: a folder's stamp is looked at
// once a batch).
void BeginBatch();
void EndBatch();
std::u16string Join(const std::vector<std::u16string>& parts, size_t count);
// Index of the inserted card whose folder name is `name`, or -1.
int InsertedCard(const std::u16string& name);

} // namespace kv::paths
