#include "burn/DiscRead.h"

#include "FakeJobContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A primary volume descriptor as mkisofs writes it at sector 16: type 1, "CD001", the volume ID
// at 40 (blank-padded), the volume space in 2048-byte blocks at 80.
std::string descriptor(const char* volumeID, unsigned blocks)
{
    std::string sector(2048, '\0');
    sector[0] = 1;
    sector.replace(1, 5, "CD001");
    std::string id(volumeID);
    id.resize(32, ' ');
    sector.replace(40, 32, id);
    for (int i = 0; i < 4; i++)
        sector[80 + i] = static_cast<char>((blocks >> (8 * i)) & 0xFF);
    sector[128] = 0x00;
    sector[129] = 0x08;
    return sector;
}

// The first sectors of a disc reach the probe in reads of any size; the descriptor is found
// wherever the reads cut it, and only the first one counts.
TEST(DiscReadTest, TheProbeFindsTheVolumeInPiecesOfAnySize)
{
    std::string disc = std::string(16 * 2048, '\0') + descriptor("BACKUP_2026", 14833) + descriptor("SECOND", 1) + std::string(2048, 'x');
    for (size_t piece : { size_t(1), size_t(2047), size_t(2048), size_t(5000), disc.size() }) {
        FakeJobContext context;
        VolumeProbe probe(context);
        for (size_t at = 0; at < disc.size(); at += piece)
            probe.add(disc.data() + at, std::min(piece, disc.size() - at));
        EXPECT_TRUE(probe.found()) << piece;
        EXPECT_EQ(probe.size(), 14833) << piece;
        EXPECT_EQ(context.lines(), (std::vector<std::string> { "HINT size/KB 29666", "HINT volumeID BACKUP_2026                     " })) << piece;
    }
}

TEST(DiscReadTest, NoVolumeInTheProbedSectors)
{
    std::string disc = std::string(32 * 2048, '\0');
    disc[16 * 2048] = 1; // a type without its "CD001"
    std::string cut = descriptor("CUT", 10).substr(0, 1000);
    FakeJobContext context;
    VolumeProbe probe(context);
    probe.add(disc.data(), disc.size());
    probe.add(cut.data(), cut.size());
    EXPECT_FALSE(probe.found());
    EXPECT_EQ(probe.size(), 0);
    EXPECT_TRUE(context.lines().empty());
}

TEST(DiscReadTest, ReadcdArguments)
{
    std::vector<std::string> args;
    for (const String& arg : buildReadcdArgs("/dev/sg1", 8, 14865, "-"))
        args.push_back(arg.str());
    EXPECT_EQ(args, (std::vector<std::string> { "dev=/dev/sg1", "speed=8", "sectors=0-14865", "f=-" }));
}

} // namespace
