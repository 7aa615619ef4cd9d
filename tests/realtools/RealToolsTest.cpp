// The real-mode code paths end to end against programs nobody here wrote: the daemon with
// simulation off, cdrskin as cdrecord and genisoimage as mkisofs, two writers on regular files
// ("stdio:PATH"), run under an unprivileged account as cdrskin demands. Every flow is read back
// with isoinfo and compared byte for byte. Audio CDs and DVDs stay with the stand-ins: cdrskin
// refuses audio on a file, and growisofs cannot write to one.

#include "DiscFixture.h"
#include "JobLines.h"
#include "TestFiles.h"

#include "client/ProtocolClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using ::testing::Contains;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

namespace {

// Drives the daemon through one burning flow per test and compares what ends up in two regular
// files that stand for discs. SetUp builds the sandbox: blank disc files, a wrapper around the
// burning program, root-owned tools, configuration, and ownership handed to the service account.
// The test body then starts the daemon, connects, and calls the method the Flow parameter points
// to. Flows build on the same steps: upload or uploadImage fills a session, burn selects a writer
// and writes, and expectOnDisc reads the files back. Configuration has to be in place before the
// daemon starts.
const char* const cdrskin = "/usr/bin/cdrskin";
const char* const account = "zedtest";

// Built once, so upload and the later comparison use the same bytes. data/large.bin has 2097229
// bytes, that is 1024 sectors of 2048 bytes plus 77, so its last sector is partly filled. The size
// checks in copy and readImage rely on this tree exceeding 2 MiB.
const std::vector<Upload>& firstTree()
{
    static const std::vector<Upload> files = {
        { "readme.txt", "the first session\n" },
        { "data/large.bin", bytesOfSize(2 * 1024 * 1024 + 77, 3) },
    };
    return files;
}

// Shares the directory data with firstTree but no file path, so secondSession can expect both
// trees on one disc and blanking can tell the old tree from the new.
const std::vector<Upload>& secondTree()
{
    static const std::vector<Upload> files = {
        { "second.txt", "the second session\n" },
        { "data/more.bin", bytesOfSize(300 * 1024 + 5, 4) },
    };
    return files;
}

// The account the daemon runs under: made when missing; nothing when that fails.
std::optional<std::pair<uid_t, gid_t>> serviceAccount()
{
    // A present account is used as it is; useradd runs just when the lookup finds nothing.
    if (::getpwnam(account) == nullptr) {
        std::string command = std::string("useradd --system --user-group --no-create-home --shell /usr/sbin/nologin ") + account
            + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0)
            return std::nullopt;
    }
    // Looked up again because the ids of an account just made are not known yet. The ids are
    // copied out on return, since getpwnam's result lies in storage that later calls may
    // overwrite.
    struct passwd* pw = ::getpwnam(account);
    if (pw == nullptr)
        return std::nullopt;
    return std::pair { pw->pw_uid, pw->pw_gid };
}

// Declared ahead because Flow holds a pointer to a member of the fixture, while the fixture in
// turn takes Flow as its parameter type.
class RealTools;

// One flow: a method of the fixture, run against a fresh daemon.
struct Flow {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    bool imageOnTheFly;
    void (RealTools::*run)(ProtocolClient&);
};

// GoogleTest finds this by argument-dependent lookup and prints the flow's name in messages, where
// it would otherwise dump the struct's raw bytes.
void PrintTo(const Flow& flow, std::ostream* out) { *out << flow.name; }

// GoogleTest makes a new fixture object for each flow, so no disc content, log or configuration
// carries over from one flow to the next.
class RealTools : public ::testing::TestWithParam<Flow> {
protected:
    void SetUp() override
    {
        if (::access(cdrskin, X_OK) != 0)
            GTEST_SKIP() << "cdrskin is not installed (scripts/install-deps installs it)";
        if (std::system("which isoinfo >/dev/null 2>&1") != 0 || std::system("which genisoimage >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "isoinfo and genisoimage are not installed (scripts/install-deps)";
        // Checked before serviceAccount, which may have to create an account, and before the chown
        // calls below; both need root.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: the daemon runs under an account of its own, with set-user-id root copies of the "
                            "verify tool and the privileged helper";
        std::optional<std::pair<uid_t, gid_t>> ids = serviceAccount();
        if (!ids)
            GTEST_SKIP() << "no account " << account << " and useradd could not make one";
        m_uid = ids->first;
        m_gid = ids->second;
        // The account must reach the sandbox: every directory above it open to others.
        for (fs::path dir = fs::path(box.root()).parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
            // Search permission for others is enough to pass through a directory. For a sandbox at
            // /tmp/a/b the loop checks /tmp/a and /tmp. The sandbox's own directory is left out,
            // since it is given to the account below.
            struct stat st;
            if (::stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH))
                GTEST_SKIP() << "the account " << account << " cannot reach the sandbox below " << dir << " (set TMPDIR)";
        }

        // The discs: an empty file is a blank disc.
        for (int drive = 0; drive < 2; drive++)
            box.writeFile("discs/" + std::to_string(drive) + ".iso", "");
        // cdrskin itself, behind a wrapper that can spoil one byte of the next data track it
        // writes, as a faulty drive would.
        fs::remove(box.path("tools/cdrecord"));
        // The byte to spoil sits halfway into the disc file and becomes 255 minus its value, which
        // always differs: 200 becomes 55, written through the octal escape \67. conv=notrunc keeps
        // the rest of the file. The flag is removed first, so one flag spoils one write, and a
        // failed write or one without -data leaves it in place. The exit status stays cdrskin's,
        // so the server sees a successful burn.
        box.writeFile("tools/cdrecord",
            "#!/bin/sh\n"
            "flag=" + box.path("flip-next-write") + "\n"
            "file=\n"
            "data=\n"
            "for a in \"$@\"; do case \"$a\" in dev=stdio:*) file=${a#dev=stdio:} ;; -data) data=1 ;; esac; done\n"
            + cdrskin + " \"$@\"\n"
            "status=$?\n"
            "if [ $status -eq 0 ] && [ -n \"$data\" ] && [ -e \"$flag\" ]; then\n"
            "  rm -f \"$flag\"\n"
            "  offset=$(( $(stat -c %s \"$file\") / 2 ))\n"
            "  byte=$(dd if=\"$file\" bs=1 skip=$offset count=1 2>/dev/null | od -An -tu1 | tr -d ' ')\n"
            "  printf \"\\\\$(printf %o $(( 255 - byte )))\" | dd of=\"$file\" bs=1 seek=$offset conv=notrunc 2>/dev/null\n"
            "fi\n"
            "exit $status\n");
        fs::permissions(box.path("tools/cdrecord"), fs::perms(0755));
        // The programs that must run as root: root-owned set-user-id copies.
        for (const char* tool : { "DAZovudaz", "DORezorUrad" }) {
            // Copies are changed, so the built programs keep their owner and mode.
            std::string copy = box.path(std::string("tools/") + tool);
            fs::copy_file(box.binDir() + "/" + tool, copy);
            ASSERT_EQ(::chown(copy.c_str(), 0, 0), 0);
            // Must follow chown, which can clear the set-user-id bit on an executable.
            ASSERT_EQ(::chmod(copy.c_str(), 04755), 0);
        }

        box.setConfig("simulation", "false");
        // The semicolon parts the two writers. Their order has to agree with writerName: the entry
        // with disc 0 comes first and is addressed as writer 1.
        box.setConfig("devices", "stdio:" + disc(0) + " stdio:" + disc(0) + "; stdio:" + disc(1) + " stdio:" + disc(1));
        box.setConfig("verifyPath", box.path("tools/DAZovudaz"));
        box.setConfig("rootGatePath", box.path("tools/DORezorUrad"));
        box.setConfig("cdrdao", "false");
        box.setConfig("ejectOnReservation", "false");
        box.setConfig("ejectOnDone", "false");
        box.setConfig("imageOnTheFly", "false");
        box.setConfig("waitForCD", "1");
        // An account that existed before may have a primary group of another name, so the name is
        // looked up by id. The account's name serves when the group has no entry.
        std::string group = ::getgrgid(m_gid) ? std::string(::getgrgid(m_gid)->gr_name) : std::string(account);
        box.setRootConfig(std::string("user = ") + account + "\ngroup = " + group + "\nsetuid = false\n");
        // Written before the loop below, so that the files exist when ownership is handed out.
        box.writeConfigFiles();
        // The daemon's account must reach every file of the sandbox but the root-owned tools and
        // the root configuration, which the server refuses unless only root may change it.
        for (const auto& entry : fs::recursive_directory_iterator(box.root())) {
            std::string name = entry.path().filename().string();
            // The tools are matched by file name, the configuration by full path. Giving a tool to
            // the account would take away its root rights, as set-user-id acts for the file's
            // owner. Other entries inside the configuration directory still change hands.
            if (name != "DAZovudaz" && name != "DORezorUrad" && entry.path() != box.configDir() && entry.path() != box.rootConfigFile()) {
                // lchown changes a symbolic link itself, so a link that leads out of the sandbox
                // leaves its target's owner alone.
                ASSERT_EQ(::lchown(entry.path().c_str(), m_uid, m_gid), 0) << entry.path();
            }
        }
        // The iterator yields what lies below the root but not the root itself.
        ASSERT_EQ(::chown(box.root().c_str(), m_uid, m_gid), 0);
    }

    std::string disc(int drive) const { return box.path("discs/" + std::to_string(drive) + ".iso"); }
    // Writers are numbered from 1 and drives here from 0, so drive 0 is the writer whose name
    // starts with "1 ".
    std::string writerName(int drive) const { return std::to_string(drive + 1) + " YOYODYNE WARP DRIVE FX01"; }

    // Searches the whole log, so a hit may come from any earlier command of the flow, and a check
    // that a text is absent covers everything logged so far.
    bool logged(const std::string& text) { return box.log().find(text) != std::string::npos; }

    // The returned client belongs to the connection, so the caller keeps the connection in a
    // variable for as long as it uses the client.
    ProtocolClient& open(Sandbox::Client& connection)
    {
        ProtocolClient& client = connection.protocol();
        client.open().requireOK();
        client.setProtocol(4).requireOK();
        return client;
    }

    // Opens a new session and leaves it ready for burn. Rock Ridge is switched on because
    // expectOnDisc looks the files up by their Rock Ridge names.
    void upload(ProtocolClient& client, const std::string& session, const std::vector<Upload>& files)
    {
        client.command("newSession", { String(session) }).requireOK();
        for (const Upload& file : files)
            client.putFile(String(file.name), file.contents, 0644, 1500000000).requireOK();
        client.command("setRockRidge").requireOK();
    }

    // A session whose one track is an ISO image of the files, made here by genisoimage.
    std::string uploadImage(ProtocolClient& client, const std::string& session, const std::vector<Upload>& files)
    {
        for (const Upload& file : files)
            box.writeFile("image-source/" + file.name, file.contents);
        std::string image = box.path("source.iso");
        // EXPECT rather than ASSERT, here and in burn: a fatal assertion returns without a value,
        // which a function with a result does not allow.
        EXPECT_EQ(std::system(("genisoimage -quiet -R -J -V SOURCE -o " + shellQuoted(image) + " " + shellQuoted(box.path("image-source"))).c_str()), 0);
        std::string data = readTextFile(image);
        client.command("newSession", { String(session) }).requireOK();
        // The track's length is announced ahead of its bytes. Rock Ridge and Joliet are already
        // inside the image, so no session option is set for them.
        client.commandWithData("putTrack", { "iso", String::valueOf(static_cast<long long>(data.size())) }, data).requireOK();
        return data;
    }

    // Burns on the drive; the reply's lines, the final one last.
    std::vector<std::string> burn(ProtocolClient& client, int drive)
    {
        // Selected anew for each burn, so a flow can switch drives between calls, as readImage
        // does.
        client.command("setWriter", { String(writerName(drive)) }).requireOK();
        Reply reply = client.command("burnSession");
        std::vector<std::string> lines = texts(reply);
        EXPECT_TRUE(reply.ok) << ::testing::PrintToString(lines) << "\n" << box.log();
        return lines;
    }

    void expectOnDisc(const std::vector<Upload>& files, int drive)
    {
        std::string listing = capture("isoinfo -i " + shellQuoted(disc(drive)) + " -R -l 2>&1");
        for (const Upload& file : files) {
            // Errors are kept out of the output, so a file missing from the disc gives no data and
            // fails on its size, 0 instead of 18 for readme.txt. The listing is captured
            // beforehand to explain such a failure.
            std::string data = capture("isoinfo -i " + shellQuoted(disc(drive)) + " -R -x " + shellQuoted("/" + file.name) + " 2>/dev/null");
            EXPECT_EQ(data.size(), file.contents.size()) << file.name << " on disc " << drive << "\n" << listing;
            // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of binary data.
            EXPECT_TRUE(data == file.contents) << file.name << " differs on disc " << drive;
        }
    }

public:
    // The flows are public because the table at the end takes their addresses outside the class.
    void imageFile(ProtocolClient& client);
    void onTheFly(ProtocolClient& client);
    void secondSession(ProtocolClient& client);
    void blanking(ProtocolClient& client);
    void copy(ProtocolClient& client);
    void readImage(ProtocolClient& client);
    void verify(ProtocolClient& client);
    void failure(ProtocolClient& client);
    void unicodeNames(ProtocolClient& client);

protected:
    Sandbox box;
    // Filled in by SetUp; verify needs the ids again for a file it creates later.
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

} // namespace

void RealTools::imageFile(ProtocolClient& client)
{
    std::string image = uploadImage(client, "image", firstTree());
    std::vector<std::string> lines = burn(client, 0);
    EXPECT_EQ(lines.back(), "OK cdrecord success");
    // cdrskin says "single session" of every write, but a file drive's disc stays appendable.
    EXPECT_THAT(lines, ::testing::Not(Contains("HINT CD was closed")));
    EXPECT_TRUE(logged("\"--allow_emulated_drives\"")) << "the server passes cdrskin's options itself";
    std::string written = readTextFile(disc(0));
    ASSERT_GE(written.size(), image.size());
    // Just the start is compared, since the disc file may be longer than the image. The size check
    // above makes sure there are enough bytes.
    EXPECT_TRUE(written.compare(0, image.size(), image) == 0) << "the disc starts with the image's bytes";
    EXPECT_TRUE(readTextFile(disc(1)).empty()) << "the other writer's disc is untouched";
}

// Needs a Flow with imageOnTheFly set, as the test body turns the option on before the daemon
// starts.
void RealTools::onTheFly(ProtocolClient& client)
{
    upload(client, "fly", firstTree());
    burn(client, 1);
    EXPECT_TRUE(logged("\"-waiti\"")) << "mkisofs fed cdrskin directly";
    expectOnDisc(firstTree(), 1);
}

// Only the second tree is uploaded for the second burn, so finding the first tree afterwards shows
// that the new session took over the old one's entries.
void RealTools::secondSession(ProtocolClient& client)
{
    upload(client, "first", firstTree());
    burn(client, 0);
    upload(client, "second", secondTree());
    burn(client, 0);
    EXPECT_TRUE(logged("\"-M\"")) << "the second session imports the first";
    // The log lists one argument a line: the one after "-M" is the file, without "stdio:".
    EXPECT_TRUE(std::regex_search(box.log(), std::regex("\"-M\"\n[^\n]*: \"" + disc(0) + "\"\n"))) << "-M gets the file without its prefix";
    expectOnDisc(firstTree(), 0);
    expectOnDisc(secondTree(), 0);
}

void RealTools::blanking(ProtocolClient& client)
{
    upload(client, "to-blank", firstTree());
    burn(client, 0);
    // Makes sure there was something to erase; otherwise the check for an empty volume below would
    // prove nothing.
    ASSERT_THAT(capture("isoinfo -i " + shellQuoted(disc(0)) + " -R -l 2>&1"), HasSubstr("readme.txt"));
    client.command("setWriter", { String(writerName(0)) }).requireOK();
    Reply blank = client.command("blank", { "fast" });
    std::vector<std::string> lines = texts(blank);
    ASSERT_TRUE(blank.ok) << ::testing::PrintToString(lines) << box.log();
    EXPECT_EQ(lines.back(), "OK cdrecord success");
    EXPECT_TRUE(isoVolume(readTextFile(disc(0))).empty()) << "no ISO 9660 volume is left on the disc";
    // The next session starts the disc anew, without the old one's files.
    upload(client, "after-blank", secondTree());
    burn(client, 0);
    expectOnDisc(secondTree(), 0);
    std::string listing = capture("isoinfo -i " + shellQuoted(disc(0)) + " -R -l 2>&1");
    EXPECT_THAT(listing, ::testing::Not(HasSubstr("readme.txt"))) << listing;
}

void RealTools::copy(ProtocolClient& client)
{
    upload(client, "master", firstTree());
    burn(client, 0);
    std::string master = isoVolume(readTextFile(disc(0)));
    // Guards the comparison below: isoVolume gives an empty string for a blank disc, and two empty
    // volumes would compare equal.
    ASSERT_GT(master.size(), 2u * 1024 * 1024);
    client.command("setWriter", { String(writerName(1)) }).requireOK();
    Reply copy = client.command("burnCopy");
    std::vector<std::string> lines = texts(copy);
    ASSERT_TRUE(copy.ok) << ::testing::PrintToString(lines) << box.log();
    EXPECT_EQ(lines.back(), "OK cdrecord success");
    EXPECT_TRUE(isoVolume(readTextFile(disc(1))) == master) << "the copy's volume equals the master's";
    expectOnDisc(firstTree(), 1);
}

void RealTools::readImage(ProtocolClient& client)
{
    upload(client, "master", firstTree());
    burn(client, 0);
    std::string master = isoVolume(readTextFile(disc(0)));
    ASSERT_GT(master.size(), 2u * 1024 * 1024);
    // A fresh session receives the image. The writer selected next is the one the disc is read
    // from.
    client.command("newSession", { "read" }).requireOK();
    client.command("setWriter", { String(writerName(0)) }).requireOK();
    Reply read = client.command("readImage");
    std::vector<std::string> lines = texts(read);
    ASSERT_TRUE(read.ok) << ::testing::PrintToString(lines) << box.log();
    // The hint counts units of 1024 bytes. A volume is made of 2048-byte sectors, so the division
    // leaves no rest: 1228 sectors are 2514944 bytes, or 2456.
    EXPECT_THAT(lines, Contains("HINT size/KB " + std::to_string(master.size() / 1024)));
    EXPECT_FALSE(logged("readom")) << "a file drive is read without readcd";
    // The session read holds the disc: burnt onto the other writer it gives an equal disc.
    burn(client, 1);
    EXPECT_TRUE(isoVolume(readTextFile(disc(1))) == master) << "the disc burnt from the read session equals the master";
    expectOnDisc(firstTree(), 1);
}

void RealTools::verify(ProtocolClient& client)
{
    upload(client, "good", firstTree());
    client.command("setVerify").requireOK();
    std::vector<std::string> lines = burn(client, 0);
    EXPECT_THAT(lines, Contains("HINT verifying"));
    EXPECT_EQ(lines.back(), "OK cdrecord success");

    // Created after the good burn, which would otherwise use up the flag and fail its
    // verification.
    box.writeFile("flip-next-write", "");
    // SetUp handed out ownership before this file existed, so it is passed to the account here.
    ASSERT_EQ(::chown(box.path("flip-next-write").c_str(), m_uid, m_gid), 0);
    upload(client, "spoilt", firstTree());
    client.command("setVerify").requireOK();
    client.command("setWriter", { String(writerName(1)) }).requireOK();
    // Sent directly, because burn expects success.
    Reply spoilt = client.command("burnSession");
    lines = texts(spoilt);
    // A flag that is gone shows that the wrapper reached its spoiling branch, so the error below
    // has the intended cause.
    EXPECT_FALSE(fs::exists(box.path("flip-next-write"))) << "the wrapper spoilt the disc";
    // data/large.bin fills most of the disc, so the byte halfway through falls inside it and a
    // single file differs.
    EXPECT_EQ(lines.back(), "ERR 1 verify errors") << ::testing::PrintToString(lines) << box.log();
}

void RealTools::failure(ProtocolClient& client)
{
    // A disc file cdrskin may not write: it gives up with a FATAL line and a non-zero exit.
    ASSERT_EQ(::chmod(disc(0).c_str(), 0444), 0);
    uploadImage(client, "refused", firstTree());
    client.command("setWriter", { String(writerName(0)) }).requireOK();
    Reply refused = client.command("burnSession");
    std::vector<std::string> lines = texts(refused);
    // The program's line is passed on behind "CDRECORD", and the final line repeats its reason
    // without the program's name and severity.
    EXPECT_THAT(lines, Contains("CDRECORD cdrskin: FATAL : burning failed.")) << box.log();
    EXPECT_EQ(lines.back(), "ERR burning failed.") << ::testing::PrintToString(lines);
}

// Names beyond Latin-1 keep every character, in Rock Ridge and in Joliet, and the progress of
// the real program never goes past all.
void RealTools::unicodeNames(ProtocolClient& client)
{
    // The literal is split after \xaf and \xb8 because a hex escape takes in every hex digit that
    // follows, and the letters c and d are such digits.
    const std::string name = "\xc3\x9cn\xc3\xaf" "c\xc3\xb8" "d\xc3\xa9_\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt"; // Ünïcødé_日本語.txt
    const std::vector<Upload> files = {
        { name, "unicode contents\n" },
        // Large enough for cdrskin to report its progress.
        { "\xe6\x97\xa5\xe6\x9c\xac/" + name, bytesOfSize(12 * 1024 * 1024 + 9, 5) },
    };
    upload(client, "unicode", files);
    client.command("setJoliet").requireOK();
    std::vector<std::string> lines = burn(client, 0);
    EXPECT_EQ(lines.back(), "OK cdrecord success");
    expectOnDisc(files, 0);
    std::string listing = capture("isoinfo -i " + shellQuoted(disc(0)) + " -R -f 2>/dev/null");
    // The slash and the line break enclose the name, so a shortened or lengthened one does not
    // match.
    EXPECT_THAT(listing, HasSubstr("/" + name + "\n"));
    // Joliet stores two bytes per character, the high one first: U+00DC becomes 00 dc and U+65E5
    // becomes 65 e5. The letters c and d are written as \x63 and \x64, as they would otherwise
    // join the escape \x00 before them.
    const char ucs2[] = "\x00\xdc\x00n\x00\xef\x00\x63\x00\xf8\x00\x64\x00\xe9\x00_\x65\xe5\x67\x2c\x8a\x9e\x00.\x00t\x00x\x00t";
    // The length is given because the array starts with a zero byte: taken as a C string it would
    // be empty, and an empty string is found in any file. One is subtracted for the terminating
    // zero.
    EXPECT_NE(readTextFile(disc(0)).find(std::string(ucs2, sizeof ucs2 - 1)), std::string::npos) << "the Joliet name";
    std::regex track("HINT Track 01: ([0-9]+) of ([0-9]+)");
    std::smatch match;
    int progress = 0;
    for (const std::string& line : lines)
        if (std::regex_match(line, match, track)) {
            progress++;
            EXPECT_LE(std::stoll(match[1]), std::stoll(match[2])) << line;
        }
    // Without a progress line the loop would check nothing and still pass.
    EXPECT_GT(progress, 0) << ::testing::PrintToString(lines);
}

TEST_P(RealTools, ReadsBackWhatWasWritten)
{
    const Flow& flow = GetParam();
    // SetUp has already written false, so just the flows that want the option on change it, and
    // they must do so before start.
    if (flow.imageOnTheFly)
        box.setConfig("imageOnTheFly", "true");
    ASSERT_TRUE(box.start()) << box.output() << box.log();
    Sandbox::Client connection = box.connect();
    ProtocolClient& client = open(connection);
    (this->*flow.run)(client);
}

// The last argument names the tests after their flows, so one shows up as
// ReadsBackWhatWasWritten/ImageFile instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Flows, RealTools,
    ::testing::Values(Flow { "ImageFile", false, &RealTools::imageFile }, Flow { "OnTheFly", true, &RealTools::onTheFly },
        Flow { "SecondSession", false, &RealTools::secondSession }, Flow { "Blanking", false, &RealTools::blanking },
        Flow { "BurnCopy", false, &RealTools::copy }, Flow { "ReadImage", false, &RealTools::readImage },
        Flow { "Verify", false, &RealTools::verify }, Flow { "CdrskinGivesUp", false, &RealTools::failure },
        Flow { "UnicodeNames", false, &RealTools::unicodeNames }),
    [](const ::testing::TestParamInfo<Flow>& info) { return std::string(info.param.name); });

