/*
 * Detects the writers and fills the table held in Config. detectWriters clears the table, lets the
 * IDE scan and then either the cdrecord scan (with the kernel's list as fallback) or the parsed
 * list pass device pairs to addWriter, and finally sorts the entries and gives them image paths.
 * addWriter turns a pair into an entry: cdrecord's identity yields the key, the capabilities found
 * become items under that key, and the entry's speeds are read back from those items. The object
 * itself keeps just the boot parameter hint and a count of scanned drives, both reset at the start
 * of a detection. checkRawDevices works on the finished table, so it has to run after detection.
 */
#include "config/WriterDetection.h"

#include "config/Config.h"
#include "config/ReloadSteps.h"
#include "config/ToolCheck.h"
#include "core/Exception.h"
#include "core/File.h"
#include "core/SystemCall.h"
#include "log/Log.h"
#include "process/Cdrecord.h"
#include "process/Process.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Up to 255 bytes of a small system file; "" when it cannot be read.
String readSmallFile(const String& path)
{
    // O_CLOEXEC keeps the descriptor out of programs started while the file is open.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return String();
    char buffer[256];
    // A file longer than 255 bytes is cut, which does for the callers here: they look at the first
    // words of /proc files. A read error and an empty file both end as "".
    ssize_t n = readSome(fd, buffer, 255);
    ::close(fd);
    return n > 0 ? String(buffer, static_cast<int>(n)) : String();
}

// Plain comparisons accept any char value, including the negative ones a byte above 127 may have,
// and do not depend on the locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// These end a word even without a blank before them, which is how "1,0,0(/dev/sr0)" splits. The
// comma is not among them because it belongs to addresses such as 1,0,0.
bool isDelimiter(char c) { return c == '(' || c == ')' || c == ';'; }

[[noreturn]] void refuseEntry(std::string_view entry, const char* reason)
{
    // The entry is a view into a longer text without a terminating null, so its length goes along
    // through "%.*s".
    throw Exception("Cannot read the devices entry \"%.*s\": %s (write a device and its raw device, as \"1,0,0 /dev/sr0\" "
                    "or \"1,0,0 (/dev/sr0)\")",
        static_cast<int>(entry.size()), entry.data(), reason);
}

} // namespace

// One pass from left to right; the lambdas share the position "at". For "1,0,0 /dev/sr0 ,
// 2,0,0(/dev/sr1)" the first round takes the words "1,0,0" and "/dev/sr0", the second drops the
// lone ",", and the third stops the device at "(" and takes "/dev/sr1" up to ")", giving two
// entries.
std::vector<ListedDevice> parseDeviceList(const String& devices)
{
    std::string_view text = devices.view();
    size_t at = 0;
    auto skipBlanks = [&] {
        while (at < text.size() && isSpace(text[at]))
            at++;
    };
    // Returns an empty view, without moving, when "at" stands on a delimiter or at the end; the
    // caller tells malformed entries by that.
    auto word = [&] {
        size_t start = at;
        while (at < text.size() && !isSpace(text[at]) && !isDelimiter(text[at]))
            at++;
        return text.substr(start, at - start);
    };
    // The entry for a message: from its start to end, or on to the next ";" (end npos).
    auto entry = [&](size_t start, size_t end) {
        // The search starts at the current position, so the message quotes everything from the
        // entry's start up to the next ";". For "1,0,0 () ; 2,0,0 /dev/sr1" it quotes "1,0,0 ()",
        // the blank before the ";" being trimmed below.
        if (end == std::string_view::npos)
            end = std::min(text.find(';', at), text.size());
        std::string_view part = text.substr(start, std::min(end, text.size()) - start);
        while (!part.empty() && isSpace(part.back()))
            part.remove_suffix(1);
        return part;
    };
    constexpr size_t toSeparator = std::string_view::npos;

    std::vector<ListedDevice> listed;
    for (;;) {
        skipBlanks();
        // Empty entries, as in ";;" or a trailing ";", are passed over without an error.
        if (at < text.size() && text[at] == ';') {
            at++;
            continue;
        }
        if (at >= text.size())
            return listed;
        size_t start = at;
        std::string_view device = word();
        // Blanks, ";" and the end of the text are ruled out above, so an empty word here means
        // that a bracket stands where the device should be.
        if (device.empty())
            refuseEntry(entry(start, toSeparator), text[at] == '(' ? "no device before the raw device" : "\")\" without \"(\"");
        // This applies to a comma standing alone between blanks or delimiters; a comma joined to
        // other characters stays part of their word.
        if (device == ",")
            continue;
        skipBlanks();
        if (at >= text.size())
            return listed; // a last device without its raw device is left out
        std::string_view raw;
        if (text[at] == '(') {
            at++;
            skipBlanks();
            raw = word();
            skipBlanks();
            if (raw.empty())
                refuseEntry(entry(start, toSeparator), "the brackets hold no raw device");
            // The blanks after the raw device are already skipped, so anything but ")" here is
            // either a second word, another delimiter or the end of the text.
            if (at >= text.size() || text[at] != ')')
                refuseEntry(entry(start, toSeparator), at < text.size() && !isDelimiter(text[at]) ? "more than one word in the brackets"
                                                                                              : "no \")\" after the raw device");
            at++;
        } else if (text[at] == ';') {
            // Passing "at" as the end leaves the ";" out of the quoted entry.
            refuseEntry(entry(start, at), "no raw device after the device");
        } else {
            raw = word();
            // "(" and ";" were handled by the branches above, so just ")" can make this word
            // empty; "at + 1" includes it in the quoted text.
            if (raw.empty())
                refuseEntry(entry(start, at + 1), "\")\" without \"(\"");
            // Catches a bracket joined to the raw device, as in "1,0,0 /dev/sr0(". With a blank
            // between them, the bracket is refused in the next round as an entry without a device.
            if (at < text.size() && text[at] == '(')
                refuseEntry(entry(start, toSeparator), "a bracket after the raw device");
            if (at < text.size() && text[at] == ')')
                refuseEntry(entry(start, at + 1), "\")\" without \"(\"");
        }
        listed.push_back({ String(device), String(raw) });
    }
}

WriterDetection::WriterDetection(Config& config, const String& systemRoot)
    : m_config(config)
    , m_root(systemRoot)
{
}

// The old table is given up first, so an exception from any later step leaves the entries added up
// to then, not the previous table.
void WriterDetection::detectWriters()
{
    Log& log = Log::instance();
    m_config.setCanReadCD(false);
    m_config.setWriterCount(0);
    // Every slot loses its raw device, not just those in use before. The other fields stay until
    // addWriter stores a new entry there; the count of 0 marks them as unused.
    for (int i = 0; i < Config::maxWriters; i++) {
        WriterInfo cleared = m_config.getWriterInfo(i);
        cleared.rawDevice = String();
        m_config.setWriter(i, cleared);
    }
    // The floor of the maximum; addWriter can raise it but not lower it.
    m_config.setMaxCDRSpeed(1);
    m_ideScsiHint = String();
    m_scsiCount = 0;

    String devices = m_config.getActiveValue("devices");
    // "auto" anywhere in the text selects automatic detection, and the rest of the list is then
    // not parsed.
    bool automatic = devices.indexOf("auto") >= 0;
    // Runs for an explicit list too, because it also collects the boot parameter hint used below;
    // it adds drives just in automatic mode.
    ideScan(automatic);
    // A failed scan is not raised at once, since the IDE scan or the kernel's list may still
    // supply a writer. It merely selects the message when the table stays empty.
    bool scanFailed = false;
    if (automatic) {
        scanFailed = cdrecordScanbus() != 0;
        // Current kernels leave "-scanbus" empty-handed (it looks for /dev/scd*, which udev no
        // longer makes); the kernel's own list of CD drives still names every writer.
        if (m_config.getWriterCount() == 0)
            addKernelDrives();
    } else {
        addListedDevices(devices);
    }
    // Sorting comes before the image paths are given out, because the path follows the final
    // position: the writer at index 0 gets cdimage0.iso in the spool directory.
    sortByNumber();

    int count = m_config.getWriterCount();
    log.logf(2, "writers = %d", count);
    String kernel = readSmallFile(systemPath("/proc/version"));
    log.write(5, String("/proc/version: ") + kernel);
    if (count == 0) {
        String hint;
        // The ide-scsi parameter is suggested for a 2.4 kernel alone, and then only if ideScan
        // found a drive on the ide-cd driver.
        if (!m_ideScsiHint.isEmpty() && kernel.indexOf(" 2.4.") >= 0)
            hint = String("Add \"") + m_ideScsiHint + "\" to your kernel boot parameters!";
        else
            hint = String("Install a CD- or DVD-writer or try the <a href=\"/config/general.html#simulation\">")
                + "simulation mode</h3></a>!";
        if (scanFailed)
            throw Exception(String("Error running \"cdrecord -scanbus\""), HelpPage { hint });
        throw Exception(String("Cannot autodetect a writer."), HelpPage { hint });
    }
    String spoolDir = File(m_config.getActiveValue("spoolDir")).getPath();
    for (int i = 0; i < count; i++) {
        WriterInfo writer = m_config.getWriterInfo(i);
        if (writer.rawDevice.isEmpty())
            throw Exception(String("Cannot find writer ") + writer.device);
        writer.imageFile = File(spoolDir + "/cdimage" + i + ".iso").getPath();
        m_config.setWriter(i, writer);
        log.write(2, String("writer = [") + writer.device + "], writerRawDevice = [" + writer.rawDevice + "]");
    }
}

// Tries hda to hdz. A letter without a drive has no media file, which reads as "" and is skipped.
void WriterDetection::ideScan(bool automatic)
{
    for (char letter = 'a'; letter <= 'z'; letter++) {
        String base = String("/proc/ide/hd") + letter;
        String media = readSmallFile(systemPath(base + "/media"));
        // The trailing newline of the /proc file would make the exact comparison with "cdrom"
        // below fail.
        if (media.endsWith("\n"))
            media = media.substring(0, media.length() - 1);
        if (media.isEmpty())
            continue;
        String driver = readSmallFile(systemPath(base + "/driver"));
        // Keeps the driver's name and drops what follows it: "ide-cdrom version 4.61" becomes
        // "ide-cdrom".
        int blank = driver.indexOf(' ');
        if (blank > 0)
            driver = driver.substring(0, blank);
        String device = String("/dev/hd") + letter;
        Log::instance().write(5, String("IDE: ") + device + " " + media + " " + driver);
        if (media.equals(std::string_view("cdrom")) && driver.startsWith("ide-cd")) {
            // Several drives join into one parameter text, as "hdc=ide-scsi hdd=ide-scsi".
            if (!m_ideScsiHint.isEmpty())
                m_ideScsiHint.append(' ');
            m_ideScsiHint.append(String("hd") + letter + "=ide-scsi");
            if (automatic)
                addWriter(device, device);
        }
    }
}

void WriterDetection::addListedDevices(const String& devices)
{
    // The whole text is parsed before the first addWriter, so a malformed entry anywhere throws
    // before any writer is added. The result of addWriter is not looked at: a mounted drive or a
    // full table just leaves the entry out.
    for (const ListedDevice& listed : parseDeviceList(devices))
        addWriter(listed.device, listed.rawDevice);
}

int WriterDetection::cdrecordScanbus()
{
    Log& log = Log::instance();
    log.write(5, String("Config::cdrecordScanbus()"));
    Process cdrecord(m_config.getToolPath("cdrecord"));
    cdrecord.addArg("-scanbus");
    cdrecord.start();
    while (std::optional<String> line = cdrecord.readLine(0)) {
        if (line->startsWith("devname: ") && line->indexOf("ATA", 1) >= 0)
            break;
        // Just lines that name a CD-ROM or WORM type can describe a drive of interest; bus
        // headings and other devices drop out here.
        if (line->indexOf("CD-ROM") < 0 && line->indexOf("WORM") < 0)
            continue;
        log.write(5, String("SCSI [") + *line + "]");
        std::string_view text = line->view();
        size_t start = 0;
        while (start < text.size() && (text[start] == ' ' || text[start] == '\t'))
            start++;
        size_t end = start + 1;
        // The address is the run of digits and commas after the leading blanks, and must hold
        // exactly two commas. A line starting "1,0,0", a tab and "100)" yields "1,0,0"; one
        // starting "ATA:1,0,0" stops at the "T" with no commas and is skipped.
        int commas = 0;
        while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ',')) {
            if (text[end] == ',')
                commas++;
            end++;
        }
        if (start >= text.size() || commas != 2)
            continue;
        String device(text.substr(start, end - start));
        // The count rises for each accepted line, even if addWriter then skips the drive, so that
        // later drives keep their place: the third one listed is looked up as scd2 or sr2.
        String raw = scsiRawDevice(m_scsiCount++);
        log.write(3, String("SCSI [") + device + "] [" + raw + "]");
        addWriter(device, raw);
    }
    return cdrecord.getResult();
}

int WriterDetection::addKernelDrives()
{
    // readdir gives no order, so the numbers are collected first and sorted as integers, which
    // puts sr2 before sr10. If the directory cannot be opened the list stays empty and 0 is
    // returned.
    std::vector<int> numbers;
    if (DIR* dir = ::opendir(systemPath("/sys/block").c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            String name(entry->d_name);
            if (!name.startsWith("sr") || name.length() < 3)
                continue;
            // Names such as "srx" must be kept from atoi, which would turn them into 0 and so into
            // sr0.
            bool digits = std::all_of(name.view().begin() + 2, name.view().end(), [](char c) { return c >= '0' && c <= '9'; });
            if (digits)
                numbers.push_back(atoi(name.c_str() + 2));
        }
        ::closedir(dir);
    }
    std::sort(numbers.begin(), numbers.end());
    int added = 0;
    for (int n : numbers) {
        String device = String("/dev/sr") + n;
        Log::instance().write(3, String("kernel drive [") + device + "]");
        if (addWriter(device, device) == 0)
            added++;
    }
    return added;
}

bool WriterDetection::namesBlurayWriter(const String& ident)
{
    // The blank in "BD-R " matters: without it the mark would also match "BD-ROM" and take a plain
    // reader for a writer. The comparison is case sensitive.
    for (const char* mark : { "BD-RE", "BD-RW", "BD-R ", "BDR-", "BDRW", "BD-W" })
        if (ident.indexOf(std::string_view(mark)) >= 0)
            return true;
    return false;
}

String WriterDetection::scsiRawDevice(int n) const
{
    String scd = String("/dev/scd") + n;
    // The existence test looks below the root directory, while the path returned is the plain one
    // without it.
    if (::access(systemPath(scd).c_str(), F_OK) == 0)
        return scd;
    String sr = String("/dev/sr") + n;
    if (::access(systemPath(sr).c_str(), F_OK) == 0)
        return sr;
    return scd;
}

bool WriterDetection::isMounted(const String& rawDevice) const
{
    String mounts;
    // If the mounts cannot be read, the drive counts as not mounted.
    if (!readWholeFile(systemPath("/proc/mounts"), mounts))
        return false;
    // The blank added to the name keeps /dev/sr1 from matching a line for /dev/sr10.
    return mounts.indexOf(String(rawDevice + " ").view()) >= 0;
}

// Joins the quoted parts of three output lines in the order they come: 'HL-DT-ST', 'DVDRAM
// GH24NSB0 ' and '1.00' become "HL-DT-ST DVDRAM GH24NSB0 1.00". keyBase relies on the revision
// being last.
String WriterDetection::inquireWriter(const String& device)
{
    Process cdrecord(m_config.getToolPath("cdrecord"));
    for (const String& arg : Cdrecord::deviceArgs(device))
        cdrecord.addArg(arg);
    cdrecord.addArg("-inq");
    cdrecord.start();
    String ident;
    while (std::optional<String> line = cdrecord.readLine(0)) {
        // The short prefix "Identifi" matches both spellings, "Identifikation" and
        // "Identification".
        if (!line->startsWith("Vendor_info") && !line->startsWith("Identifi") && !line->startsWith("Revision"))
            continue;
        int open = line->indexOf('\'');
        if (open < 0 || open + 1 >= line->length())
            continue;
        int close = line->indexOf('\'', open + 1);
        // Without a closing quote the rest of the line is taken.
        String piece = line->substring(open + 1, close < 0 ? line->length() : close);
        // Inquiry fields have a fixed width and are padded with blanks at the end; blanks inside a
        // part stay.
        int end = piece.length();
        while (end > 0 && piece.charAt(end - 1) == ' ')
            end--;
        piece = piece.substring(0, end);
        if (!ident.isEmpty())
            ident.append(' ');
        ident.append(piece);
    }
    if (cdrecord.getResult() != 0)
        throw Exception(String("Error running cdrecord dev=") + device + " -inq");
    return ident;
}

// The item is named after key and suffix, as "<key>.CD-R". It is added with the value if it is
// unknown; for a known item the value is handed to setDefaultInt instead.
void WriterDetection::setCapability(const String& key, const char* suffix, int value)
{
    String name = key + "." + suffix;
    if (m_config.findItem(name.view()) < 0)
        m_config.addIntItem(name, value);
    else
        m_config.setDefaultInt(m_config.getItem(name.view()), value);
}

String WriterDetection::keyBase(const String& ident)
{
    // Cutting at the last blank drops the revision, so new firmware does not change the key:
    // "HL-DT-ST DVDRAM GH24NSB0 1.00" gives "device.HL-DT-STDVDRAMGH24NSB0". An identity of a
    // single word is kept whole.
    int last = ident.lastIndexOf(' ');
    int end = last > 0 ? last : ident.length();
    String base("device.");
    for (int i = 0; i < end; i++) {
        // The mask brings the byte into 0 to 255 whether or not char is signed, as the range test
        // below expects.
        int c = ident.charAt(i) & 0xFF;
        if (c <= 32 || c >= 128 || c == '=')
            continue;
        base.append(static_cast<char>(c));
    }
    return base;
}

String WriterDetection::mediaList(const WriterInfo& writer)
{
    // The order here is the order of the text. The CD and DVD read speeds are absent because they
    // say nothing about writing.
    const std::pair<int, const char*> media[] = {
        { writer.speedCDR, "CD-R" },
        { writer.speedCDRW, "CD-RW" },
        { writer.speedDVDR, "DVD-R" },
        { writer.speedDVDRW, "DVD-RW" },
        { writer.speedDVDplusR, "DVD+R" },
        { writer.speedDVDplusRW, "DVD+RW" },
        { writer.speedDVDRAM, "DVD-RAM" },
        { writer.speedDVDplusRDL, "DVD+R DL" },
        { writer.speedDVDRDL, "DVD-R DL" },
        { writer.speedBDR, "BD-R" },
        { writer.speedBDRDL, "BD-R DL" },
        { writer.speedBDRE, "BD-RE" },
    };
    String list;
    for (const auto& [speed, name] : media) {
        if (speed < 1)
            continue;
        if (!list.isEmpty())
            list.append(", ");
        list.append(name);
    }
    return list;
}

int WriterDetection::addWriter(const String& device, const String& rawDevice)
{
    int index = m_config.getWriterCount();
    if (index >= Config::maxWriters)
        return -1;
    // A drive may stand for a file; stat and chmod then need the path of that file, not the
    // drive's name.
    String rawFile = fileDrivePath(rawDevice).value_or(rawDevice);
    struct stat st;
    // The mode is read before prepareDevice can change it, so that the chmod at the end puts back
    // the former bits. 0 stands for a failed stat and turns that chmod off.
    int mode = ::stat(rawFile.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : 0;
    ToolCheck(m_config).prepareDevice(rawDevice);
    // Tested before cdrecord is started on the device, so a mounted disc is not disturbed by the
    // inquiry.
    if (isMounted(rawDevice))
        return -1;
    String ident = inquireWriter(device);
    String base = keyBase(ident);
    Log::instance().write(5, base);
    // The key is needed first, and the two calls after it create and set the items that
    // writerEntry reads back; moving writerEntry up would give it outdated speeds.
    String key = unusedKey(base, index);
    addKeyItems(key);
    bool prcapIgnored = readCapabilities(device, ident, key);

    // The entry is built aside and stored whole, so a page never shows half of it.
    WriterInfo writer = writerEntry(index, device, rawDevice, key, ident);
    writer.rawDeviceMode = mode;
    String list = mediaList(writer);
    if (list.isEmpty() && writer.number >= 1)
        Log::instance().logf(1, "writer %s (%s): no writable media: \"cdrecord -prcap\" %s and no %s.<medium> item is set",
            device.c_str(), ident.c_str(), prcapIgnored ? "is not implemented by this cdrecord" : "named none", key.c_str());
    // A writer whose number is below 1 shows "-" whatever it can write, and is not reported in the
    // log above.
    writer.mediaList = writer.number < 1 || list.isEmpty() ? String("-") : list;

    // The entry is stored before the count includes it, so a reader going by the count does not
    // meet an unfilled slot.
    m_config.setWriter(index, writer);
    m_config.setWriterCount(index + 1);
    m_config.setMaxCDRSpeed(std::max(m_config.getMaxCDRSpeed(), m_config.getActiveInt(String(key + ".CD-R").view())));
    if (mode != 0)
        ::chmod(rawFile.c_str(), static_cast<mode_t>(mode));
    return 0;
}

// Two drives of the same model share a base, so the suffix tells them apart. With base-1 and
// base-2 taken the result is base-3. After each new suffix the comparison starts again from the
// first writer, since an earlier one may hold that key; it ends because the suffix only grows and
// the table is finite.
String WriterDetection::unusedKey(const String& base, int count) const
{
    int suffix = 1;
    String key = base + "-" + suffix;
    for (bool taken = true; taken;) {
        taken = false;
        for (int i = 0; i < count; i++) {
            if (m_config.writer(i).key.equals(key)) {
                key = base + "-" + ++suffix;
                taken = true;
                break;
            }
        }
    }
    return key;
}

void WriterDetection::addKeyItems(const String& key)
{
    String numberName = key + ".no";
    // Just a key without a number item draws a new number, one above the highest so far: with a
    // maximum of 2 it gets 3, as both file and active value. A known key keeps its number.
    if (m_config.findItem(numberName.view()) < 0) {
        ConfigItem& item = m_config.addIntItem(numberName, 99);
        m_config.setMaxDeviceNo(m_config.getMaxDeviceNo() + 1);
        m_config.setFileInt(item, m_config.getMaxDeviceNo());
        m_config.setActiveInt(item, m_config.getMaxDeviceNo());
    }
    String readName = key + ".CD";
    if (m_config.findItem(readName.view()) < 0)
        m_config.addIntItem(readName, 48);
    // One drive with a CD read speed of at least 1 is enough; detectWriters has reset the flag
    // before.
    if (m_config.getActiveInt(readName.view()) >= 1)
        m_config.setCanReadCD(true);
}

bool WriterDetection::readCapabilities(const String& device, const String& ident, const String& key)
{
    Process cdrecord(m_config.getToolPath("cdrecord"));
    for (const String& arg : Cdrecord::deviceArgs(device))
        cdrecord.addArg(arg);
    cdrecord.addArg("-prcap");
    cdrecord.start();
    bool dvd = m_config.getActiveBoolean("DVDSupport");
    bool prcapIgnored = false;
    while (std::optional<String> line = cdrecord.readLine(0)) {
        // cdrskin: "ignoring unimplemented option : '-prcap'".
        if (line->indexOf("ignoring unimplemented option") >= 0 && line->indexOf("-prcap") >= 0)
            prcapIgnored = true;
        // The blank after "CD-R" keeps a CD-RW line from counting as CD-R; the DVD-R and DVD-RAM
        // tests below use the same means.
        if (line->indexOf("Does write CD-R ") >= 0)
            setCapability(key, "CD-R", 8);
        if (line->indexOf("Does write CD-RW") >= 0)
            setCapability(key, "CD-RW", 4);
        // Without DVD support just the two CD items are set from the output.
        if (!dvd)
            continue;
        if (line->indexOf("Does read DVD") >= 0)
            setCapability(key, "DVD", 16);
        if (line->indexOf("Does write DVD-R ") >= 0) {
            setCapability(key, "DVD-R", 2);
            setCapability(key, "DVD-RW", 2);
        }
        // This looks at the drive's name, not at the line, so it holds for each line alike;
        // repeating it sets the same values.
        if (ident.indexOf("DVD+") >= 0) {
            setCapability(key, "DVD+R", 2);
            setCapability(key, "DVD+RW", 2);
        }
        if (line->indexOf("Does write DVD-RAM ") >= 0)
            setCapability(key, "DVD-RAM", 2);
    }
    // Page 2A knows nothing of Blu-ray: a BD writer says what it is in its name, and writes
    // every DVD too (through growisofs, as every DVD), whatever its name says of DVD+.
    if (dvd && namesBlurayWriter(ident)) {
        setCapability(key, "DVD+R", 2);
        setCapability(key, "DVD+RW", 2);
        setCapability(key, "BD-R", 6);
        // The suffix is written with "_DL", as writerEntry reads it; the blank in "BD-R DL"
        // belongs to the displayed name in mediaList.
        setCapability(key, "BD-R_DL", 6);
        setCapability(key, "BD-RE", 2);
        setCapability(key, "DVD+R_DL", 4);
        setCapability(key, "DVD-R_DL", 4);
    }
    // The status is checked after the output is read, so items set from a failed run remain
    // although the exception ends the detection.
    if (cdrecord.getResult() != 0)
        throw Exception(String("\"cdrecord dev=") + device + " -prcap\" failed",
            HelpPage { "/config/error/cdrecord_prcap.html" });

    // cdrskin names no capabilities; on a file it writes data CDs (audio it refuses there).
    if (prcapIgnored && fileDrivePath(device))
        setCapability(key, "CD-R", 8);
    return prcapIgnored;
}

WriterInfo WriterDetection::writerEntry(int index, const String& device, const String& rawDevice, const String& key,
    const String& ident) const
{
    // Starts from what the slot already holds. Image path, media list and raw device mode are not
    // set here and keep their old values until addWriter and detectWriters fill them.
    WriterInfo writer = m_config.getWriterInfo(index);
    writer.device = device;
    writer.key = key;
    writer.ident = ident;
    writer.rawDevice = rawDevice;
    writer.number = m_config.getDeviceInt(key, "no");
    writer.speedCD = m_config.getDeviceInt(key, "CD");
    writer.speedCDR = m_config.getDeviceInt(key, "CD-R");
    writer.speedCDRW = m_config.getDeviceInt(key, "CD-RW");
    writer.speedDVD = m_config.getDeviceInt(key, "DVD");
    writer.speedDVDR = m_config.getDeviceInt(key, "DVD-R");
    writer.speedDVDRW = m_config.getDeviceInt(key, "DVD-RW");
    writer.speedDVDplusR = m_config.getDeviceInt(key, "DVD+R");
    writer.speedDVDplusRW = m_config.getDeviceInt(key, "DVD+RW");
    writer.speedDVDRAM = m_config.getDeviceInt(key, "DVD-RAM");
    writer.speedDVDplusRDL = m_config.getDeviceInt(key, "DVD+R_DL");
    writer.speedDVDRDL = m_config.getDeviceInt(key, "DVD-R_DL");
    writer.speedBDR = m_config.getDeviceInt(key, "BD-R");
    writer.speedBDRDL = m_config.getDeviceInt(key, "BD-R_DL");
    writer.speedBDRE = m_config.getDeviceInt(key, "BD-RE");
    return writer;
}

// Exchange sort directly on the table. Number 0 counts as 999 and so goes behind the usual
// numbers: 3, 0, 1 becomes 1, 0, 3 after the first round and 1, 3, 0 after the second. The numbers
// are looked up by position each time, so they follow the swaps.
void WriterDetection::sortByNumber()
{
    auto number = [this](int i) {
        int n = m_config.getActiveInt(String(m_config.writer(i).key + ".no").view());
        return n == 0 ? 999 : n;
    };
    int count = m_config.getWriterCount();
    for (int i = 0; i < count; i++)
        for (int j = i + 1; j < count; j++)
            if (number(j) < number(i))
                m_config.swapWriters(i, j);
}

// Stops with an exception at the first writer that fails, so later ones are not looked at.
void WriterDetection::checkRawDevices()
{
    if (m_config.getActiveBoolean("simulation"))
        return;
    for (int i = 0; i < m_config.getWriterCount(); i++) {
        String listed = m_config.writer(i).rawDevice;
        String raw = fileDrivePath(listed).value_or(listed);
        struct stat st;
        if (::stat(raw.c_str(), &st) != 0)
            throw Exception(String("The raw device ") + raw + " does not exist!");
        mode_t mode = st.st_mode & 07777;
        // prepareDevice reports no failure, so the access test that follows decides whether the
        // server can use the device.
        ToolCheck(m_config).prepareDevice(raw);
        if (::access(raw.c_str(), R_OK | W_OK) != 0) {
            String hint = String("Try\n<table bgcolor=\"#FFFFF0\" cellpadding=\"10\" width=\"100%\"><tr><td><pre>")
                + "$ chown " + m_config.getUser() + " " + raw + "\n" + "$ chmod u+rw" + " " + raw
                + "</pre></td></tr></table>";
            throw Exception(String("Cannot read and/or write the raw device ") + raw + "!", HelpPage { hint });
        }
        ::chmod(raw.c_str(), mode);
    }
}

// Each of these two works on an object of its own, so what detection passes on to the check is the
// table in Config.
void detectWriters(Config& config) { WriterDetection(config).detectWriters(); }

void checkRawDevices(Config& config) { WriterDetection(config).checkRawDevices(); }
