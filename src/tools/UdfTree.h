#pragma once
// The UDF file system genisoimage writes beside ISO 9660 (-udf): enough of it to find a file by its
// path and the extents of its data. ISO 9660 cannot carry a size of 4 GiB or more; with
// -allow-limited-size its directory holds the size cut to 32 bits, and UDF the whole one.

#include "tools/Medium.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace verify {

struct UdfExtent {
    long long block = 0; // on the medium
    long long bytes = 0;
};

struct UdfFile {
    long long size = 0;
    std::vector<UdfExtent> extents;
};

class UdfTree {
public:
    // The UDF volume of the session starting at start; nothing when it has none or a structure
    // cannot be read. medium is borrowed for the life of the tree.
    static std::optional<UdfTree> open(Medium& medium, long long start);

    // A regular file by its path from the root ("/dir/name"); nothing when there is none.
    std::optional<UdfFile> find(const std::string& path) const;

private:
    UdfTree(Medium& medium, long long partitionStart, long long rootBlock)
        : m_medium(&medium)
        , m_partitionStart(partitionStart)
        , m_rootBlock(rootBlock)
    {
    }

    struct Entry {
        bool directory = false;
        long long size = 0;
        std::vector<UdfExtent> extents;
        std::vector<uint8_t> embedded; // data held in the entry itself
    };
    std::optional<Entry> readEntry(long long block) const;
    std::optional<std::vector<uint8_t>> readData(const Entry& entry) const;
    std::optional<long long> child(const Entry& directory, const std::string& name) const;

    Medium* m_medium;
    long long m_partitionStart;
    long long m_rootBlock; // partition-relative
};

} // namespace verify
