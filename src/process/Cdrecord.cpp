/*
 * Runs cdrecord with the device arguments put first and keeps the meaning of the latest line in
 * m_event. A caller asks endingError after each line, because the next line replaces the event.
 * readAtip shows the pattern with a short probe run.
 */
#include "process/Cdrecord.h"

#include "process/MediumInfo.h"
#include "process/ToolRun.h"

std::optional<String> fileDrivePath(const String& device)
{
    // A bare "stdio:" is exactly 6 characters long and names no file, so it counts as no file
    // drive.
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
    m_event = m_output.interpret(line);
}

std::optional<String> Cdrecord::endingError()
{
    if (!endsTheRun(m_event))
        return std::nullopt;
    if (m_event.terminate)
        terminate();
    return m_event.kind == CdrecordEvent::Kind::restartWithoutMulti ? String("restartWithoutMulti") : m_event.text;
}

AtipFacts readAtip(const String& program, const String& device)
{
    // Declared before atip, which holds a pointer to it, so that it is destroyed after it.
    MediumInfo medium;
    Cdrecord atip(program, device, &medium);
    atip.addArg(String("-atip"));
    atip.start(nullptr, false);
    ToolRun run(atip);
    run.run(30, [&](const String&) {
        if (atip.endingError())
            run.stop();
    });
    // The facts are read only after getResult, once the run is over.
    atip.getResult();
    return AtipFacts { atip.output().leadOut(), medium.erasable, atip.output().dvdDriver() };
}
