#include "process/Cdrecord.h"

#include "core/Exception.h"

std::optional<String> fileDrivePath(const String& device)
{
    if (!device.startsWith("stdio:") || device.length() <= 6)
        return std::nullopt;
    return device.substring(6);
}

std::vector<String> Cdrecord::deviceArgs(const String& device)
{
    std::vector<String> args { String("dev=") + device };
    if (fileDrivePath(device)) {
        args.push_back("--allow_emulated_drives");
        args.push_back("--grow_overwriteable_iso");
    }
    return args;
}

Cdrecord::Cdrecord(const String& program, const String& device, MediumInfo* medium)
    : Process(program)
    , m_output(medium)
{
    for (const String& arg : deviceArgs(device))
        addArg(arg);
}

void Cdrecord::lineRead(const String& line)
{
    try {
        m_output.interpret(line);
    } catch (const Exception&) {
        if (m_output.terminateRequested())
            terminate();
        throw;
    }
}
