// The device as `kvdevice dump` shows it, without what the system never saves: what a restore must
// bring back exactly. A record's properties stay on its line.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "tools/kvdevice/devicetool.h"

namespace kvtest {

// Lines of `kvdevice dump` for what the system never saves, so never brings back: notifications
// (not part of a storage), the memory cards (left out of the dump), and the exclusions and
// difference filters of the scans: the HKLM driver and PPP keys, SCHANNEL's random seeds, the two
// fixed excluded values, Kestovar's own settings and the other filtered values, "\RecycleInfo"
// databases, and the fixed excluded files.
inline bool NeverSaved(const std::string& line) {
    auto starts = [&](const char* p) { return line.rfind(p, 0) == 0; };
    auto has = [&](const char* p) { return line.find(p) != std::string::npos; };
    if (starts("notification ") || starts("# ")) return true;
    if ((starts("key HKLM ") || starts("value HKLM ")) &&
        (has("Drivers\\\\Active") || has("Comm\\\\Tcpip\\\\Hosts\\\\ppp_peer")))
        return true;
    if (starts("value HKLM \"Comm\\\\SecurityProviders\\\\SCHANNEL\" \"Seed\"") ||
        starts("value HKLM \"Comm\\\\SecurityProviders\\\\SCHANNEL\" \"RNG\"") ||
        starts("value HKCU \"Software\\\\Microsoft\\\\AirSync\\\\Connection\" \"LastAutoSyncTime\"") ||
        starts("value HKLM \"SOFTWARE\\\\Microsoft\\\\Shell\\\\Rai\\\\:MSSHELL32\" \"4\"") ||
        starts("value HKCU \"Software\\\\Norvane2\\\\Kestovar\" ") ||
        (starts("value HKCU \"Software\\\\Norvane") && has("\" \"LQN")) ||
        starts("value HKCR \"{000214A1-0000-0000-C000-000000000046}\" \"DefaultIcon\"") ||
        (starts("value HKCU \"Comm\\\\Security\\\\Crypto\\\\UserKeys\\\\Jornada") && has("\" \"RandSeed")))
        return true;
    if ((starts("database ") || starts("record ")) && has("\\\\RecycleInfo")) return true;
    if (starts("file \"\\\\Windows\\\\wince.nls\"") || starts("file \"\\\\Windows\\\\Activesync\\\\SchedSync.dat\"") ||
        has("\\\\Recycled") || has("\\\\Kestovar.exe\""))
        return true;
    return false;
}

inline std::vector<std::string> ToolDump() {
    kvtool::DumpOptions options;
    options.cards = false;
    std::string text, error;
    if (!kvtool::DumpDevice(options, &text, &error)) return {"# the dump failed: " + error};
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line, record;
    // A record's properties follow it on indented lines; keep each record as one line.
    while (std::getline(in, line)) {
        if (line.rfind("  ", 0) == 0 && !lines.empty()) {
            lines.back() += "\n" + line;
            continue;
        }
        lines.push_back(line);
    }
    std::vector<std::string> kept;
    for (const auto& l : lines)
        if (!NeverSaved(l)) kept.push_back(l);
    return kept;
}

} // namespace kvtest
