// Reading a storage of the attached device the way Kestovar does: its sessions, and a check of every
// stored record and its data against the journal. Nothing on the device is written, not even the
// operation log; only opening the storage settles a forget's switch a kill cut short, as Kestovar's
// own opening does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/storage_check.h"
#include "formats/stored_names.h"

namespace kvtool {

// The base path (no extension) of the storage named on the command line: a device path given with or
// without ".jrn"/".sav"; empty `arg` means the storage Kestovar would use (its settings, with the
// program in the "InstDir" folder). False with a message when there is none.
bool StorageBasePath(const std::string& arg, std::u16string* basePath, std::string* error);

using kv::SessionSummary;
// The sessions in ascending order, from the journal as Kestovar loads it: without the entries it sets
// aside as damaged, which `*damaged` counts. False with a message when the storage can't be opened.
bool ReadSessions(const std::u16string& basePath, std::vector<SessionSummary>* sessions, uint32_t* damaged,
                  std::string* error);

struct Damage {
    uint16_t session = 0;
    uint8_t kind = 0;        // OBJ_*; 0 when unknown
    bool folder = false;     // a file entry that is a directory
    std::string name;        // from the stored record (DisplayName); empty when it can't be read
    uint32_t dwOID = 0, KestOID = 0;
    std::string what;
};
struct VerifyResult {
    uint32_t entries = 0;
    uint32_t sessions = 0;
    uint64_t dataBytes = 0;            // stored data checked against a checksum
    std::vector<Damage> damages;       // one per damaged entry
    std::vector<std::string> problems; // the storage as a whole: journal size, session titles
    bool Sound() const { return damages.empty() && problems.empty(); }
};
// Checks every journal entry; with `readData`, every stored object's data against its checksum too.
// `progress` (when given) hears the bytes of data read so far. False with a message only when the
// storage can't be opened at all.
bool VerifyStorage(const std::u16string& basePath, VerifyResult* result, std::string* error, bool readData = true,
                   const std::function<void(uint64_t bytesRead)>& progress = {});


} // namespace kvtool
