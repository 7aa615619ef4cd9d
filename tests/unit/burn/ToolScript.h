#pragma once
// Stand-ins for the burning programs in the burn steps' tests: a shell script made at test time
// that plays a transcript.

#include "TestFiles.h"

#include <string>
#include <vector>

// A shell script that prints the lines and ends with result; "-" as a line: it then stays
// silent for five seconds instead. With multiLines, a run given -multi plays those instead.
inline std::string toolScript(const TempDir& dir, const std::string& name, const std::vector<std::string>& lines, int result,
    const std::vector<std::string>& multiLines = {})
{
    auto play = [result](const std::vector<std::string>& entries) {
        std::string body;
        for (const std::string& line : entries)
            body += line == "-" ? "exec sleep 5\n" : "printf '%s\\n' '" + line + "'\n";
        return body + "exit " + std::to_string(result) + "\n";
    };
    std::string script = "#!/bin/sh\n";
    if (multiLines.empty())
        script += play(lines);
    else
        script += "case \" $* \" in\n*\" -multi \"*)\n" + play(multiLines) + ";;\nesac\n" + play(lines);
    std::string path = dir.file(name);
    writeTextFile(path, script, std::filesystem::perms::owner_all);
    return path;
}

// What the stand-in plays when it is given an option ("" answers every other run).
struct ToolAnswer {
    std::string option;
    std::vector<std::string> lines;
    int result = 0;
};

// A stand-in that answers each run by the first answer whose option it was given.
inline std::string toolScriptByOption(const TempDir& dir, const std::string& name, const std::vector<ToolAnswer>& answers)
{
    std::string script = "#!/bin/sh\ncase \" $* \" in\n";
    for (const ToolAnswer& answer : answers) {
        script += answer.option.empty() ? "*)\n" : "*\" " + answer.option + " \"*)\n";
        for (const std::string& line : answer.lines)
            script += line == "-" ? "exec sleep 5\n" : "printf '%s\\n' '" + line + "'\n";
        script += "exit " + std::to_string(answer.result) + "\n;;\n";
    }
    script += "esac\nexit 0\n";
    std::string path = dir.file(name);
    writeTextFile(path, script, std::filesystem::perms::owner_all);
    return path;
}
