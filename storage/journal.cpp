// The journal file: loaded into JournalList, and saved through a temporary file put in its place in
// one step.
#include "storage/journal.h"

#include <kv/platform.h>

#include <algorithm>
#include <string>
#include <vector>

#include "storage/oplog.h"
#include "storage/progress.h"
#include "storage/storage_location.h"

namespace kv {

namespace {

constexpr uint32_t kEntriesPerBlock = 2048; // 64 KB reads and writes

std::u16string Decimal(uint32_t v) {
    char16_t digits[12];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char16_t>(u'0' + v % 10);
        v /= 10;
    } while (v);
    std::u16string text;
    while (n) text.push_back(digits[--n]);
    return text;
}

} // namespace

int OpenJournal() {
    JournalList = RecreateList(&JournalList);
    if (!JournalList) {
        WriteLog(u"Could't create journal", u"OpenJournal", true);
        return 0;
    }
    if (!LoadJournal(JournalList)) {
        WriteLog(u"Could't read journal", u"OpenJournal", true);
        CloseJournal(&JournalList, false, false);
        return 0;
    }
    return 1;
}

int LoadJournal(ObjectList* list) {
    const std::u16string& path = DerivedStorageNames().journalPath;
    if (path.empty()) return 0;
    const DevHandle file = DevCreateFile(path.c_str(), DEV_GENERIC_READ | DEV_GENERIC_WRITE, DEV_FILE_SHARE_READ,
                                         DEV_OPEN_ALWAYS, DEV_FILE_ATTRIBUTE_NORMAL);
    if (file == DEV_INVALID_HANDLE) return 0;
    const uint32_t size = DevGetFileSize(file, nullptr);
    if (size == 0xFFFFFFFF) {
        DevCloseHandle(file);
        return 0;
    }
    const uint32_t entries = size / kJournalEntrySize;
    if (size % kJournalEntrySize != 0) {
        // Never written by us; keep the whole entries and say what was left.
        std::u16string message = u"Journal size ";
        message += Decimal(size);
        message += u" is not a multiple of 32; the last ";
        message += Decimal(size % kJournalEntrySize);
        message += u" bytes are ignored";
        WriteLog(message.c_str(), u"LoadJournal", true);
    }
    bool ok = true;
    if (entries != 0) {
        SetProgressRange(entries);
        std::vector<uint8_t> block(kEntriesPerBlock * kJournalEntrySize);
        uint32_t done = 0;
        while (done < entries) {
            const uint32_t want = std::min(kEntriesPerBlock, entries - done) * static_cast<uint32_t>(kJournalEntrySize);
            uint32_t got = 0;
            while (got < want) {
                uint32_t n = 0;
                if (!DevReadFile(file, block.data() + got, want - got, &n)) {
                    ok = false;
                    break;
                }
                if (n == 0) break;
                got += n;
            }
            for (uint32_t at = 0; at + kJournalEntrySize <= got; at += kJournalEntrySize) {
                AddEntry(list, DecodeJournalEntry(block.data() + at));
                StepProgress(done == 0 ? u"Загрузка списка объектов..." : nullptr);
                ++done;
            }
            if (!ok || got < want) break; // a read error, or the file got shorter meanwhile
        }
    }
    DevCloseHandle(file);
    return ok;
}

void CloseJournal(ObjectList** list, bool save, bool progress) {
    if (save && list && *list) {
        const StorageNames& names = DerivedStorageNames();
        const DevHandle file = names.tempJournalPath.empty()
                                   ? DEV_INVALID_HANDLE
                                   : DevCreateFile(names.tempJournalPath.c_str(), DEV_GENERIC_WRITE, 0,
                                                   DEV_CREATE_ALWAYS, DEV_FILE_ATTRIBUTE_NORMAL);
        if (file != DEV_INVALID_HANDLE) {
            if (progress) SetProgressRange(static_cast<uint32_t>(CountList(*list)));
            std::vector<uint8_t> block(kEntriesPerBlock * kJournalEntrySize);
            size_t filled = 0;
            bool ok = true;
            bool first = true;
            auto flush = [&] {
                uint32_t written = 0;
                if (filled != 0) {
                    ok = DevWriteFile(file, block.data(), static_cast<uint32_t>(filled), &written) &&
                         written == filled;
                }
                filled = 0;
            };
            ListCursor cursor = ListFirst(*list);
            JournalEntry* entry = nullptr;
            while (ok && ListNext(&cursor, nullptr, &entry)) {
                if (entry->propOffset == 0 && (entry->flags & JF_DELETE))
                    WriteLog(u"Empty propOffset, but JF_DELETE", u"CloseJournal", true);
                EncodeJournalEntry(*entry, block.data() + filled);
                filled += kJournalEntrySize;
                if (filled == block.size()) flush();
                if (progress) StepProgress(first ? u"Сохранение списка объектов..." : nullptr);
                first = false;
            }
            if (ok) flush();
            ok = ok && DevFlushFileBuffers(file);
            DevCloseHandle(file);
            // The complete new journal takes the old one's place in one step; an incomplete one
            // never does.
            if (ok) ok = DevReplaceFile(names.tempJournalPath.c_str(), names.journalPath.c_str());
            if (!ok) {
                DevDeleteFile(names.tempJournalPath.c_str());
                WriteLog(u"Could't write journal", u"CloseJournal", true);
            }
        }
    }
    DestroyList(list);
}

} // namespace kv
