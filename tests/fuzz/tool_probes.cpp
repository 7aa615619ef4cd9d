// The interpreters of tool output that run inside the reload: the version and option probes of
// cdrecord, growisofs, mkisofs, mpg123, ogg123 and sox, and the writer detection's reading of
// "cdrecord -scanbus", "-inq" and "-prcap". Every program they start is a stand-in that prints
// the input (a first byte "!" makes it exit with 1 as well), in simulation mode so that no
// device is prepared and no privileged helper runs.

#include "FuzzSupport.h"

#include "config/Config.h"
#include "config/ToolCheck.h"
#include "config/WriterDetection.h"
#include "core/Exception.h"

#include <crypt.h>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string outputFile;
std::string systemRoot;

template <typename F> void attempt(F&& f)
{
    try {
        f();
    } catch (const Exception& e) {
        FUZZ_CHECK(!e.getMessage().isEmpty());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietLog();
    const std::string& dir = fuzz::scratchDir();
    setenv("CONFIGDIR", dir.c_str(), 1);
    for (const char* variable : { "LOGDIR", "PROJECTSDIR", "SPOOLDIR", "HTTPDIR", "EXPORTDIR", "BINDIR", "TOOLSDIR" })
        setenv(variable, (dir + "/" + variable).c_str(), 1);
    outputFile = dir + "/tool-output";
    systemRoot = dir + "/root";
    std::filesystem::create_directories(systemRoot + "/proc");
    fuzz::writeFile(systemRoot + "/proc/mounts", "/dev/sda1 / ext4 rw 0 0\n");
    setenv("ZED_FUZZ_TOOL_OUTPUT", outputFile.c_str(), 1);

    std::string config = "simulation=on\nDVDSupport=on\nlogLevel=0\nsupportForm=off\n";
    for (const char* item : { "cdrecordPath", "cdrecordInternalPath", "cdrecordSimulationPath", "growisofsPath",
             "growisofsSimulationPath", "mkisofsInternalPath", "mpg123Path", "ogg123Path", "soxPath" })
        config += std::string(item) + "=" + ZED_TOOL_STANDIN + "\n";
    fuzz::writeFile(dir + "/config", config);
    fuzz::writeFile(dir + "/config-root", "user=" + userName(static_cast<int>(geteuid())).str() + "\ngroup="
            + groupName(static_cast<int>(getegid())).str() + "\n");
    struct crypt_data data;
    std::memset(&data, 0, sizeof data);
    const char* hash = crypt_r("fuzz-editor", "$6$rounds=1000$fuzzfuzz", &data);
    FUZZ_CHECK(hash && hash[0] == '$');
    fuzz::writeFile(dir + "/password", std::string(hash) + "\n");
    fuzz::writeFile(dir + "/greeting", "welcome\n");
    fuzz::writeFile(dir + "/insertCD.html", "insert\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Every writer a scan lists starts two more programs: keep the inputs to a few lines.
    if (size > 2048)
        return -1;
    std::string_view output = fuzz::text(data, size);
    bool failing = !output.empty() && output.front() == '!';
    if (failing)
        output.remove_prefix(1);
    setenv("ZED_FUZZ_TOOL_STATUS", failing ? "1" : "0", 1);
    fuzz::writeFile(outputFile, output);

    Config config { String() };
    FUZZ_CHECK(config.getActiveBoolean("simulation"));
    ToolCheck tools(config);
    attempt([&] { tools.probeCdrecordVersion(); });
    attempt([&] { tools.probeCdrecordOptions(); });
    attempt([&] { tools.probeGrowisofsVersion(); });
    attempt([&] { tools.testMkisofs(); });
    for (const char* tool : { "mpg123", "ogg123", "sox" })
        attempt([&] { tools.probeAudioTool(tool); });
    for (int text = 1; text < Config::toolTextCount; ++text)
        FUZZ_CHECK(config.getToolText(text).indexOf('\n') < 0);

    WriterDetection detection(config, String(systemRoot));
    attempt([&] { detection.addWriter("0,0,0", String(systemRoot + "/dev/sr0")); });
    attempt([&] { detection.cdrecordScanbus(); });
    FUZZ_CHECK(config.getWriterCount() >= 0 && config.getWriterCount() <= Config::maxWriters);
    for (int i = 0; i < config.getWriterCount(); ++i) {
        const String& key = config.writer(i).key;
        FUZZ_CHECK(key.startsWith("device."));
        for (char c : key.view())
            FUZZ_CHECK(c > 32 && static_cast<unsigned char>(c) < 128 && c != '=');
    }
    fuzz::quietLog();
    return 0;
}
