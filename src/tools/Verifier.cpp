#include "tools/Verifier.h"

#include "tools/ToolOutput.h"
#include "tools/UdfTree.h"

#include "core/AlignedBuffer.h"
#include "core/SystemCall.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libisofs/libisofs.h>
}

namespace verify {

namespace {

// File contents and images are compared in pieces of this size.
constexpr size_t comparePiece = 4 << 20;
// The file system's blocks are read ahead in pieces of this size.
constexpr long long metadataPieceBlocks = 32;

void initLibrary()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    iso_init();
    // Problems come back as return values and are printed as "error:" lines; the library's own
    // messages would interleave with the lines the server reads.
    iso_set_msgs_severities(const_cast<char*>("NEVER"), const_cast<char*>("NEVER"), const_cast<char*>("verify"));
    // Names are compared byte for byte with the tree: read them without a character conversion.
    iso_set_local_charset(const_cast<char*>("ISO-8859-1"), 0);
}

// The library reads the file system one block per call; this source serves those calls from
// large reads of the medium and remembers where a read failed.
struct ReadAhead {
    Medium* medium = nullptr;
    std::vector<unsigned char> cache = std::vector<unsigned char>(metadataPieceBlocks * blockSize);
    long long first = -1;
    long long blocks = 0;
    long long failedBlock = -1;
    int failedError = 0;
};

int readAheadOpen(IsoDataSource*) { return 1; }
int readAheadClose(IsoDataSource*) { return 1; }
void readAheadFree(IsoDataSource*) { }

int readAheadBlock(IsoDataSource* source, uint32_t lba, uint8_t* buffer)
{
    ReadAhead& ahead = *static_cast<ReadAhead*>(source->data);
    long long block = lba;
    if (block < ahead.first || block >= ahead.first + ahead.blocks) {
        long long first = block / metadataPieceBlocks * metadataPieceBlocks;
        long long got = ahead.medium->read(first, ahead.cache.data(), ahead.cache.size());
        ahead.first = first;
        ahead.blocks = got > 0 ? got / blockSize : 0;
    }
    if (block >= ahead.first && block < ahead.first + ahead.blocks) {
        memcpy(buffer, ahead.cache.data() + (block - ahead.first) * blockSize, blockSize);
        return 1;
    }
    // The large read failed or ended before the block: try the block alone, so that a bad
    // sector near the one asked for does not hide a good one.
    long long got = ahead.medium->read(block, buffer, blockSize);
    if (got == blockSize)
        return 1;
    if (ahead.failedBlock < 0) {
        ahead.failedBlock = block;
        ahead.failedError = got < 0 ? static_cast<int>(-got) : 0;
    }
    return ISO_DATA_SOURCE_MISHAP;
}

// A session's file system, read through the library.
class ImportedImage {
public:
    ImportedImage(Medium& medium, long long start)
    {
        initLibrary();
        m_ahead.medium = &medium;
        import(start);
    }
    ~ImportedImage()
    {
        if (m_image)
            iso_image_unref(m_image);
        if (m_source)
            iso_data_source_unref(m_source);
    }
    ImportedImage(const ImportedImage&) = delete;
    ImportedImage& operator=(const ImportedImage&) = delete;

    bool ok() const { return m_ok; }
    const std::string& failure() const { return m_failure; }
    bool rockRidge() const { return m_rockRidge; }
    IsoImage* image() const { return m_image; }
    // The block a read failed at, -1 when none did, and its errno (0: beyond the end).
    long long failedBlock() const { return m_ahead.failedBlock; }
    int failedError() const { return m_ahead.failedError; }

private:
    void import(long long start)
    {
        m_source = static_cast<IsoDataSource*>(calloc(1, sizeof(IsoDataSource)));
        m_source->refcount = 1;
        m_source->open = readAheadOpen;
        m_source->close = readAheadClose;
        m_source->read_block = readAheadBlock;
        m_source->free_data = readAheadFree;
        m_source->data = &m_ahead;
        IsoReadOpts* options = nullptr;
        int rc = iso_image_new("verify", &m_image);
        if (rc >= 0)
            rc = iso_read_opts_new(&options, 0);
        if (rc >= 0) {
            iso_read_opts_set_start_block(options, static_cast<uint32_t>(start));
            iso_read_opts_set_input_charset(options, "ISO-8859-1");
            // Checksums and extended attributes are not compared; do not spend reads on them.
            iso_read_opts_set_no_md5(options, 1);
            iso_read_opts_set_no_aaip(options, 1);
            IsoReadImageFeatures* features = nullptr;
            rc = iso_image_import(m_image, m_source, options, &features);
            if (features) {
                m_rockRidge = iso_read_image_features_has_rockridge(features) == 1;
                iso_read_image_features_destroy(features);
            }
            iso_read_opts_free(options);
        }
        m_ok = rc >= 0;
        if (!m_ok) {
            const char* text = iso_error_to_msg(rc);
            m_failure = text ? text : "unknown error";
        }
    }

    ReadAhead m_ahead;
    IsoDataSource* m_source = nullptr;
    IsoImage* m_image = nullptr;
    bool m_ok = false;
    bool m_rockRidge = false;
    std::string m_failure;
};

std::string readError(long long block, int error)
{
    char text[160];
    if (error)
        snprintf(text, sizeof text, "read error at block %lld: %s", block, strerror(error));
    else
        snprintf(text, sizeof text, "block %lld is past the end of the disc", block);
    return text;
}

// The first block of a failed large read that cannot be read, found by halving the read; the
// start when every part reads (the failure did not repeat) or the read ended before.
long long firstBadBlock(Medium& medium, long long block, long long blocks, char* buffer)
{
    while (blocks > 1) {
        long long half = blocks / 2;
        if (medium.read(block, buffer, static_cast<size_t>(half * blockSize)) != half * blockSize) {
            blocks = half;
        } else {
            block += half;
            blocks -= half;
        }
    }
    return block;
}

// Prints the one line for a session whose file system could not be read; false then.
bool imported(const ImportedImage& image, long long start, int& errors)
{
    if (image.failedBlock() >= 0) {
        vdrive::out("error: %s\n", readError(image.failedBlock(), image.failedError()).c_str());
        errors++;
        return false;
    }
    if (!image.ok()) {
        vdrive::out("error: no ISO 9660 file system in the session at block %lld (%s)\n", start,
            image.failure().c_str());
        errors++;
        return false;
    }
    return true;
}

long long readSource(int fd, char* buffer, long long want)
{
    long long done = 0;
    while (done < want) {
        ssize_t n = readSome(fd, buffer + done, static_cast<size_t>(want - done));
        if (n < 0)
            return -errno;
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

// The entries of a directory of the tree, not followed when they are links; false when the
// directory cannot be read.
bool sourceEntries(const std::string& dir, std::map<std::string, struct stat>& entries)
{
    DIR* handle = opendir(dir.c_str());
    if (!handle)
        return false;
    while (dirent* entry = readdir(handle)) {
        std::string name = entry->d_name;
        struct stat st;
        if (name != "." && name != ".." && lstat((dir + "/" + name).c_str(), &st) == 0)
            entries.emplace(name, st);
    }
    closedir(handle);
    return true;
}

std::map<std::string, IsoNode*> discEntries(IsoDir* dir)
{
    std::map<std::string, IsoNode*> entries;
    IsoDirIter* iterator = nullptr;
    if (iso_dir_get_children(dir, &iterator) != 1)
        return entries;
    IsoNode* node = nullptr;
    while (iso_dir_iter_next(iterator, &node) == 1)
        entries.emplace(iso_node_get_name(node), node);
    iso_dir_iter_free(iterator);
    return entries;
}

bool modeMatches(unsigned disc, unsigned source, bool directory)
{
    disc &= 07777;
    source &= 07777;
    unsigned rational = rationalMode(source, directory);
    return disc == source || disc == rational || disc == (rational | (source & 07000));
}

// The first block of a file's data, -1 for a file without data or another node.
long long firstDataBlock(IsoNode* node)
{
    if (iso_node_get_type(node) != LIBISO_FILE)
        return -1;
    int count = 0;
    iso_file_section* sections = nullptr;
    long long block = -1;
    if (iso_file_get_old_image_sections(reinterpret_cast<IsoFile*>(node), &count, &sections, 0) == 1) {
        if (count > 0 && sections[0].size > 0)
            block = sections[0].block;
        free(sections);
    }
    return block;
}

// Whether a node, or a file below it, holds data from block from on: written by the session
// being verified, not by an earlier one.
bool holdsDataFrom(IsoNode* node, long long from)
{
    if (iso_node_get_type(node) != LIBISO_DIR)
        return firstDataBlock(node) >= from;
    for (const auto& [name, child] : discEntries(reinterpret_cast<IsoDir*>(node)))
        if (holdsDataFrom(child, from))
            return true;
    return false;
}

} // namespace

struct FileCheck {
    std::string path;       // as printed: "/dir/name"
    std::string sourcePath; // in the tree
    long long size = 0;
    std::vector<iso_file_section> sections;
};

namespace {

// The tree and the disc's file system side by side: every difference that shows without reading
// file contents, and the files whose contents are to be compared.
class TreeWalk {
public:
    // sessionStart: where the session that wrote the tree starts; entries of earlier sessions
    // only on the disc are no difference.
    // udf: the session's UDF tree, null when it has none.
    TreeWalk(bool rockRidge, long long sessionStart, const UdfTree* udf)
        : m_rockRidge(rockRidge)
        , m_sessionStart(sessionStart)
        , m_udf(udf)
    {
    }

    void walk(const std::string& dir, IsoDir* discDir, const std::string& shown);

    std::vector<FileCheck> files;
    std::vector<std::string> problems; // one line each
    long long total = 0;               // bytes of the tree's files

private:
    void matchEntry(const std::string& path, const std::string& sourcePath, struct stat st, IsoNode* node);

    bool m_rockRidge;
    long long m_sessionStart;
    const UdfTree* m_udf;
};

void TreeWalk::walk(const std::string& dir, IsoDir* discDir, const std::string& shown)
{
    std::map<std::string, struct stat> source;
    if (!sourceEntries(dir, source)) {
        problems.push_back((shown.empty() ? "/" : shown) + " cannot be read in the source");
        return;
    }
    std::map<std::string, IsoNode*> disc = discEntries(discDir);
    for (const auto& [name, st] : source) {
        // Sockets are never written to a disc.
        if (S_ISSOCK(st.st_mode))
            continue;
        auto found = disc.find(name);
        if (found == disc.end()) {
            problems.push_back(shown + "/" + name + " missing on disc");
            continue;
        }
        matchEntry(shown + "/" + name, dir + "/" + name, st, found->second);
        disc.erase(found);
    }
    for (const auto& [name, node] : disc) {
        enum IsoNodeType type = iso_node_get_type(node);
        // What genisoimage adds by itself: the boot catalogue, the relocation directory.
        if (type == LIBISO_BOOT || (shown.empty() && type == LIBISO_DIR && name == "rr_moved"))
            continue;
        // A later session carries the files of the earlier ones too: only what this session
        // wrote, data from its start on, is extra.
        if (m_sessionStart == 0 || holdsDataFrom(node, m_sessionStart))
            problems.push_back(shown + "/" + name + " not in the source");
    }
}

void TreeWalk::matchEntry(const std::string& path, const std::string& sourcePath, struct stat st, IsoNode* node)
{
    enum IsoNodeType type = iso_node_get_type(node);
    if (type == LIBISO_SYMLINK) {
        char target[4096];
        ssize_t n = S_ISLNK(st.st_mode) ? readlink(sourcePath.c_str(), target, sizeof target) : -1;
        if (n < 0 || std::string(target, static_cast<size_t>(n)) != iso_symlink_get_dest(reinterpret_cast<IsoSymlink*>(node)))
            problems.push_back(path + " differs");
        return;
    }
    // Links in the tree are followed where the disc holds what they point to.
    if (S_ISLNK(st.st_mode) && stat(sourcePath.c_str(), &st) != 0) {
        problems.push_back(path + " cannot be read in the source");
        return;
    }
    bool sameType = (type == LIBISO_DIR && S_ISDIR(st.st_mode)) || (type == LIBISO_FILE && S_ISREG(st.st_mode))
        || (type == LIBISO_SPECIAL && (iso_node_get_mode(node) & S_IFMT) == (st.st_mode & S_IFMT));
    if (!sameType) {
        problems.push_back(path + " is of another type on disc");
        return;
    }
    if (m_rockRidge && !modeMatches(iso_node_get_mode(node), st.st_mode, S_ISDIR(st.st_mode))) {
        char text[64];
        snprintf(text, sizeof text, " mode differs (%04o on disc, %04o in the source)", iso_node_get_mode(node) & 07777,
            st.st_mode & 07777);
        problems.push_back(path + static_cast<const char*>(text));
        // The entries of a directory are compared all the same.
        if (type != LIBISO_DIR)
            return;
    }
    if (type == LIBISO_DIR) {
        walk(sourcePath, reinterpret_cast<IsoDir*>(node), path);
        return;
    }
    if (type != LIBISO_FILE)
        return;
    IsoFile* file = reinterpret_cast<IsoFile*>(node);
    total += st.st_size;
    if (iso_file_get_size(file) != st.st_size) {
        // ISO 9660 cannot hold a size of 4 GiB or more in one extent: beside UDF it holds the
        // size cut to 32 bits, and UDF the whole one.
        std::optional<UdfFile> whole;
        if (m_udf && st.st_size > 0xffffffffLL && iso_file_get_size(file) == (st.st_size & 0xffffffffLL))
            whole = m_udf->find(path);
        if (!whole || whole->size != st.st_size) {
            problems.push_back(path + " differs");
            return;
        }
        FileCheck check { path, sourcePath, static_cast<long long>(st.st_size), {} };
        for (const UdfExtent& extent : whole->extents) {
            iso_file_section section {};
            section.block = static_cast<uint32_t>(extent.block);
            section.size = static_cast<uint32_t>(extent.bytes);
            check.sections.push_back(section);
        }
        files.push_back(std::move(check));
        return;
    }
    FileCheck check { path, sourcePath, static_cast<long long>(st.st_size), {} };
    int count = 0;
    iso_file_section* sections = nullptr;
    if (iso_file_get_old_image_sections(file, &count, &sections, 0) == 1) {
        check.sections.assign(sections, sections + count);
        free(sections);
    }
    files.push_back(std::move(check));
}

} // namespace

unsigned rationalMode(unsigned mode, bool directory)
{
    unsigned result = (mode & 0777) | 0444;
    if (directory || (mode & 0111))
        result |= 0111;
    return result & ~0222u;
}

Verifier::Verifier(Medium& disc, long long sessionStart)
    : m_disc(disc)
    , m_sessionStart(sessionStart)
{
}

void Verifier::error(const char* format, ...)
{
    char text[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    vdrive::out("error: %s\n", text);
    m_errors++;
}

void Verifier::startProgress(long long totalBytes)
{
    long long totalMB = totalBytes >> 20;
    vdrive::out("%lld MB total\n", totalMB);
    // About a hundred progress lines however large the source.
    m_reportStep = std::max(1LL, totalMB / 100);
    m_nextReport = m_reportStep;
    m_done = 0;
}

void Verifier::progress(long long bytes)
{
    m_done += bytes;
    long long mb = m_done >> 20;
    if (mb >= m_nextReport) {
        vdrive::out("%lld MB, %lld MB compared\n", mb, mb);
        m_nextReport = mb + m_reportStep;
    }
}

void Verifier::compareTree(const std::string& root)
{
    long long start = movedSessionStart(m_disc, m_sessionStart);
    ImportedImage image(m_disc, start);
    struct stat rootStat;
    if (stat(root.c_str(), &rootStat) != 0 || !S_ISDIR(rootStat.st_mode)) {
        startProgress(0);
        error("cannot read the directory %s", root.c_str());
        return;
    }
    std::optional<UdfTree> udf = UdfTree::open(m_disc, start);
    TreeWalk tree(image.rockRidge(), start, udf ? &*udf : nullptr);
    if (image.ok() && image.failedBlock() < 0)
        tree.walk(root, iso_image_get_root(image.image()), "");
    // The size line comes first, also when the disc cannot be read.
    startProgress(tree.total);
    if (!imported(image, start, m_errors))
        return;
    for (const std::string& problem : tree.problems)
        error("%s", problem.c_str());
    std::vector<FileCheck>& files = tree.files;

    // In the order of the disc, so that a drive reads without seeking back.
    std::sort(files.begin(), files.end(), [](const FileCheck& a, const FileCheck& b) {
        uint32_t blockA = a.sections.empty() ? 0 : a.sections.front().block;
        uint32_t blockB = b.sections.empty() ? 0 : b.sections.front().block;
        return blockA < blockB;
    });
    AlignedBuffer sourceBuffer(comparePiece), discBuffer(comparePiece);
    for (const FileCheck& file : files)
        compareFile(file, sourceBuffer.data(), discBuffer.data());
    // Sizes that differ were counted in the total but not read.
    progress(tree.total - m_done);
}

void Verifier::compareFile(const FileCheck& file, char* sourceBuffer, char* discBuffer)
{
    if (file.size == 0)
        return;
    auto checksum = m_checksums.find(file.path);
    if (checksum != m_checksums.end()) {
        compareChecksum(file, checksum->second, discBuffer);
        return;
    }
    long long compared = 0;
    int fd = ::open(file.sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error("%s cannot be read in the source (%s)", file.path.c_str(), strerror(errno));
        progress(file.size);
        return;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    bool same = true;
    for (const iso_file_section& section : file.sections) {
        long long block = section.block;
        long long left = section.size;
        while (same && left > 0) {
            long long want = std::min<long long>(left, comparePiece);
            long long got = m_disc.read(block, discBuffer, static_cast<size_t>(want));
            if (got < want) {
                long long bad = got < 0 ? firstBadBlock(m_disc, block, (want + blockSize - 1) / blockSize, discBuffer)
                                        : block + got / blockSize;
                error("%s: %s", file.path.c_str(), readError(bad, got < 0 ? static_cast<int>(-got) : 0).c_str());
                same = false;
                break;
            }
            long long read = readSource(fd, sourceBuffer, want);
            if (read != want) {
                if (read < 0)
                    error("%s cannot be read in the source (%s)", file.path.c_str(), strerror(static_cast<int>(-read)));
                else
                    error("%s differs", file.path.c_str());
                same = false;
                break;
            }
            if (memcmp(sourceBuffer, discBuffer, static_cast<size_t>(want)) != 0) {
                error("%s differs", file.path.c_str());
                same = false;
                break;
            }
            block += want / blockSize;
            left -= want;
            compared += want;
            progress(want);
        }
    }
    ::close(fd);
    if (same && compared != file.size)
        error("%s differs", file.path.c_str());
    progress(file.size - compared);
}

void Verifier::compareChecksum(const FileCheck& file, const std::string& sha256, char* discBuffer)
{
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
    long long compared = 0;
    for (const iso_file_section& section : file.sections) {
        long long block = section.block;
        long long left = section.size;
        while (left > 0) {
            long long want = std::min<long long>(left, comparePiece);
            long long got = m_disc.read(block, discBuffer, static_cast<size_t>(want));
            if (got < want) {
                long long bad = got < 0 ? firstBadBlock(m_disc, block, (want + blockSize - 1) / blockSize, discBuffer)
                                        : block + got / blockSize;
                error("%s: %s", file.path.c_str(), readError(bad, got < 0 ? static_cast<int>(-got) : 0).c_str());
                progress(file.size - compared);
                return;
            }
            EVP_DigestUpdate(digest.get(), discBuffer, static_cast<size_t>(want));
            block += want / blockSize;
            left -= want;
            compared += want;
            progress(want);
        }
    }
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(digest.get(), value, &length);
    char hex[2 * EVP_MAX_MD_SIZE + 1] = "";
    for (unsigned int i = 0; i < length; ++i)
        snprintf(hex + 2 * i, 3, "%02x", value[i]);
    if (compared != file.size || sha256 != hex)
        error("%s differs", file.path.c_str());
    progress(file.size - compared);
}

bool readChecksumFile(const std::string& path, std::map<std::string, std::string>& checksums)
{
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file)
        return false;
    std::string text;
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, n);
    std::fclose(file);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty())
            continue;
        bool marked = line[0] == '\\';
        if (marked)
            line.erase(0, 1);
        if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*'))
            return false;
        std::string name;
        for (size_t i = 66; i < line.size(); ++i) {
            if (marked && line[i] == '\\' && i + 1 < line.size()) {
                char next = line[++i];
                name += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
            } else {
                name += line[i];
            }
        }
        checksums["/" + name] = line.substr(0, 64);
    }
    return true;
}

void Verifier::compareImage(Medium& source, long long sourceStart, long long bytes)
{
    startProgress(bytes);
    AlignedBuffer a(comparePiece), b(comparePiece);
    // Differing blocks next to each other are one difference.
    long long runFirst = -1, runLast = -1;
    auto endRun = [&] {
        if (runFirst < 0)
            return;
        if (runFirst == runLast)
            error("block %lld differs", runFirst);
        else
            error("blocks %lld to %lld differ", runFirst, runLast);
        runFirst = runLast = -1;
    };
    for (long long done = 0; done < bytes;) {
        long long want = std::min<long long>(static_cast<long long>(comparePiece), bytes - done);
        long long offset = done / blockSize;
        long long got = source.read(sourceStart + offset, a.data(), static_cast<size_t>(want));
        if (got < 0) {
            endRun();
            error("cannot read the source at block %lld: %s", sourceStart + offset, strerror(static_cast<int>(-got)));
            return;
        }
        if (got < want) {
            endRun();
            error("the source ends at block %lld", sourceStart + offset + got / blockSize);
            return;
        }
        long long mine = m_disc.read(m_sessionStart + offset, b.data(), static_cast<size_t>(want));
        if (mine < want) {
            endRun();
            long long bad = mine < 0
                ? firstBadBlock(m_disc, m_sessionStart + offset, (want + blockSize - 1) / blockSize, b.data())
                : m_sessionStart + offset + mine / blockSize;
            error("%s", readError(bad, mine < 0 ? static_cast<int>(-mine) : 0).c_str());
            if (mine >= 0)
                return; // the disc ends here
        } else if (memcmp(a.data(), b.data(), static_cast<size_t>(want)) != 0) {
            for (long long at = 0; at < want; at += blockSize) {
                size_t length = static_cast<size_t>(std::min<long long>(blockSize, want - at));
                long long block = m_sessionStart + offset + at / blockSize;
                if (memcmp(a.data() + at, b.data() + at, length) == 0) {
                    endRun();
                } else if (runFirst >= 0 && runLast == block - 1) {
                    runLast = block;
                } else {
                    endRun();
                    runFirst = runLast = block;
                }
            }
        } else {
            endRun();
        }
        done += want;
        progress(want);
    }
    endRun();
}

int Verifier::finish()
{
    if (m_errors > 0) {
        vdrive::out("%d differences found\n", m_errors);
        return 1;
    }
    vdrive::out("verify OK\n");
    return 0;
}

int printISOHeader(Medium& disc, long long start)
{
    ImportedImage image(disc, movedSessionStart(disc, start));
    int errors = 0;
    if (!imported(image, start, errors))
        return 1;
    const char* volume = iso_image_get_volume_id(image.image());
    const char* preparer = iso_image_get_data_preparer_id(image.image());
    vdrive::out("volume ID = %s\n", volume ? volume : "");
    vdrive::out("preparer ID = %s\n", preparer ? preparer : "");
    return 0;
}

} // namespace verify
