// Verify throughput: DAZovudaz comparing an image with a copy of itself, and a tree with its
// image, against a plain program reading the image and the copy in 1 MB blocks and comparing
// them, all measured in the same run on warm files.
//
//   verify_bench [tree MB (default 1024)]
//
// Exits 2 when a goal is missed, 1 when a measurement could not be made.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Runs a program with its output thrown away; its exit status.
int runQuietly(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The reference: both files read in 1 MB blocks and compared; 0 when they are equal, 1 when not,
// 2 when one cannot be read.
int compareBlocks(const std::string& first, const std::string& second)
{
    constexpr size_t blockSize = 1 << 20;
    int a = ::open(first.c_str(), O_RDONLY | O_CLOEXEC);
    int b = ::open(second.c_str(), O_RDONLY | O_CLOEXEC);
    // On page boundaries, as a careful program allocates them: where the heap puts a block this
    // size, the kernel's copies into it run several times slower on some processors.
    std::unique_ptr<char, decltype(&std::free)> leftBlock(static_cast<char*>(std::aligned_alloc(4096, blockSize)), std::free),
        rightBlock(static_cast<char*>(std::aligned_alloc(4096, blockSize)), std::free);
    char* left = leftBlock.get();
    char* right = rightBlock.get();
    int result = a < 0 || b < 0 || !left || !right ? 2 : 0;
    while (result == 0) {
        ssize_t n = ::read(a, left, blockSize);
        ssize_t m = n < 0 ? -1 : ::read(b, right, static_cast<size_t>(n ? n : 1));
        if (n < 0 || m < 0)
            result = 2;
        else if (n != m || std::memcmp(left, right, static_cast<size_t>(n)) != 0)
            result = 1;
        else if (n == 0)
            break;
    }
    if (a >= 0)
        ::close(a);
    if (b >= 0)
        ::close(b);
    return result;
}

// One run of a program, or of the reference when args is empty, in seconds; exits when it fails.
double timed(const char* name, const std::vector<std::string>& args, const std::string& first = "", const std::string& second = "")
{
    auto start = Clock::now();
    int rc = args.empty() ? compareBlocks(first, second) : runQuietly(args);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (rc != 0) {
        fprintf(stderr, "%s failed with %d\n", name, rc);
        exit(1);
    }
    return seconds;
}

void writeRandomFile(const std::string& path, long long bytes, uint64_t& state)
{
    std::vector<uint64_t> buffer(1 << 17);
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) {
        perror(path.c_str());
        exit(1);
    }
    while (bytes > 0) {
        for (uint64_t& word : buffer) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        size_t n = static_cast<size_t>(std::min<long long>(bytes, static_cast<long long>(buffer.size() * 8)));
        fwrite(buffer.data(), 1, n, f);
        bytes -= static_cast<long long>(n);
    }
    fclose(f);
}

// A tree of about mb megabytes: four fifths in 8 MB files, the rest in 64 kB files, spread over
// directories of a hundred entries.
long long makeTree(const std::string& root, long long mb, int& files)
{
    uint64_t state = 0x9e3779b97f4a7c15ULL;
    long long total = 0;
    long long large = mb * 4 / 5 / 8;
    long long small = (mb - large * 8) * 16;
    files = 0;
    for (long long i = 0; i < large + small; i++) {
        std::string dir = root + "/d" + std::to_string(i / 100);
        fs::create_directories(dir);
        long long size = i < large ? 8LL << 20 : 64LL << 10;
        writeRandomFile(dir + "/file" + std::to_string(i) + (i < large ? ".bin" : ".dat"), size, state);
        total += size;
        files++;
    }
    return total;
}

} // namespace

int main(int argc, char** argv)
{
    long long mb = argc > 1 ? atoll(argv[1]) : 1024;
    if (mb <= 0) {
        fprintf(stderr, "usage: %s [tree MB]\n", argv[0]);
        return 2;
    }
    std::string tool = std::string(BENCH_BIN_DIR) + "/DAZovudaz";
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/verify-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        perror("mkdtemp");
        return 1;
    }
    std::string dir = pattern, tree = dir + "/tree", image = dir + "/tree.iso", copy = dir + "/copy.iso";

    int files = 0;
    long long treeBytes = makeTree(tree, mb, files);
    if (runQuietly({ "genisoimage", "-quiet", "-disable-deep-relocation", "-joliet-long", "-full-iso9660-filenames",
            "-rational-rock", "-input-charset", "iso8859-1", "-o", image, tree })
        != 0) {
        fprintf(stderr, "genisoimage failed\n");
        return 1;
    }
    fs::copy_file(image, copy);
    double imageMB = static_cast<double>(fs::file_size(image)) / (1 << 20);
    double treeMB = static_cast<double>(treeBytes) / (1 << 20);
    printf("verify: a %.0f MB tree of %d files, its %.0f MB image and a copy (best of 3, warm files)\n", treeMB, files,
        imageMB);

    // Warm every file once, so that each measurement reads from memory alike; then the three in
    // turn, the best of three rounds each, as the machine's load changes under them.
    timed("the block comparison", {}, image, copy);
    timed(tool.c_str(), { tool, tree, image });
    double plain = 1e30, images = 1e30, trees = 1e30;
    for (int round = 0; round < 3; ++round) {
        plain = std::min(plain, timed("the block comparison", {}, image, copy));
        images = std::min(images, timed(tool.c_str(), { tool, image, copy }));
        trees = std::min(trees, timed(tool.c_str(), { tool, tree, image }));
    }
    double plainRate = imageMB / plain;
    double imageRatio = imageMB / images / plainRate, treeRatio = treeMB / trees / plainRate;
    bool imageMet = imageRatio >= 0.9, treeMet = treeRatio >= 0.7;
    printf("  1 MB blocks image copy     %7.2f s %8.0f MB/s  (reference: read and compare)\n", plain, plainRate);
    printf("  DAZovudaz image copy       %7.2f s %8.0f MB/s  ratio %.2f of the reference (goal >= 0.90: %s)\n", images,
        imageMB / images, imageRatio, imageMet ? "met" : "MISSED");
    printf("  DAZovudaz tree image       %7.2f s %8.0f MB/s  ratio %.2f of the reference (goal >= 0.70: %s)\n", trees,
        treeMB / trees, treeRatio, treeMet ? "met" : "MISSED");

    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return imageMet && treeMet ? 0 : 2;
}
