#include "client/DiscImage.h"

#include <cstring>
#include <unistd.h>

namespace {

constexpr long long sectorSize = 2048;
// Both file systems begin their descriptors at sector 16, after the system area.
constexpr long long firstDescriptor = 16;
// A UDF volume recognition sequence is short: BEA01, NSR02 or NSR03, TEA01, perhaps after
// ISO 9660 descriptors of a bridge disc.
constexpr int descriptorsLooked = 32;

} // namespace

namespace DiscImage {

ImageFormat identify(int fd)
{
    char sector[sectorSize];
    for (int i = 0; i < descriptorsLooked; i++) {
        ssize_t got = ::pread(fd, sector, sizeof sector, (firstDescriptor + i) * sectorSize);
        if (got < 8)
            return ImageFormat::None;
        // The standard identifier sits at bytes 1 to 5 of every volume descriptor.
        const char* identifier = sector + 1;
        if (i == 0 && std::memcmp(identifier, "CD001", 5) == 0)
            return ImageFormat::Iso9660;
        if (std::memcmp(identifier, "NSR02", 5) == 0 || std::memcmp(identifier, "NSR03", 5) == 0)
            return ImageFormat::Udf;
        bool known = std::memcmp(identifier, "CD001", 5) == 0 || std::memcmp(identifier, "BEA01", 5) == 0;
        if (!known)
            return ImageFormat::None;
    }
    return ImageFormat::None;
}

} // namespace DiscImage
