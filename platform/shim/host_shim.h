// A host backend for tests and benchmarks, put in front of the one in use: it counts the platform's
// host calls and can make a chosen write or flush fail, cut it short, or end the program there as a
// kill or a power cut would, so that such faults in the middle of an operation are repeatable.
//
// Native builds only rely on it: a power cut reads what it restores through the store's own kind of
// open, which the POSIX backend shares with every other open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv::hostshim {

enum class Call { Open, Close, Read, Write, Flush, Rename, Remove, Look, List, Other };
inline constexpr size_t kCallKinds = 10;

struct Counts {
    uint64_t of[kCallKinds] = {};
    uint64_t operator[](Call c) const { return of[static_cast<size_t>(c)]; }
    uint64_t Total() const;
};

// Puts the shim in front of the backend in use, counting from zero; Remove takes it away (and what is
// armed with it).
void Install();
void Remove();
Counts Calls();
void ResetCalls();

enum class Fault {
    Fail, // the call fails; a write keeps its first `keep` bytes first (a full card)
    Kill, // the program ends in the call: a write keeps `keep` bytes, and every host call after fails
    // A kill, and besides every file whose host path holds `dropUnder` is back as it was at its last
    // flush (or as it stood when the fault was armed): what it was given since never reached the disk.
    PowerCut,
};
struct Arm {
    Fault fault = Fault::Fail;
    Call on = Call::Write; // Write (a write at an offset) or Flush (a file's flush or a batch's sync)
    uint64_t nth = 1;      // counted from Set, among the calls on files whose host path holds pathPart
    size_t keep = 0;
    std::string pathPart;
    std::string dropUnder;
    bool lasting = false; // a failure that stays: every such call from the nth on fails (a card that stays full)
};
void Set(const Arm& arm);
void Disarm();
// Whether the armed fault has struck; whether the program counts as ended.
bool Fired();
bool Ended();
// Calls on files whose host path holds pathPart since Set, of the armed kind: how many a sweep over
// nth has to try.
uint64_t Seen();

} // namespace kv::hostshim
