// Stands in for every external program the tool probes run: prints the file named by
// ZED_FUZZ_TOOL_OUTPUT, whatever its arguments, and exits with ZED_FUZZ_TOOL_STATUS (0 when it
// is not set). Built without instrumentation, so that starting it stays cheap.

#include <cstdio>
#include <cstdlib>

int main()
{
    const char* path = std::getenv("ZED_FUZZ_TOOL_OUTPUT");
    if (FILE* file = path ? std::fopen(path, "rb") : nullptr) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            std::fwrite(buffer, 1, n, stdout);
        std::fclose(file);
    }
    const char* status = std::getenv("ZED_FUZZ_TOOL_STATUS");
    return status ? std::atoi(status) : 0;
}
