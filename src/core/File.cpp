/*
 * Gathers path handling, tree checks, whole-file reads and writes, and a reversible spelling of
 * text as file names. Both tree checks run through walkTree and differ only in the test they pass
 * it. The atomic write completes a temporary file and renames it as the last step, so readers see
 * the old content or the new. unescapeNameComponent checks its result by escaping it again, so the
 * two functions must change together.
 */
#include "core/File.h"

#include "core/SystemCall.h"
#include "core/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

File::File(const String& path)
{
    int end = path.length();
    while (end > 1 && path.charAt(end - 1) == '/')
        --end;
    m_path = path.substring(0, end);
}

String File::getName() const
{
    int slash = m_path.lastIndexOf('/');
    return slash < 0 ? m_path : m_path.substring(slash + 1);
}

String File::getParent() const
{
    int slash = m_path.lastIndexOf('/');
    if (slash < 0)
        return String();
    return slash == 0 ? String("/") : m_path.substring(0, slash);
}

bool File::exists() const
{
    struct stat st;
    return ::stat(m_path.c_str(), &st) == 0;
}

bool File::isDirectory() const
{
    struct stat st;
    return ::stat(m_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void makeParentDirs(const String& path)
{
    if (path.length() > 1023)
        return;
    std::string p = path.str();
    // Starting at 1 skips a leading slash: /a/b/c makes /a, then /a/b, parents first since mkdir
    // creates one level.
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] != '/')
            continue;
        std::string dir = p.substr(0, i);
        ::mkdir(dir.c_str(), 0700);
    }
}

namespace {

// Tests path first, then its entries while depth lasts; depth 0 tests path alone. Entries are
// examined with lstat, so a link below the top is tested itself and not walked into, which keeps
// the walk inside the tree.
template <typename Check> int walkTree(const String& path, int depth, bool follow, Check&& check)
{
    struct stat st;
    int r = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (r != 0 || !check(path, st))
        return -1;
    if (!S_ISDIR(st.st_mode) || depth < 1)
        return 0;
    auto names = directoryEntries(path);
    if (!names)
        return -1;
    for (const String& name : *names)
        if (walkTree(path + "/" + name, depth - 1, false, check) != 0)
            return -1;
    return 0;
}

} // namespace

int isTreeOwnedBy(const String& path, uid_t uid, int depth)
{
    return walkTree(path, depth, true, [uid](const String&, const struct stat& st) { return st.st_uid == uid; });
}

int isTreeAccessible(const String& path, uid_t uid, gid_t gid, int depth)
{
    return walkTree(path, depth, true, [uid, gid](const String&, const struct stat& st) {
        mode_t bits;
        // Only the first matching class counts, as in the kernel's usual check: an owner with mode
        // 0066 is refused although others could write. Bits 4 and 2 must both be set; execute is
        // not looked at.
        if (st.st_uid == uid)
            bits = (st.st_mode >> 6) & 7;
        else if (st.st_gid == gid)
            bits = (st.st_mode >> 3) & 7;
        else
            bits = st.st_mode & 7;
        return (bits & 6) == 6;
    });
}

int readInt32LE(FILE* file)
{
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        int c = fgetc(file);
        if (c == EOF)
            throw Exception("Unexpected end of input stream");
        // Shifting as unsigned lets the top byte reach the sign bit: 01 02 00 00 gives 513, four
        // FF bytes give -1.
        value |= static_cast<unsigned>(c) << (8 * i);
    }
    return static_cast<int>(value);
}

void writeFileAtomically(const String& path, std::string_view content, mode_t mode)
{
    File file(path);
    String dir = file.getParent();
    if (dir.isEmpty())
        dir = ".";
    // The temporary file lies in the target's directory because rename cannot cross file systems.
    String pattern = dir + "/." + file.getName() + ".XXXXXX";
    std::string name = pattern.str();
    UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd)
        throw systemError("mkstemp", name);
    auto fail = [&](const char* call) {
        // Saved first, since unlink may overwrite errno.
        int error = errno;
        ::unlink(name.c_str());
        return systemError(call, name, error);
    };
    struct stat old;
    // mkostemp creates the file with mode 0600, so the mode has to be set in either case; fchmod
    // ignores the umask.
    if (::stat(path.c_str(), &old) == 0) {
        if (::fchmod(fd.get(), old.st_mode & 07777) != 0)
            throw fail("fchmod");
        // Users other than root usually may not give files away, so for them a refused fchown is
        // passed over and the replacement goes on.
        if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && ::geteuid() == 0)
            throw fail("fchown");
    } else if (::fchmod(fd.get(), mode) != 0) {
        throw fail("fchmod");
    }
    if (writeAll(fd.get(), content.data(), content.size()) != content.size())
        throw fail("write");
    // The data must be on disk before the rename, or a crash could leave the name on an incomplete
    // file.
    if (::fsync(fd.get()) != 0)
        throw fail("fsync");
    fd.reset();
    if (::rename(name.c_str(), path.c_str()) != 0)
        throw fail("rename");
}

std::optional<std::vector<String>> directoryEntries(const String& path)
{
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir)
        return std::nullopt;
    std::vector<String> names;
    while (struct dirent* entry = ::readdir(dir.get())) {
        std::string_view name(entry->d_name);
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    return names;
}

bool readWholeFile(const String& path, String& content)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    String result;
    char buffer[8192];
    for (;;) {
        ssize_t n = readSome(fd.get(), buffer, sizeof buffer);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        result.append(std::string_view(buffer, static_cast<size_t>(n)));
    }
    // Assigned only after the end was reached, so a failed read leaves the caller's string as it
    // was.
    content = std::move(result);
    return true;
}

namespace {

bool needsEscape(unsigned char c, std::string_view reserved)
{
    return c == '%' || c == '/' || c < 0x20 || c == 0x7f || reserved.find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

String escapeNameComponent(std::string_view text, std::string_view reserved)
{
    static const char digits[] = "0123456789ABCDEF";
    bool onlyDots = text == "." || text == "..";
    String name;
    for (char byte : text) {
        unsigned char c = static_cast<unsigned char>(byte);
        if (needsEscape(c, reserved) || onlyDots) {
            name.append('%');
            name.append(digits[c >> 4]);
            name.append(digits[c & 15]);
        } else {
            name.append(byte);
        }
    }
    return name;
}

std::optional<String> unescapeNameComponent(std::string_view name, std::string_view reserved)
{
    String text;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            text.append(name[i]);
            continue;
        }
        // Both digits must lie inside name: %4 at the end is refused before anything past it is
        // read.
        int high = i + 2 < name.size() ? hexValue(name[i + 1]) : -1;
        int low = high >= 0 ? hexValue(name[i + 2]) : -1;
        if (low < 0)
            return std::nullopt;
        text.append(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // Only the one spelling escapeNameComponent makes counts.
    if (escapeNameComponent(text.view(), reserved).view() != name)
        return std::nullopt;
    return text;
}
