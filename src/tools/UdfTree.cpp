/*
 * Finds a file in a UDF volume by following its structures down from a fixed place. UdfTree::open
 * goes from the anchor to the volume descriptors, the file set and the root directory's block.
 * find then walks the path, with readEntry decoding a file entry and child searching a directory's
 * data for the next name. Block numbers on disc are relative to the partition; readEntry turns
 * extents into blocks of the medium, while root and child blocks stay relative until readEntry
 * gets them. Reads reuse the borrowed Medium, and structures that do not fit give nothing.
 */
#include "tools/UdfTree.h"

#include <algorithm>

namespace verify {

namespace {

// Descriptor tag identifiers.
constexpr int anchorTag = 2;
constexpr int partitionTag = 5;
constexpr int logicalVolumeTag = 6;
constexpr int terminatingTag = 8;
constexpr int fileSetTag = 256;
constexpr int fileIdentifierTag = 257;
constexpr int fileEntryTag = 261;
constexpr int extendedFileEntryTag = 266;

// A directory of more than this is no directory genisoimage wrote.
constexpr long long maxDirectoryBytes = 64LL << 20;

// Assembled byte by byte, so neither the alignment of p nor the byte order of the host matters.
uint32_t le16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }
uint64_t le64(const uint8_t* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// The identifier of a descriptor whose tag checksum holds, -1 otherwise.
int tagOf(const uint8_t* block)
{
    // Byte 4 holds the checksum itself and is left out; the sum of the other 15 tag bytes is
    // compared modulo 256.
    unsigned sum = 0;
    for (int i = 0; i < 16; i++)
        if (i != 4)
            sum += block[i];
    if ((sum & 0xff) != block[4])
        return -1;
    // A block of zeros passes the checksum and gives 0, which matches none of the identifiers
    // above.
    return static_cast<int>(le16(block));
}

// Short reads count as failures, so a caller never decodes a partly filled block.
bool readBlock(Medium& medium, long long block, uint8_t* data)
{
    return block >= 0 && medium.read(block, data, blockSize) == blockSize;
}

// A name as a file identifier holds it: OSTA compressed Unicode, 8 bits a character (kept as its
// bytes) or 16 (written out as UTF-8).
std::string decodeName(const uint8_t* name, size_t length)
{
    if (length == 0)
        return "";
    std::string text;
    // The first byte tells the width of the characters; a value other than 8 or 16 gives an empty
    // name, which no path component equals.
    if (name[0] == 8) {
        text.assign(reinterpret_cast<const char*>(name + 1), length - 1);
    } else if (name[0] == 16) {
        // Characters are stored high byte first, and an odd last byte is ignored. 00 E9 becomes
        // the UTF-8 bytes C3 A9.
        for (size_t i = 1; i + 1 < length; i += 2) {
            unsigned c = (name[i] << 8) | name[i + 1];
            if (c < 0x80) {
                text += static_cast<char>(c);
            } else if (c < 0x800) {
                text += static_cast<char>(0xc0 | (c >> 6));
                text += static_cast<char>(0x80 | (c & 0x3f));
            } else {
                text += static_cast<char>(0xe0 | (c >> 12));
                text += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
                text += static_cast<char>(0x80 | (c & 0x3f));
            }
        }
    }
    return text;
}

} // namespace

std::optional<UdfTree> UdfTree::open(Medium& medium, long long start)
{
    uint8_t block[blockSize];
    if (!readBlock(medium, start + 256, block) || tagOf(block) != anchorTag)
        return std::nullopt;
    // Size in bytes and first block of the volume descriptor sequence; 32768 bytes are 16
    // descriptors.
    long long length = le32(block + 16);
    long long location = le32(block + 20);
    // The volume descriptors: where the partition starts and where its file set lies.
    for (long long base : { 0LL, start }) {
        // Reset for each base, so values from two different sequences are not mixed.
        long long partitionStart = -1;
        long long fileSet = -1;
        for (long long i = 0; i < length / blockSize; i++) {
            if (!readBlock(medium, base + location + i, block))
                break;
            int tag = tagOf(block);
            // The partition and logical volume descriptors may come in either order. A logical
            // volume with another block size is passed over, because the block arithmetic here
            // assumes 2048.
            if (tag == partitionTag)
                partitionStart = le32(block + 188);
            else if (tag == logicalVolumeTag && le32(block + 212) == blockSize)
                fileSet = le32(block + 252);
            else if (tag == terminatingTag || tag < 0)
                break;
        }
        if (partitionStart < 0 || fileSet < 0)
            continue;
        // The partition start may likewise count from the medium or from the session; the file
        // set's tag decides which one is right.
        for (long long offset : { 0LL, start }) {
            long long partition = partitionStart + offset;
            if (!readBlock(medium, partition + fileSet, block) || tagOf(block) != fileSetTag)
                continue;
            // Byte 404 is the block of the root directory's entry, relative to the partition.
            return UdfTree(medium, partition, le32(block + 404));
        }
    }
    return std::nullopt;
}

std::optional<UdfTree::Entry> UdfTree::readEntry(long long block) const
{
    uint8_t data[blockSize];
    if (!readBlock(*m_medium, m_partitionStart + block, data))
        return std::nullopt;
    int tag = tagOf(data);
    if (tag != fileEntryTag && tag != extendedFileEntryTag)
        return std::nullopt;
    // The two kinds of entry differ in where their lengths lie: first that of the extended
    // attributes, then that of the allocation descriptors. Without attributes the descriptors of a
    // plain file entry begin at 168 + 8 = 176.
    size_t lengths = tag == fileEntryTag ? 168 : 208;
    size_t eaLength = le32(data + lengths);
    size_t adLength = le32(data + lengths + 4);
    size_t first = lengths + 8 + eaLength;
    // Testing first before subtracting keeps the unsigned difference from wrapping; past this
    // point the descriptors lie inside the block.
    if (first > blockSize || adLength > blockSize - first)
        return std::nullopt;
    Entry entry;
    entry.directory = data[27] == 4;
    entry.size = static_cast<long long>(le64(data + 56));
    // The low three bits tell how data is described: 0 for 8-byte descriptors, 1 for 16-byte ones,
    // 3 for data stored in place of the descriptors.
    unsigned kind = le16(data + 34) & 7;
    const uint8_t* ad = data + first;
    if (kind == 3) {
        entry.embedded.assign(ad, ad + adLength);
        return entry;
    }
    size_t step = kind == 0 ? 8 : kind == 1 ? 16 : 0;
    if (step == 0)
        return std::nullopt;
    for (size_t at = 0; at + step <= adLength; at += step) {
        // The top two bits are the extent's type and the lower 30 its length in bytes; a length of
        // zero ends the list.
        uint32_t raw = le32(ad + at);
        long long bytes = raw & 0x3fffffff;
        if (bytes == 0)
            break;
        // An extent of further descriptors is beyond what genisoimage writes.
        if ((raw >> 30) == 3)
            return std::nullopt;
        entry.extents.push_back({ m_partitionStart + le32(ad + at + 4), bytes });
    }
    return entry;
}

std::optional<std::vector<uint8_t>> UdfTree::readData(const Entry& entry) const
{
    // An entry without extents gives its embedded bytes, possibly none, so an empty directory is
    // not mistaken for a read failure.
    if (!entry.embedded.empty() || entry.extents.empty())
        return entry.embedded;
    if (entry.size > maxDirectoryBytes)
        return std::nullopt;
    std::vector<uint8_t> data;
    for (const UdfExtent& extent : entry.extents) {
        size_t at = data.size();
        data.resize(at + static_cast<size_t>(extent.bytes));
        if (m_medium->read(extent.block, data.data() + at, static_cast<size_t>(extent.bytes)) != extent.bytes)
            return std::nullopt;
    }
    // Extents may cover more than the entry's size, and the surplus must not be parsed as
    // directory records.
    if (static_cast<long long>(data.size()) > entry.size)
        data.resize(static_cast<size_t>(entry.size));
    return data;
}

std::optional<long long> UdfTree::child(const Entry& directory, const std::string& name) const
{
    std::optional<std::vector<uint8_t>> data = readData(directory);
    if (!data)
        return std::nullopt;
    const std::vector<uint8_t>& d = *data;
    // The fixed part of a record is 38 bytes; fewer left over means the directory is finished.
    for (size_t at = 0; at + 38 <= d.size();) {
        if (tagOf(d.data() + at) != fileIdentifierTag)
            return std::nullopt;
        // Bit 0x04 marks a deleted entry and 0x08 the parent's.
        unsigned characteristics = d[at + 18];
        size_t nameLength = d[at + 19];
        size_t useLength = le16(d.data() + at + 36);
        // Records are padded to a multiple of four: a 6-byte name without implementation use takes
        // 44 bytes instead of 38 + 6 + 0 = 44 rounded, and a 7-byte name takes 48.
        size_t length = (38 + useLength + nameLength + 3) / 4 * 4;
        // Checked without the padding, which the last record may lack.
        if (at + 38 + useLength + nameLength > d.size())
            return std::nullopt;
        // Neither a deleted entry nor the parent's.
        if (!(characteristics & 0x0c) && decodeName(d.data() + at + 38 + useLength, nameLength) == name)
            return le32(d.data() + at + 24);
        at += length;
    }
    return std::nullopt;
}

std::optional<UdfFile> UdfTree::find(const std::string& path) const
{
    std::optional<Entry> entry = readEntry(m_rootBlock);
    size_t at = 0;
    // Repeated, leading and trailing slashes are skipped, so "" and "/" end at the root, which is
    // a directory and gives nothing.
    while (entry && at < path.size()) {
        if (path[at] == '/') {
            at++;
            continue;
        }
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        if (!entry->directory)
            return std::nullopt;
        std::optional<long long> block = child(*entry, path.substr(at, end - at));
        if (!block)
            return std::nullopt;
        entry = readEntry(*block);
        at = end;
    }
    // Data embedded in the entry has no extents to return, so such a file is not found; an empty
    // file is, with size 0.
    if (!entry || entry->directory || !entry->embedded.empty())
        return std::nullopt;
    UdfFile file;
    file.size = entry->size;
    long long left = entry->size;
    for (const UdfExtent& extent : entry->extents) {
        if (left <= 0)
            break;
        // Cuts the last extent to the file's size: 3000 bytes over two extents of 2048 give 2048
        // and 952.
        long long bytes = std::min(left, extent.bytes);
        file.extents.push_back({ extent.block, bytes });
        left -= bytes;
    }
    // Extents that cover less than the stated size make the result unusable.
    if (left > 0)
        return std::nullopt;
    return file;
}

} // namespace verify
