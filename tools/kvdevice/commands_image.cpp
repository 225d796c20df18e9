// The device image as a whole: create one, and dump it as text.
#include "tools/kvdevice/command.h"

using namespace kv;

namespace kvtool {

namespace {

int CmdDump(Context& c) {
    const Args args = ParseArgs(c.argv, 1, {}, {"--oids", "--no-data", "--no-cards"});
    ExpectCount(args, 0, 0, "dump [--oids] [--no-data] [--no-cards]");
    DumpOptions options;
    options.oids = args.Has("--oids");
    options.data = !args.Has("--no-data");
    options.cards = !args.Has("--no-cards");
    std::string text, error;
    if (!DumpDevice(options, &text, &error)) Fail(error);
    c.out << text;
    return 0;
}

int CmdCreate(Context& c) {
    const Args args =
        ParseArgs(c.argv, 1, {"--template", "--files", "--registry", "--records", "--seed", "--store-size"}, {});
    ExpectCount(args, 1, 1,
                "create DIR [--template pocketpc|empty] [--files N] [--registry N] [--records N] [--seed S] "
                "[--store-size BYTES]");
    TemplateOptions options;
    if (const auto* t = args.Get("--template")) options.templateName = *t;
    if (options.templateName != "pocketpc" && options.templateName != "empty")
        Usage("unknown template " + options.templateName + " (pocketpc or empty)");
    if (const auto* v = args.Get("--files")) options.files = U32Arg(*v, "file count");
    if (const auto* v = args.Get("--registry")) options.registryItems = U32Arg(*v, "registry item count");
    if (const auto* v = args.Get("--records")) options.records = U32Arg(*v, "record count");
    if (const auto* v = args.Get("--seed")) {
        if (!ParseU64(*v, &options.seed)) Usage("bad seed " + *v);
    }
    const std::string& dir = args.positional[0];
    std::error_code ec;
    if (std::filesystem::exists(HostPath(dir) / "device.ini", ec)) Fail(dir + " already holds a device");
    std::string error;
    if (!DevCreateImage(dir, &error)) Fail("can't create a device in " + dir + ": " + error);
    // A store of a set size refuses writes beyond its room, so a large generated device needs its
    // size before it is filled.
    if (const auto* v = args.Get("--store-size"); v != nullptr && !DevAdminSetStoreSize(U32Arg(*v, "byte count")))
        Fail("can't set the store size of " + dir + " (error " + std::to_string(DevGetLastError()) + ")");
    DevBeginBatch(); // tens of thousands of store writes: the lock once, not for each
    const bool ok = FillDevice(options, &error) && InstallRomPrograms(ExeFolder(c), &error);
    DevEndBatch();
    DevDetach();
    if (!ok) Fail(dir + ": " + error);
    c.out << "created " << dir << " (" << options.templateName << ", seed " << options.seed << ")\n";
    return 0;
}

} // namespace

CommandTable ImageCommands() {
    static const Command commands[] = {
        {"create", CmdCreate},
        {"dump", CmdDump},
    };
    return commands;
}

} // namespace kvtool
