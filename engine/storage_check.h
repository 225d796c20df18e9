// Reading a storage's two files the way Kestovar does, without writing anything: its sessions, and a
// check of every journal entry, stored record and data against its checksum. One routine for every
// caller: the storage page's "Проверить хранилище", kvdevice verify, and the rewrite that forgets old
// sessions, which checks the storage it wrote before it takes the old one's place.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kv {

struct SessionSummary {
    uint16_t session = 0;
    bool titleRead = false;  // the title record and its description could be read
    uint32_t titles = 0;     // title entries of the session (1 in a sound storage)
    uint64_t time = 0;       // creation time of the session, FILETIME UTC
    std::u16string description;
    uint32_t stored = 0;     // objects stored (the title not counted)
    uint32_t gone = 0;       // objects recorded as gone
    uint64_t bytes = 0;      // bytes the session appended: records and data, the title's included
    uint32_t unreadable = 0; // stored records that can't be read
};
// The sessions in ascending order, from the journal as Kestovar loads it: without the entries it sets
// aside as damaged, which `*damaged` counts. False with a message when the files can't be read.
bool ReadSessionSummaries(const std::u16string& journalPath, const std::u16string& storageFilePath,
                          std::vector<SessionSummary>* sessions, uint32_t* damaged, std::u16string* error);

struct StoredDamage {
    uint16_t session = 0;
    uint8_t kind = 0;     // OBJ_*; 0 when unknown
    bool folder = false;  // a file entry that is a directory
    bool named = false;   // the stored record could be read: `name` and `root` are its
    std::u16string name;  // a registry value's is its key path, U+00FF and its name
    uint32_t root = 0;    // a registry item's root key
    uint32_t dwOID = 0, KestOID = 0;
    std::u16string what;
};
struct StorageCheck {
    uint32_t entries = 0;
    uint32_t sessions = 0;
    uint64_t dataBytes = 0;               // stored data checked against a checksum
    std::vector<StoredDamage> damages;    // one per damaged entry
    std::vector<std::u16string> problems; // the storage as a whole: journal size, session titles
    bool Sound() const { return damages.empty() && problems.empty(); }
};
// Checks every journal entry against the storage file, stepping the progress once per entry; with
// `readData`, every stored object's data against its checksum too, `dataRead` (when given) hearing the
// bytes of data read so far. False with a message only when the files can't be read at all.
bool CheckStorageFiles(const std::u16string& journalPath, const std::u16string& storageFilePath,
                       StorageCheck* result, std::u16string* error, bool readData = true,
                       const std::function<void(uint64_t bytesRead)>& dataRead = {});

} // namespace kv
