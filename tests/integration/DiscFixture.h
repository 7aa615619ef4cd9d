#pragma once
// What the tests that burn onto the virtual drives and read the discs back share: the texts of a
// reply, the files of a session, and a fixture with a sandbox daemon and its drives.

#include "Sandbox.h"
#include "TestFiles.h"
#include "client/ProtocolClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

// One file of an uploaded tree.
struct Upload {
    std::string name;
    std::string contents;
    int mode = 0644;
};

// The texts of a reply's lines, the final line last.
inline std::vector<std::string> texts(const Reply& reply)
{
    std::vector<std::string> lines;
    for (const String& line : reply.lines)
        lines.push_back(line.str());
    lines.push_back(reply.finalLine().str());
    return lines;
}

inline bool anyMatches(const std::vector<std::string>& lines, const std::string& pattern)
{
    std::regex re(pattern);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return std::regex_match(line, re); });
}

// Where a line occurs, lines.size() when it does not.
inline size_t indexOf(const std::vector<std::string>& lines, const std::string& line)
{
    return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

// The ISO 9660 volume at the start of a disc's bytes, as far as its primary volume descriptor
// says; "" when there is none.
inline std::string isoVolume(const std::string& disc)
{
    if (disc.size() < 17 * 2048 || disc.compare(16 * 2048, 6, "\x01" "CD001") != 0)
        return "";
    const unsigned char* pvd = reinterpret_cast<const unsigned char*>(disc.data()) + 16 * 2048;
    long long blocks = pvd[80] | (pvd[81] << 8) | (pvd[82] << 16) | (static_cast<long long>(pvd[83]) << 24);
    return disc.substr(0, static_cast<size_t>(std::min<long long>(blocks * 2048, static_cast<long long>(disc.size()))));
}

class DiscFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::system("which isoinfo >/dev/null 2>&1") != 0 || std::system("which genisoimage >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "isoinfo and genisoimage are not installed (scripts/install-deps)";
        discSettings();
    }

    // The medium stays in the drive, images are made before the writing, and a missing medium is
    // waited for one second.
    void discSettings()
    {
        box.setConfig("ejectOnReservation", "false");
        box.setConfig("ejectOnDone", "false");
        box.setConfig("imageOnTheFly", "false");
        box.setConfig("waitForCD", "1");
    }

    // Whether the log holds the text (without printing the whole log when it does not).
    bool logged(const std::string& text) { return box.log().find(text) != std::string::npos; }

    // The virtual drives (kinds "cdrw", "dvdrw", ...) before the daemon starts.
    void drives(const std::vector<std::string>& kinds)
    {
        std::vector<std::string> args { "init" };
        args.insert(args.end(), kinds.begin(), kinds.end());
        ASSERT_EQ(vdrive(args), 0);
    }

    int vdrive(const std::vector<std::string>& args)
    {
        Sandbox::Result result = box.run(args, "", "vdrive");
        if (result.status != 0)
            ADD_FAILURE() << "vdrive failed: " << result.output;
        return result.status;
    }

    std::string show(int drive) { return box.run({ "show", std::to_string(drive) }, "", "vdrive").output; }
    std::string disc(int drive) const { return box.vdriveDir() + "/" + std::to_string(drive) + "/disc.img"; }

    ProtocolClient& open(Sandbox::Client& connection, int version = 4)
    {
        ProtocolClient& client = connection.protocol();
        client.open().requireOK();
        client.setProtocol(version).requireOK();
        return client;
    }

    // A new session holding the files (directories made on the way).
    void upload(ProtocolClient& client, const std::string& session, const std::vector<Upload>& files)
    {
        client.command("newSession", { String(session) }).requireOK();
        for (const Upload& file : files)
            client.putFile(String(file.name), file.contents, file.mode, 1500000000).requireOK();
    }

    // isoinfo on a drive's disc (a session of it, with a start), its standard output.
    std::string isoinfo(const std::string& options, long long sessionStart = -1, int drive = 0)
    {
        std::string session = sessionStart >= 0 ? " -T " + std::to_string(sessionStart) : "";
        return capture("isoinfo -i " + shellQuoted(disc(drive)) + session + " " + options + " 2>/dev/null");
    }

    // Every file reads back from the disc under its Rock Ridge name, byte for byte.
    void expectOnDisc(const std::vector<Upload>& files, long long sessionStart = -1, int drive = 0)
    {
        for (const Upload& file : files) {
            std::string data = isoinfo("-R -x " + shellQuoted("/" + file.name), sessionStart, drive);
            EXPECT_EQ(data.size(), file.contents.size()) << file.name;
            EXPECT_TRUE(data == file.contents) << file.name << " differs on the disc";
        }
    }

    Sandbox box;
};
