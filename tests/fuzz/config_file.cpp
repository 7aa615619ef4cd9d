// The configuration file reader: each input is a whole main configuration file, read by a fresh
// configuration object as at start-up (every line lexed, every item set from its text, the
// legacy keys, the per-writer items, the errors of single lines), then read again into the
// same object as a reload does. The lexer is also checked line by line, and the MIME type table
// is read from the same text.

#include "FuzzSupport.h"

#include "config/Config.h"
#include "config/ConfigItem.h"
#include "core/Exception.h"

#include <crypt.h>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string configFile;

void checkLexer(std::string_view input)
{
    while (!input.empty()) {
        size_t end = input.find('\n');
        std::string_view line = input.substr(0, end == std::string_view::npos ? input.size() : end + 1);
        input.remove_prefix(line.size());
        String name;
        String value;
        if (!Config::lexLine(line, name, value)) {
            FUZZ_CHECK(name.isEmpty() && value.isEmpty() || (!line.empty() && line[0] == '#'));
            continue;
        }
        for (char c : name.view())
            FUZZ_CHECK(c != ' ' && c != '\t' && c != '=' && c != '\n' && c != '\0');
        FUZZ_CHECK(value.indexOf('\n') < 0);
        if (!value.isEmpty()) {
            char last = value.charAt(value.length() - 1);
            FUZZ_CHECK(last != ' ' && last != '\t');
        }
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
    configFile = dir + "/config";
    // A stored editor password that is not the default, in a quick hash, so that no start-up
    // replaces it (the hashing of a new one would dominate every run).
    struct crypt_data data;
    std::memset(&data, 0, sizeof data);
    const char* hash = crypt_r("fuzz-editor", "$6$rounds=1000$fuzzfuzz", &data);
    FUZZ_CHECK(hash && hash[0] == '$');
    fuzz::writeFile(dir + "/password", std::string(hash) + "\n");
    // The root file names this process's own user and group, as on a machine without the
    // server's account.
    fuzz::writeFile(configFile + "-root", "user=" + userName(static_cast<int>(geteuid())).str() + "\ngroup="
            + groupName(static_cast<int>(getegid())).str() + "\n");
    fuzz::writeFile(dir + "/greeting", "welcome\n");
    fuzz::writeFile(dir + "/insertCD.html", "insert\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input = fuzz::text(data, size);
    checkLexer(input);
    fuzz::writeFile(configFile, input);
    Config config { String() };
    FUZZ_CHECK(config.getErrorLevel() >= 0);
    FUZZ_CHECK(config.itemCount() > 0 && config.itemCount() <= Config::maxItems);
    for (const Config::ItemFileTexts& item : config.getFileTexts())
        FUZZ_CHECK(!item.name.isEmpty());
    (void)config.getActiveInt("logLevel");
    (void)config.getActiveBoolean("anonymousUse");
    (void)config.getActiveValue("spoolDir");

    // A reload reads the same file into the same object: duplicate lines, per-writer items that
    // already exist.
    config.setMainFileMode(true);
    try {
        config.readFile(String(configFile));
    } catch (const Exception&) {
    }
    config.activateFileValues();
    FUZZ_CHECK(config.itemCount() <= Config::maxItems);

    // The type is the first word of the line that lists the extension: never more than a word.
    config.setMimeTypes(String(input));
    for (const char* name : { "index.html", "archive.tar.gz", "README" }) {
        String type = config.getMimeType(name);
        FUZZ_CHECK(type.indexOf(' ') < 0 && type.indexOf('\t') < 0 && type.indexOf('\n') < 0);
    }
    fuzz::quietLog();
    return 0;
}
