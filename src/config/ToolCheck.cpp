/*
 * Checks the external burning, imaging and audio programs and records in Config what they can do.
 * The free functions at the end are the reload steps; apart from logSystemInfo, each builds a
 * ToolCheck on the stack and calls its methods, which keep their findings in the Config they
 * share. A presence check looks at files and permissions, while a probe runs the program and reads
 * its output line by line. Failed requirements leave as an Exception, mostly with a help page, so
 * later checks in that step do not run. Presence checks belong before the probes, which start the
 * same paths.
 */
#include "config/ToolCheck.h"

#include "config/Config.h"
#include "config/ReloadSteps.h"
#include "core/Exception.h"
#include "core/File.h"
#include "core/UniqueFd.h"
#include "log/Log.h"
#include "process/Cdrecord.h"
#include "process/Process.h"
#include "process/RootGate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <strings.h>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The tool name becomes the file name of the page: "sox" gives "/config/error/sox.html".
String errorPage(const String& tool)
{
    return "/config/error/" + tool + ".html";
}

bool isReadable(const String& path)
{
    // Opening the file tests the effective user's rights, where access() would test the real
    // user's.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Reads what is left, so that a tool whose first lines were enough never blocks on a full pipe.
void drain(Process& process)
{
    // An empty line still arrives as a value, so blank output does not end the loop; just the
    // missing value does.
    while (process.readLine(0)) {
    }
}

// The first blank- or tab-separated words of a line.
std::vector<String> words(const String& line, size_t count)
{
    // Fewer than count words come back when the line runs out, so callers must check the size.
    // With count 2, "genisoimage 1.1.11 (Linux)" gives "genisoimage" and "1.1.11".
    std::vector<String> result;
    std::string_view rest = line.view();
    while (result.size() < count) {
        size_t start = rest.find_first_not_of(" \t");
        if (start == std::string_view::npos)
            break;
        rest.remove_prefix(start);
        size_t end = rest.find_first_of(" \t");
        result.push_back(String(rest.substr(0, end)));
        // With no blank after it, the word reached the end of the line; removing the whole rest
        // makes the next round stop.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    return result;
}

// mpg123 used to print "Version 0.59r ..."; today's help says "\tversion 1.31.2; written ...".
bool matchMpg123(const char* line, char* field)
{
    while (*line == ' ' || *line == '\t')
        ++line;
    // The comparison ignores case to accept both spellings, and 8 is the length of "version " with
    // its blank. The 255 limit leaves room for the terminator, so field must hold at least 256
    // bytes, as for the other matchers.
    if (strncasecmp(line, "version ", 8) != 0 || sscanf(line + 8, "%255s", field) != 1)
        return false;
    // Punctuation that sscanf took along with the word is cut off: "1.31.2;" becomes "1.31.2". One
    // character is left at the least.
    size_t length = strlen(field);
    while (length > 1 && (field[length - 1] == ';' || field[length - 1] == ','))
        field[--length] = '\0';
    return true;
}

// Skips the first word and takes the rest up to a colon, blanks included: "ogg123 from
// vorbis-tools 1.0" gives "from vorbis-tools 1.0". The field is therefore more than a bare number,
// and code that looks for a version must search inside it.
bool matchOgg123(const char* line, char* field)
{
    char first[256];
    return sscanf(line, "%255s %255[^:]", first, field) == 2;
}

// sox used to print "sox: Version 12.17.4"; today's says "sox:      SoX v14.4.2".
bool matchSox(const char* line, char* field)
{
    char name[256];
    // A blank in a sscanf format matches any run of blanks, which covers the padding after "sox:"
    // in the newer form. The second format overwrites whatever the first one left in name.
    return sscanf(line, "%255[^:]: Version %255s", name, field) == 2 || sscanf(line, "%255[^:]: SoX v%255s", name, field) == 2;
}

// A scratch directory removed with everything in it when the probe is done.
class ProbeDirectory {
public:
    ProbeDirectory()
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/mkisofs-probe-XXXXXX";
        // mkdtemp replaces the X characters in the pattern itself. On failure m_path stays empty,
        // which callers test and the destructor uses to skip the removal.
        if (::mkdtemp(pattern.data()))
            m_path = pattern;
    }
    ~ProbeDirectory()
    {
        // The overload with an error code is needed because a destructor must not let a filesystem
        // exception out.
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    // A copy would remove the same directory a second time, possibly while the other object still
    // uses it.
    ProbeDirectory(const ProbeDirectory&) = delete;
    ProbeDirectory& operator=(const ProbeDirectory&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

}

// Goes from the internal copy to the configured path and then to the root permissions, throwing at
// the first failure. The bits in kind choose the optional parts; with kind 0 the tool merely has
// to exist.
void ToolCheck::checkTool(const String& tool, int kind)
{
    bool simulation = m_config.getActiveBoolean("simulation");
    // The setting name is built from the tool, so "cdrecord" reads "cdrecordInternalPath". This
    // comes before the setuid setting is looked at, so the copy must be readable whatever that
    // setting says.
    if (!simulation && (kind & internalCopyAndRoot)) {
        String internal = m_config.getActiveValue((tool + "InternalPath").view());
        if (!isReadable(internal))
            throw Exception("Cannot read the required tool " + internal, HelpPage { errorPage(tool) });
    }
    String path = File(m_config.getToolPath(tool.view())).getPath();
    struct stat info;
    // stat follows links, so a link whose target is gone counts as a missing tool.
    if (::stat(path.c_str(), &info) != 0)
        throw Exception("The tool " + tool + " (" + path + ") does not exist",
            HelpPage { path.indexOf("sox", 1) >= 0 ? errorPage(tool) : "/config/tools.html#" + tool });
    // Without the setuid setting, internalCopyAndRoot no longer asks for the root check below;
    // whatever runsAsRoot bits are left in kind still do.
    if (!m_config.getSetuid())
        kind &= ~internalCopyAndRoot;
    if (!simulation && (kind & (internalCopyAndRoot | runsAsRoot)))
        checkRunsAsRoot(path, m_config.getToolSetting(tool.view()));
    Log::instance().write(2, tool + " = " + path);
}

// Accepts a program owned by root, with the set-user-id bit, that the server may execute. The
// setting name serves the hint in the error message and has no part in the decision.
void ToolCheck::checkRunsAsRoot(const String& path, const String& setting)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        throw Exception("Cannot find " + path);
    // A server that is root itself passes root on to the programs it starts, so the file needs no
    // special bits.
    if (m_config.getUid() == 0)
        return;
    // The execute bit that applies to the server: the group's when the file is in its group.
    bool executable = info.st_gid == static_cast<gid_t>(m_config.getGid()) ? (info.st_mode & S_IXGRP) != 0
                                                                           : (info.st_mode & S_IXOTH) != 0;
    // All three conditions are needed. Mode 4750 with owner root passes if the file has the
    // server's group; with another group the execute bit for others decides, and 4750 lacks it.
    if (info.st_uid != 0 || !(info.st_mode & S_ISUID) || !executable)
        throw Exception("Cannot run " + path + " as root", HelpPage { rootHint(path, setting) });
}

// Builds the HTML help with the shell commands that would make checkRunsAsRoot pass. It changes
// nothing itself and picks one of three texts: a foreign file, a link in an own directory, or a
// plain file there.
String ToolCheck::rootHint(const String& path, const String& setting) const
{
    String owner = "chown root:" + m_config.getGroup() + " ";
    // chown has to come first, since changing the owner can clear the set-user-id bit that chmod
    // 4750 sets.
    auto commands = [&owner](const String& file) { return owner + file + "<br>\nchmod 4750 " + file; };
    struct stat link;
    bool isLink = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    String target = path;
    // realpath allocates the result, which must be freed here. If it fails, target keeps the path
    // as given.
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        target = String(resolved);
        ::free(resolved);
    }
    // A set-user-id bit given to the system's own program would reach every user of the machine
    // and every program that links there: the change belongs to a copy of the installation's.
    if (!isOwnDirectory(File(path).getParent())) {
        String copy = m_config.getToolsDir() + "/" + File(path).getName();
        return "Try\n<ul>\n<li>" + path + " is not a file of this installation; leave it as it is and make a private copy:"
            + " run<br>[mkdir -p " + m_config.getToolsDir() + "<br>\ncp " + target + " " + copy + "<br>\n" + commands(copy)
            + "]<br>\nthen set " + setting + " to " + copy + "</li></ul>";
    }
    // chown and chmod follow links, so they would alter the target. The rm must precede the cp,
    // which would otherwise write through the link instead of creating a separate file.
    if (isLink)
        return "Try\n<ul>\n<li>" + path + " is a link to " + target + ", which the change would reach; replace the link with a"
            + " private copy: run<br>[rm " + path + "<br>\ncp " + target + " " + path + "<br>\n" + commands(path) + "]</li></ul>";
    return "Try\n<ul>\n<li>run<br>[" + commands(path) + "]</li></ul>";
}

// Tells whether a directory belongs to the installation. The system directories are ruled out
// first, so they count as foreign even if the tools directory or binDir is set to one of them.
bool ToolCheck::isOwnDirectory(const String& directory) const
{
    for (const char* system : { "/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/local/bin", "/usr/local/sbin" })
        if (directory == system)
            return false;
    return directory == m_config.getToolsDir() || directory == File(m_config.getActiveValue("binDir")).getPath();
}

// Searches the whole program file for the text "resmgr" without running it. Finding it is the
// failure here, and so is a file that cannot be read.
void ToolCheck::checkForResMgrPatch(const String& tool)
{
    String path = m_config.getToolPath(tool.view());
    Log::instance().write(3, "Config::checkForResMgrPatch " + path);
    String content;
    if (!readWholeFile(path, content))
        throw Exception("Cannot read " + tool + " (" + path + ")", HelpPage { errorPage(tool) });
    if (content.indexOf("resmgr") >= 0)
        throw Exception(tool + " with resmgr patch", HelpPage { "/config/error/resmgrPatch.html" });
}

void ToolCheck::probeCdrecordVersion()
{
    Process cdrecord(m_config.getToolPath("cdrecord"));
    cdrecord.addArg("-version");
    cdrecord.start(nullptr, false);
    String description;
    String name;
    String version;
    // Clears the text of an earlier reload, so a probe that throws while reading does not leave an
    // outdated description behind.
    m_config.setToolText(Config::cdrecordText, description);
    while (std::optional<String> line = cdrecord.readLine(0)) {
        if (line->indexOf("Copyright", 1) >= 0 && description.isEmpty()) {
            int blank = line->indexOf(' ');
            name = blank >= 0 ? line->substring(0, blank) : *line;
            int second = blank >= 0 ? line->indexOf(' ', blank + 1) : -1;
            version = blank < 0 ? String() : second < 0 ? line->substring(blank + 1) : line->substring(blank + 1, second);
            description = name + " " + version;
            Log::instance().write(3, "cdrecord: " + description);
            break;
        }
        // For wodim the complete line becomes the description, while name and version stay empty;
        // the DVD test at the end therefore cannot reject it.
        if (line->toUpperCase().startsWith("WODIM "))
            description = *line;
    }
    drain(cdrecord);
    if (description.isEmpty())
        description = "unknown cdrecord";
    // Stored before the checks that may throw, so the description is available even when this
    // cdrecord is refused.
    m_config.setToolText(Config::cdrecordText, description);
    if (!m_config.getActiveBoolean("simulation"))
        checkForResMgrPatch("cdrecord");
    if (cdrecord.getResult() != 0)
        throw Exception(String("Error running \"cdrecord -version\""));
    // Name and version are tested separately: a name such as "Cdrecord-ProDVD" is refused, and so
    // is a version such as "2.01-dvd". Turning on tryPatchedCdrecord lets both through.
    if (!m_config.getActiveBoolean("tryPatchedCdrecord")
        && (name.indexOf("DVD") >= 0 || name.indexOf("dvd") >= 0 || version.indexOf("dvd") >= 0))
        throw Exception(String("no original cdrecord"), HelpPage { "/config/error/noOriginalCdrecord.html" });
}

void ToolCheck::probeCdrecordOptions()
{
    // Starts from "off" so that the value reflects this cdrecord and not the one of an earlier
    // reload. gracetime has no such reset and keeps its value when the help does not list the
    // option.
    m_config.setFileValueFromText(m_config.getItem("cdrecordWantsTAO"), "off");
    Process cdrecord(m_config.getToolPath("cdrecord"));
    cdrecord.addArg("-help");
    cdrecord.start(nullptr, false);
    while (std::optional<String> line = cdrecord.readLine(0)) {
        if (line->indexOf("gracetime=#") >= 0)
            m_config.setFileInt(m_config.getItem("gracetime"), 2);
        else if (line->indexOf("-tao") >= 0)
            m_config.setFileValueFromText(m_config.getItem("cdrecordWantsTAO"), "on");
    }
    // The exit code is dropped on purpose of the probe: what counts is the help text, not how the
    // program ends.
    cdrecord.getResult();
}

void ToolCheck::probeGrowisofsVersion()
{
    const HelpPage page { "/config/error/dvd+rw-tools.html" };
    Process growisofs(m_config.getToolPath("growisofs"));
    growisofs.addArg("-version");
    growisofs.start(nullptr, false);
    // The version is taken from the first line alone; the rest is read and discarded so the
    // program can finish.
    std::optional<String> line = growisofs.readLine(0);
    drain(growisofs);
    growisofs.getResult();
    if (!line)
        throw Exception("Cannot run growisofs (" + m_config.getActiveValue("growisofsPath") + ")", page);
    String version;
    // The offsets 10 and 8 are the lengths of "growisofs " and "version ". A line ending in
    // "version 7.1," gives "7.1,". With neither form the version stays empty and the number scan
    // below throws.
    if (line->startsWith("growisofs "))
        version = line->substring(10);
    else if (line->indexOf("growisofs by") >= 0 && line->indexOf("version ") >= 0)
        version = line->substring(line->indexOf("version ") + 8);
    m_config.setToolText(Config::growisofsText, version);
    int major = 0;
    int minor = 0;
    if (sscanf(version.c_str(), "%d.%d", &major, &minor) < 2)
        throw Exception(String("Unexpected output of \"growisofs -version\""), page);
    // Major and minor are compared as whole numbers, not as a decimal fraction: 5.9 is too old,
    // while 5.10 has minor 10 and passes.
    if (major < 5 || (major == 5 && minor <= 9))
        throw Exception("growisofs " + String::valueOf(major) + "." + String::valueOf(minor) + " is too old", page);
    // Stores the text again without what follows the comma, so "7.1," is shown as "7.1".
    int comma = version.indexOf(',');
    if (comma > 0)
        m_config.setToolText(Config::growisofsText, version.substring(0, comma));
}

void ToolCheck::testMkisofs()
{
    Process mkisofs(m_config.getToolPath("mkisofs"));
    mkisofs.addArg("-version");
    mkisofs.start(nullptr, false);
    std::optional<String> kept;
    // Other output, such as warnings, is passed over. If several lines match, the last one is
    // kept.
    while (std::optional<String> line = mkisofs.readLine(0))
        if (line->startsWith("genisoimage") || line->startsWith("mkisofs"))
            kept = line;
    int result = mkisofs.getResult();
    // The missing line is tested before the exit code, so a program that printed nothing usable is
    // reported as not runnable rather than as failed.
    if (!kept)
        throw Exception(String("Cannot run mkisofs"));
    if (result != 0)
        throw Exception(String("Error running mkisofs -version"));
    Log::instance().write(3, "Config::testMkisofs(): " + *kept);
    std::vector<String> parts = words(*kept, 2);
    if (parts.size() < 2)
        throw Exception(String("Cannot get the version of mkisofs"));
    m_config.setToolText(Config::mkisofsText, parts[0] + " " + parts[1]);
    bool utf8 = writesUTF8Names();
    Log::instance().logf(3, "Config::testMkisofs(): UTF-8 names %s", utf8 ? "kept" : "not kept");
    m_config.setMkisofsUTF8(utf8);
}

// The version word says nothing (genisoimage takes UTF-8 names and never says so): an image of
// one file with a name beyond Latin-1 must come out with that name as UTF-8 in its Rock Ridge
// tree and as UCS-2 in its Joliet tree.
bool ToolCheck::writesUTF8Names()
{
    static const char name[] = "\xc3\x9c\xe6\x97\xa5.txt"; // U+00DC U+65E5
    // Joliet stores names as big-endian UCS-2: U+00DC is 00 DC, U+65E5 is 65 E5, and the dot is 00
    // 2E. The zero bytes rule out C string functions, hence the explicit length in the search.
    static const char joliet[] = { 0x00, '\xdc', 0x65, '\xe5', 0x00, '.' };
    // Declared ahead of the file and the process so that it is destroyed after them. Setup
    // failures below return false, which records UTF-8 names as not supported instead of stopping
    // the reload.
    ProbeDirectory scratch;
    if (scratch.path().empty())
        return false;
    std::string tree = scratch.path() + "/tree";
    std::string image = scratch.path() + "/probe.iso";
    if (::mkdir(tree.c_str(), 0700) != 0)
        return false;
    // An empty file is enough, because just its name is looked for in the image.
    UniqueFd file(::open((tree + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file)
        return false;
    Process mkisofs(m_config.getToolPath("mkisofs"));
    // -J and -R put both trees into one image, so a single run answers both questions;
    // -input-charset says how to read the bytes of the name.
    for (const char* arg : { "-quiet", "-input-charset", "utf-8", "-J", "-R", "-o" })
        mkisofs.addArg(String(arg));
    mkisofs.addArg(String(image));
    mkisofs.addArg(String(tree));
    mkisofs.start(nullptr, false);
    drain(mkisofs);
    if (mkisofs.getResult() != 0)
        return false;
    // An image that cannot be opened reads as an empty string, in which neither name is found.
    std::ifstream in(image, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.find(name) != std::string::npos && bytes.find(std::string(joliet, sizeof joliet)) != std::string::npos;
}

namespace {

// A directory holding one sparse file a byte over 4 GiB; removed again with it.
class LargeFileTree {
public:
    explicit LargeFileTree(const String& base)
    {
        String pattern = base + "/.large-file-probe.XXXXXX";
        // mkdtemp writes into its argument, so it needs a writable copy that includes the
        // terminating zero.
        std::vector<char> name(pattern.c_str(), pattern.c_str() + pattern.length() + 1);
        if (!::mkdtemp(name.data()))
            return;
        // Set before the file is created, so the destructor removes the directory even when the
        // open or the ftruncate fails.
        m_dir = String(name.data());
        int fd = ::open((m_dir + "/large").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        // ftruncate sets the size without writing data: (4 << 30) + 1 is 4294967297 bytes, one
        // more than 32 bits can count to from zero. LL keeps the shift from overflowing an int. A
        // filesystem that refuses this size leaves m_ready false.
        m_ready = ::ftruncate(fd, (4LL << 30) + 1) == 0;
        ::close(fd);
    }
    ~LargeFileTree()
    {
        if (m_dir.isEmpty())
            return;
        ::unlink((m_dir + "/large").c_str());
        ::rmdir(m_dir.c_str());
    }
    LargeFileTree(const LargeFileTree&) = delete;
    LargeFileTree& operator=(const LargeFileTree&) = delete;

    bool ready() const { return m_ready; }
    const String& dir() const { return m_dir; }

private:
    String m_dir;
    bool m_ready = false;
};

} // namespace

// Finds out which options let mkisofs accept a file over 4 GiB, by asking for the size of an image
// holding one. No image is written.
void ToolCheck::probeLargeFiles()
{
    // Set first, so that each way out without a working form leaves large files refused.
    m_config.setMkisofsLargeFiles(Config::LargeFiles::none);
    String spool = m_config.getActiveValue("spoolDir");
    struct stat st;
    LargeFileTree tree(::stat(spool.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? spool : String("/tmp"));
    if (!tree.ready()) {
        Log::instance().write(1, "Config::probeLargeFiles(): no scratch directory, files of 4 GiB or more are refused");
        return;
    }
    struct Form {
        Config::LargeFiles form;
        std::vector<const char*> args;
        const char* name;
    };
    // The order is the preference: UDF is tried if ISO 9660 level 3 did not work, and the first
    // form that works ends the search.
    const Form forms[] = {
        { Config::LargeFiles::isoLevel3, { "-iso-level", "3" }, "ISO 9660 level 3" },
        { Config::LargeFiles::udf, { "-udf", "-allow-limited-size" }, "UDF" },
    };
    for (const Form& form : forms) {
        Process mkisofs(m_config.getToolPath("mkisofs"));
        // With -print-size mkisofs calculates the image size and prints it instead of producing
        // the image, which would be over 4 GiB.
        mkisofs.addArg("-print-size");
        mkisofs.addArg("-quiet");
        for (const char* arg : form.args)
            mkisofs.addArg(arg);
        mkisofs.addArg(tree.dir());
        mkisofs.start(nullptr, false);
        bool size = false;
        try {
            // A line starting with a digit from 1 to 9 counts as the size, so a plain "0" does
            // not. Once seen, size stays true whatever follows.
            while (std::optional<String> line = mkisofs.readLine(30))
                size = size || (!line->isEmpty() && line->charAt(0) >= '1' && line->charAt(0) <= '9');
        } catch (const Exception&) {
            // An exception while reading costs just this form: the program is ended and the loop
            // goes on, where the other probes would let the exception stop the reload.
            mkisofs.terminate();
        }
        // Both signs are required, since a number may be printed before a failure and a clean exit
        // may come without a size.
        if (mkisofs.getResult() == 0 && size) {
            m_config.setMkisofsLargeFiles(form.form);
            Log::instance().write(3, String("Config::probeLargeFiles(): ") + form.name);
            return;
        }
    }
    Log::instance().write(3, "Config::probeLargeFiles(): none");
}

void ToolCheck::probeAudioTool(const String& tool)
{
    struct Probe {
        const char* tool;
        const char* argument;
        bool (*match)(const char* line, char* field);
        int text;
    };
    // Each row ties a tool to the argument that makes it print its version, the matcher for that
    // output and the Config text to fill. A new tool needs a row here, or the lookup below throws.
    static const Probe probes[] = {
        { "mpg123", "--longhelp", matchMpg123, Config::mpg123Text },
        { "ogg123", "--version", matchOgg123, Config::ogg123Text },
        { "sox", "-h", matchSox, Config::soxText },
    };
    const Probe* probe = nullptr;
    for (const Probe& p : probes)
        if (tool == p.tool)
            probe = &p;
    if (!probe)
        throw Exception("ToolCheck::probeAudioTool: unknown tool %s", tool.c_str());
    String path = m_config.getActiveValue((tool + "Path").view());
    Process process(path);
    process.addArg(probe->argument);
    process.start(nullptr, false);
    bool printed = false;
    while (std::optional<String> line = process.readLine(0)) {
        printed = true;
        char field[256];
        // Later matching lines overwrite earlier ones. If no line matches, the tool text keeps its
        // previous value and the probe still succeeds, as long as something was printed.
        if (probe->match(line->c_str(), field))
            m_config.setToolText(probe->text, String(field));
    }
    // The exit code is not judged; having printed nothing at all is what counts as failure to run.
    process.getResult();
    if (!printed)
        throw Exception("Cannot run " + tool + " (" + path + ")", HelpPage { errorPage(tool) });
}

// Gives the server access to a device through the root gate when it lacks it. An Exception ends in
// the log, so the caller gets no sign of failure.
void ToolCheck::prepareDevice(const String& devicePath)
{
    try {
        if (m_config.getActiveBoolean("simulation"))
            return;
        // Uses the path that fileDrivePath supplies, or the device path itself when it returns no
        // value.
        String path = File(fileDrivePath(devicePath).value_or(devicePath)).getPath();
        Log& log = Log::instance();
        if (!File(path).exists()) {
            log.write(1, "FIXME: " + path + " does not exist");
            return;
        }
        // Devices that can already be read and written are left alone, so the root gate runs just
        // where it is needed.
        if (::access(path.c_str(), R_OK | W_OK) == 0)
            return;
        log.write(3, "Owner of " + path + " changed");
        RootGate::prepareDevice(m_config.getActiveValue("rootGatePath"), path, static_cast<uid_t>(m_config.getUid()));
    } catch (const Exception& e) {
        Log::instance().write(1, "ToolCheck::prepareDevice: " + e.getMessage());
    }
}

// ---- the reload steps -------------------------------------------------------------------------

void logSystemInfo(Config& config)
{
    struct Command {
        String program;
        std::vector<const char*> args;
    };
    std::vector<Command> commands;
    commands.push_back({ String("/bin/uname"), { "-a" } });
    commands.push_back({ String("/bin/rpm"), { "-q", "Norrow" } });
    for (const char* item : { "cdrecordInternalPath", "mkisofsInternalPath" }) {
        // A setting that cannot be read drops its own command; the commands collected before and
        // after it still run.
        try {
            commands.push_back({ config.getActiveValue(item), { "-version" } });
        } catch (const Exception& e) {
            Log::instance().write(1, "Config::reload(): " + e.getMessage());
        }
    }
    for (const Command& command : commands) {
        // The try block is inside the loop so that a program that cannot be run, such as rpm on a
        // system without it, does not keep the others from being logged.
        try {
            Process process(command.program);
            for (const char* arg : command.args)
                process.addArg(String(arg));
            process.setLogFile(String());
            process.run();
        } catch (const Exception& e) {
            Log::instance().write(3, "Config::reload(): " + command.program + ": " + e.getMessage());
        }
    }
}

void checkTools(Config& config)
{
    ToolCheck check(config);
    if (config.getActiveBoolean("cdrdao"))
        check.checkTool(String("cdrdao"), 3);
    check.checkTool(String("cdrecord"), 3);
    if (config.getActiveBoolean("DVDSupport")) {
        check.checkTool(String("dvd+rw-format"), 2);
        check.checkTool(String("dvd+rw-mediainfo"), 0);
        check.checkTool(String("growisofs"), 2);
        // Runs growisofs, so it has to follow the checkTool call that makes sure the file exists.
        check.probeGrowisofsVersion();
    }
    check.checkTool(String("mkisofs"), 1);
    // checkTool skips the internal copy in simulation mode, yet the one of mkisofs is required
    // there too, so it is tested here.
    if (config.getActiveBoolean("simulation")) {
        String internal = config.getActiveValue("mkisofsInternalPath");
        if (!isReadable(internal))
            throw Exception("Cannot read the required tool " + internal, HelpPage { errorPage(String("mkisofs")) });
    }
    if (config.getActiveBoolean("audioCDSupport")) {
        if (config.getActiveBoolean("MP3decoding"))
            check.checkTool(String("mpg123"), 0);
        if (config.getActiveBoolean("oggDecoding"))
            check.checkTool(String("ogg123"), 0);
        // sox is required whenever audio support is on, even with both decoders disabled.
        check.checkTool(String("sox"), 0);
    }
    check.checkTool(String("rootGate"), 4);
    if (config.getActiveInt("verify") >= 1)
        check.checkTool(String("verify"), 6);
}

void probeTools(Config& config)
{
    ToolCheck check(config);
    // testMkisofs comes first because it throws when mkisofs does not run; the large file probe
    // would merely record that no form works.
    check.testMkisofs();
    check.probeLargeFiles();
    check.probeCdrecordVersion();
    check.probeCdrecordOptions();
}

void probeAudioTools(Config& config)
{
    ToolCheck check(config);
    if (config.getActiveBoolean("MP3decoding"))
        check.probeAudioTool(String("mpg123"));
    if (config.getActiveBoolean("oggDecoding")) {
        check.probeAudioTool(String("ogg123"));
        const String& version = config.getToolText(Config::ogg123Text);
        // The stored text is searched, not compared, because it holds more than the number: "from
        // vorbis-tools 1.0rc3" contains "1.0rc" and is refused.
        if (version.indexOf("1.0rc") >= 0)
            throw Exception("ogg123 " + version + " does not work with Norrow. Get 1.0!", HelpPage { errorPage(String("ogg123")) });
    }
    check.probeAudioTool(String("sox"));
}
