/*
 * Turns settings, medium data and session details into argument lists, progress figures and
 * message texts, keeping no state between calls. Configured option texts are split by
 * argumentWords, and buildMkisofsArgs and buildCdrecordArgs merge those words with the choices of
 * the job in the order the programs need. nameRules and nameProblem predict how mkisofs will treat
 * a file name, so they must read the configured words the way buildMkisofsArgs does. Dates are
 * formatted in the local time zone.
 */
#include "burn/BurnText.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

String cut(const String& text, int length)
{
    return text.length() > length ? text.substring(0, length) : text;
}

String localTime(time_t when, const char* format)
{
    struct tm local;
    localtime_r(&when, &local);
    // The formats used here give at most 17 characters, well within the buffer; a longer format
    // must still fit, as strftime leaves the content undefined otherwise.
    char text[64];
    strftime(text, sizeof text, format, &local);
    return String(text);
}

} // namespace

// There is no quoting: quotes stay part of a word, and a configured argument can't contain a
// blank.
std::vector<String> argumentWords(const String& text)
{
    std::vector<String> result;
    int i = 0;
    int n = text.length();
    while (i < n) {
        while (i < n && (text.charAt(i) == ' ' || text.charAt(i) == '\t'))
            i++;
        int start = i;
        while (i < n && text.charAt(i) != ' ' && text.charAt(i) != '\t')
            i++;
        // Trailing blanks leave start at the end of the text; without this check they would add an
        // empty argument.
        if (i > start)
            result.push_back(text.substring(start, i));
    }
    return result;
}


String mkisofsFailure(const String& errorLine)
{
    if (errorLine.isEmpty())
        return "can't make CD-image";
    // The line may quote a file name in any encoding, so it is made printable before it goes into
    // a message.
    return "can't make CD-image: " + printableName(errorLine.view());
}

namespace {

// The Joliet option the configured words leave in effect (buildMkisofsArgs takes the same).
String jolietOptionOf(const String& mkisofsArgs)
{
    String joliet = "-joliet";
    // The last matching word wins: "-joliet -joliet-long" leaves "-joliet-long".
    for (const String& word : argumentWords(mkisofsArgs))
        if (word.startsWith(joliet))
            joliet = word;
    return joliet;
}

// The code points of UTF-8 text; nothing when it is not UTF-8 (overlong forms, surrogates and
// values beyond U+10FFFF are not).
std::optional<std::vector<unsigned>> decodeUTF8(std::string_view text)
{
    std::vector<unsigned> codes;
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte tells how many bytes follow; -1 marks a continuation byte or an invalid
        // lead. The bounds check below keeps a sequence cut off at the end of the text from being
        // read past it.
        int extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
        if (extra < 0 || (extra > 0 && i + static_cast<size_t>(extra) >= text.size()))
            return std::nullopt;
        // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for one, two or
        // three following bytes. For C3 A9 that is 3, and (3 << 6) | 0x29 gives U+00E9.
        unsigned code = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra; k++) {
            unsigned char next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            if ((next & 0xC0) != 0x80)
                return std::nullopt;
            code = (code << 6) | (next & 0x3F);
        }
        // The smallest code that needs each length; a lower one is an overlong form, such as C0 80
        // for U+0000.
        static const unsigned smallest[] = { 0, 0x80, 0x800, 0x10000 };
        if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return std::nullopt;
        codes.push_back(code);
        i += static_cast<size_t>(extra) + 1;
    }
    return codes;
}

} // namespace

NameRules nameRules(const String& mkisofsArgs, bool joliet, bool mkisofsUTF8)
{
    NameRules rules;
    rules.utf8 = mkisofsUTF8;
    std::vector<String> words = argumentWords(mkisofsArgs);
    // Stops one word early because the option needs a value after it. When the option occurs more
    // than once, the last one counts.
    for (size_t i = 0; i + 1 < words.size(); i++)
        if (words[i] == "-input-charset")
            rules.utf8 = words[i + 1].equalsIgnoreCase("utf-8") || words[i + 1].equalsIgnoreCase("utf8");
    rules.joliet = joliet;
    rules.jolietLength = jolietOptionOf(mkisofsArgs) == "-joliet-long" ? 103 : 64;
    return rules;
}

std::optional<String> nameProblem(std::string_view name, const NameRules& rules)
{
    std::optional<std::vector<unsigned>> codes = decodeUTF8(name);
    // After this check a UTF-8 rule set implies that codes holds a value, which the dereferences
    // at the end rely on. It applies without Joliet too.
    if (rules.utf8 && !codes)
        return String("is not UTF-8; rename it");
    if (!rules.joliet)
        return std::nullopt;
    const char* withoutJoliet = " or burn without Joliet";
    if (!rules.utf8) {
        // Read as Latin-1, each byte is a character of the Joliet name.
        if (codes && std::any_of(codes->begin(), codes->end(), [](unsigned code) { return code > 0xFF; }))
            return String("is UTF-8, which the mkisofs in use cannot write into Joliet; rename it") + withoutJoliet;
        // Counts bytes, because each is one character under Latin-1; the UTF-8 branch below counts
        // code points instead.
        if (name.size() > static_cast<size_t>(rules.jolietLength))
            return "is longer than the " + String::valueOf(rules.jolietLength) + " characters Joliet holds; shorten it" + withoutJoliet;
        return std::nullopt;
    }
    // Joliet stores names in 16-bit units, so characters beyond U+FFFF, such as most emoji, are
    // refused.
    if (std::any_of(codes->begin(), codes->end(), [](unsigned code) { return code > 0xFFFF; }))
        return String("has a character Joliet cannot hold; rename it") + withoutJoliet;
    if (codes->size() > static_cast<size_t>(rules.jolietLength))
        return "is longer than the " + String::valueOf(rules.jolietLength) + " characters Joliet holds; shorten it" + withoutJoliet;
    return std::nullopt;
}

String printableName(std::string_view name)
{
    String out;
    size_t i = 0;
    while (i < name.size()) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        // A sequence is copied whole only if it is complete and decodes; otherwise just its first
        // byte is escaped and the scan resumes at the next one, so valid text after a bad byte
        // survives. A line feed comes out as \x0A.
        if (length > 1 && i + length <= name.size() && decodeUTF8(name.substr(i, length))) {
            out.append(name.substr(i, length));
            i += length;
            continue;
        }
        if (c >= 0x20 && c < 0x7F) {
            out.append(static_cast<char>(c));
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out.append(hex);
        }
        i++;
    }
    return out;
}

Capacity capacityOf(const MediumInfo& medium)
{
    // Sectors in units of 512 bytes; halving then gives kilobytes. With 2048-byte sectors the
    // factor is 4, so each block counts 2 KB.
    long long factor = medium.sectorSize / 512;
    Capacity c;
    c.total = factor * medium.blocksTotal / 2;
    c.current = factor * medium.blocksCurrent / 2;
    // Equal totals are taken as a medium without an earlier session. With 100000 blocks remaining
    // there, 88750 are usable, which is 177500 KB; when the reserve exceeds what remains, free is
    // 0 rather than negative.
    long long reserve = medium.blocksTotal == medium.blocksCurrent ? 11250 : 6750;
    long long freeBlocks = medium.blocksRemaining - reserve;
    c.free = freeBlocks > 0 ? factor * freeBlocks / 2 : 0;
    return c;
}

String capacityHint(const MediumInfo& medium)
{
    Capacity c = capacityOf(medium);
    return String("capacity ") + String::valueOf(c.total) + " " + String::valueOf(c.current) + " " + String::valueOf(c.free);
}

String trackHint(int writtenMB, int totalMB)
{
    return String("Track 01: ") + String::valueOf(writtenMB) + " of " + String::valueOf(totalMB);
}

// 120 ticks of an estimated 240 seconds give 50; the cap holds the display at 100 when fixation
// takes longer.
int fixationPercent(int ticks, int fixationSeconds)
{
    int seconds = fixationSeconds < 1 ? 240 : fixationSeconds;
    int percent = ticks * 100 / seconds;
    return percent > 100 ? 100 : percent;
}

// Integer arithmetic throughout. "fast" at speed 4 gives 60 + 9 = 69, then 82 seconds; another
// mode with 360000 blocks at speed 10 gives 480 + 9 = 489, then 586. Without a block count the
// result is 5760 at any speed.
int blankEstimateSeconds(const String& mode, long long blocksTotal, int speed)
{
    int s = speed > 0 ? speed : 1;
    long long base;
    if (mode.indexOf("fast") >= 0)
        base = 240 / s + 9;
    else if (blocksTotal > 0)
        base = (blocksTotal / 75) / s + 9;
    else
        base = 4800;
    return static_cast<int>(base * 12 / 10);
}

// Stops at 99 because the estimate may run out before the blanking ends. An estimate of 0 or less
// gives 99 at once and avoids the division.
double blankPercent(long long elapsedSeconds, int estimateSeconds)
{
    if (estimateSeconds <= 0)
        return 99.0;
    double percent = static_cast<double>(elapsedSeconds) * 100.0 / estimateSeconds;
    return percent > 99.0 ? 99.0 : percent;
}

// The words are searched in this order, so "all" wins over "fast" if both appear. The leading
// blank keeps a match from starting inside a word, but longer words that begin the same way match
// as well.
String blankModeOf(const String& commandLine)
{
    if (commandLine.indexOf(" all") >= 0)
        return "all";
    if (commandLine.indexOf(" fast") >= 0)
        return "fast";
    if (commandLine.indexOf(" session") >= 0)
        return "session";
    return "help";
}

std::optional<String> preparerKey(const String& preparer)
{
    if (preparer.length() < 5 || !preparer.substring(0, 5).equalsIgnoreCase("Key: "))
        return std::nullopt;
    // The prefix check has already established ": " at index 3, so the key starts at 5: "Key: abc,
    // Org" has its comma at 8 and yields "abc".
    int colon = preparer.indexOf(": ");
    int comma = preparer.indexOf(", ", colon + 2);
    if (comma < 0)
        return String();
    return preparer.substring(colon + 2, comma);
}

// "///... 700 a b *" gives size 700 and text "700 a b". The sector need not end in NUL, as every
// read is bounded by length.
std::optional<Placeholder> parsePlaceholderSector(const char* sector, int length)
{
    static const char prefix[] = "///... ";
    const int prefixLength = sizeof prefix - 1;
    if (length < prefixLength || memcmp(sector, prefix, prefixLength) != 0)
        return std::nullopt;
    int i = prefixLength;
    int digits = i;
    long long size = 0;
    // Eighteen digits always fit a long long; a longer number stops here and then fails the test
    // for the blank.
    while (i < length && sector[i] >= '0' && sector[i] <= '9' && i - digits < 18)
        size = size * 10 + (sector[i++] - '0');
    if (i == digits || i >= length || sector[i] != ' ')
        return std::nullopt;
    int nameStart = i + 1;
    // The name runs up to the blank before "*".
    for (int k = nameStart; k + 1 < length; k++) {
        if (sector[k] == ' ' && sector[k + 1] == '*') {
            if (k == nameStart)
                return std::nullopt;
            Placeholder p;
            p.size = size;
            p.text = String(sector + digits, k - digits);
            return p;
        }
        // A NUL before the closing " *" means this is no placeholder; the rest of the sector is
        // not searched.
        if (sector[k] == '\0')
            return std::nullopt;
    }
    return std::nullopt;
}

String dateVolumeID(time_t now, bool HFS)
{
    String id = localTime(now, "%Y-%m-%d %H:%M");
    // The colon is the path separator of HFS and can't be part of a volume name.
    if (HFS)
        id = id.replace(':', '_');
    return cut(id, 32);
}

String publisherText(time_t burnStart, const String& userId, const String& organization)
{
    // 128 is the size of the publisher field in ISO 9660. The organization comes last, so it is
    // the first to be shortened.
    return cut(localTime(burnStart, "%Y%m%d %H:%M:%S") + ", User: " + userId + ", Org: " + organization, 128);
}

std::vector<String> bootImageArgs(const String& bootImage, long long size)
{
    std::vector<String> args { "-eltorito-boot", bootImage, "-eltorito-catalog" };
    int slash = bootImage.lastIndexOf('/');
    // The catalog goes beside the boot image: "isolinux/isolinux.bin" gives "isolinux/boot.cat".
    // An image in the root gives "/boot.cat".
    String catalog = slash > 0 ? bootImage.substring(0, slash) + "/boot.cat" : String("/boot.cat");
    args.push_back(catalog);
    // The sizes of 1200, 1440 and 2880 KB floppies: mkisofs emulates a floppy by default, so no
    // further option is needed. From 10 MB up the image boots as a hard disk; any other size,
    // including the -1 of a missing file, boots without emulation.
    if (size == 1228800 || size == 1474560 || size == 2949120)
        return args;
    args.push_back(size >= 10485760 ? "-hard-disk-boot" : "-no-emul-boot");
    return args;
}

std::vector<String> buildMkisofsArgs(const MkisofsArgsInput& in)
{
    std::vector<String> args;
    if (in.printSize)
        args.push_back("-print-size");
    // The configured Joliet word is held back instead of copied, so that it appears once and only
    // if the job wants Joliet; otherwise it is dropped.
    String joliet = "-joliet";
    for (const String& word : argumentWords(in.mkisofsArgs)) {
        if (word.startsWith(joliet))
            joliet = word;
        else
            args.push_back(word);
    }
    for (const String& arg : in.largeFileArgs)
        args.push_back(arg);
    for (const String& arg : in.bootArgs)
        args.push_back(arg);
    if (in.HFS)
        args.push_back("-hfs");
    if (in.joliet)
        args.push_back(joliet);
    args.push_back("-follow-links");
    args.push_back("-full-iso9660-filenames");
    if (in.rockRidge)
        args.push_back("-rational-rock");
    // A charset in the configured words takes precedence; nameRules judges names by the same
    // choice.
    if (in.mkisofsArgs.indexOf("-input-charset") < 0) {
        args.push_back("-input-charset");
        args.push_back(in.utf8 ? "utf-8" : "iso8859-1");
    }
    args.push_back("-verbose");
    args.push_back("-gui");
    if (!in.outputFile.isEmpty()) {
        args.push_back("-o");
        args.push_back(in.outputFile);
    }
    args.push_back("-volid");
    args.push_back(in.volumeID.isEmpty() ? dateVolumeID(in.now, in.HFS) : cut(in.volumeID, 32));
    args.push_back("-preparer");
    args.push_back(cut(in.preparer, 128));
    args.push_back("-publisher");
    args.push_back(publisherText(in.burnStart, in.userId, in.organization));
    // "-C" gives mkisofs the start of the last session and the address where the new one begins,
    // so that block addresses in the image fit its place on the disc. "-M" also merges the earlier
    // session's files; without it they don't appear in the new tree.
    if (in.multisession && in.nextWritableAddress > 0) {
        args.push_back("-C");
        args.push_back(String::valueOf(in.sessionStart) + "," + String::valueOf(in.nextWritableAddress));
        if (in.importPrevious) {
            args.push_back("-M");
            args.push_back(in.device);
        }
    }
    // mkisofs puts the contents of these directories into the disc root together with those of
    // ".", the directory it is started in. That is how SHA256SUMS gets there without being added
    // to the session.
    if (!in.defaultFilesDir.isEmpty())
        args.push_back(in.defaultFilesDir);
    if (!in.manifestDir.isEmpty())
        args.push_back(in.manifestDir);
    args.push_back(".");
    return args;
}

std::vector<String> buildCdrecordArgs(const CdrecordArgsInput& in)
{
    // The configured words come first, ahead of the options chosen for the job.
    std::vector<String> args = argumentWords(in.cdrecordArgs);
    if (in.overburn)
        for (const String& word : argumentWords(in.overburnSupportArgs))
            args.push_back(word);
    if (!in.DAO && in.wantsTAO)
        args.push_back("-tao");
    if (in.burnFree)
        args.push_back("driveropts=burnfree");
    if (in.dummy)
        args.push_back("-dummy");
    if (in.gracetime >= 0)
        args.push_back(String("gracetime=") + String::valueOf(in.gracetime));
    if (in.multi)
        args.push_back("-multi");
    if (in.speed > 0)
        args.push_back(String("speed=") + String::valueOf(in.speed));
    args.push_back("-v");
    if (in.directory) {
        // The image arrives on standard input, so its size must be announced beforehand; "-waiti"
        // keeps cdrecord from opening the writer until data is there. Images below 512 sectors are
        // padded up to that: 200 extents give "tsize=200s" and "padsize=312s", and 512 or more get
        // no padding.
        if (in.onTheFly) {
            args.push_back(String("tsize=") + String::valueOf(in.totalExtents) + "s");
            args.push_back("-waiti");
            if (512 - in.totalExtents > 0)
                args.push_back(String("padsize=") + String::valueOf(512 - in.totalExtents) + "s");
            args.push_back("-data");
            args.push_back("-");
        } else {
            args.push_back("-data");
            args.push_back(in.imageFile);
        }
        return args;
    }
    // The first track decides for the whole list, so audio and data tracks can't be mixed. An
    // empty list takes the data branch.
    if (!in.tracks.empty() && in.tracks.front().indexOf(".wav") >= 0) {
        args.push_back("-pad");
        if (in.DAO)
            args.push_back("-dao");
        // "-useinfo" makes cdrecord read the .inf files that accompany the tracks, and "-text"
        // writes CD-TEXT from them.
        if (in.hasTrackInfo) {
            args.push_back("-text");
            args.push_back("-useinfo");
        }
    } else {
        args.push_back("-data");
        args.push_back("padsize=64s");
    }
    for (const String& track : in.tracks)
        args.push_back(track);
    return args;
}
