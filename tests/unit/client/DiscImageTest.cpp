// Telling a disc image from any other file by its volume descriptors, from small files built here.

#include "client/DiscImage.h"
#include "core/UniqueFd.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// sectors zeroed sectors, with each (sector, text) written at byte 1 of its sector and the
// descriptor type in byte 0.
std::string image(int sectors, const std::vector<std::pair<int, std::string>>& descriptors)
{
    std::string bytes(static_cast<size_t>(sectors) * 2048, '\0');
    for (const auto& [sector, text] : descriptors) {
        // Sector 16, the first one used by the cases, begins at byte 16 * 2048 = 32768, and its
        // text at 32769.
        size_t at = static_cast<size_t>(sector) * 2048;
        // Type 1 marks the primary volume descriptor of ISO 9660; the descriptors of the UDF
        // recognition sequence have type 0.
        bytes[at] = text == "CD001" ? '\x01' : '\0';
        bytes.replace(at + 1, text.size(), text);
    }
    return bytes;
}

} // namespace

TEST(DiscImageTest, FindsAnISO9660OrUDFVolumeAndNothingInOtherFiles)
{
    TempDir dir("plinth-image");
    std::string wav = "RIFF\x24\x10\x00\x00WAVEfmt ";
    // Long enough to reach past sector 16, which ends at byte 34816, so the answer comes from the
    // bytes found there and not from a short read.
    wav += std::string(40000, '\x11');
    std::string misplaced = image(20, {});
    // The right text in the right sector, but at byte 100 of it and not at byte 1.
    misplaced.replace(16 * 2048 + 100, 5, "CD001");
    struct Case {
        const char* what;
        std::string bytes;
        ImageFormat format;
    };
    // An NSR02 or NSR03 after the BEA01 makes a UDF volume, even with no TEA01 behind it. The
    // short file has 32772 bytes and so ends after three of the identifier's five.
    const Case cases[] = {
        { "ISO 9660", image(20, { { 16, "CD001" }, { 17, "CD001" } }), ImageFormat::Iso9660 },
        { "UDF", image(24, { { 16, "BEA01" }, { 17, "NSR02" }, { 18, "TEA01" } }), ImageFormat::Udf },
        { "UDF 2", image(24, { { 16, "BEA01" }, { 17, "NSR03" } }), ImageFormat::Udf },
        { "a WAV file", wav, ImageFormat::None },
        { "shorter than the descriptors", std::string(16 * 2048 + 4, 'x'), ImageFormat::None },
        { "empty", "", ImageFormat::None },
        { "zeros", image(40, {}), ImageFormat::None },
        { "the identifier at another place", misplaced, ImageFormat::None },
        { "a recognition sequence without its volume", image(24, { { 16, "BEA01" }, { 17, "TEA01" } }), ImageFormat::None },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.file("file");
        // The same file is used for each case, so it is truncated, or the end of a longer one
        // would remain.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        EXPECT_EQ(DiscImage::identify(fd.get()), c.format);
    }
    EXPECT_EQ(DiscImage::identify(-1), ImageFormat::None) << "a file that could not be opened";
}
