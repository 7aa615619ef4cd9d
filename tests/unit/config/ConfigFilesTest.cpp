// The files a load creates in the configuration directory, and the editor password file.
#include "ConfigSandbox.h"

#include "core/Exception.h"

#include <crypt.h>

using ConfigFiles = ConfigSandbox;

// makeConfig() meets no main file here, so the start writes one with the defaults. The test pins
// its text, then feeds it back through a reload to show that the writer and the parser agree.
TEST_F(ConfigFiles, DefaultConfigFileListsTheSettingsAndReadsBackCleanly)
{
    auto config = makeConfig();
    std::string text = read("/etc/config");
    EXPECT_EQ(fileMode(root + "/etc/config"), 0644u);
    // rfind with position 0 can match nowhere but at the start, so this is a prefix test: the
    // header and the first section must be the very first bytes.
    EXPECT_EQ(text.rfind("# Configuration of ZEDavuzov\n# See config.html for details\n\n\n# 1. Features\n\naudioCDSupport=on\ncdrdao=off\n", 0), 0u) << text;
    for (const std::string& line : std::initializer_list<std::string> { "\n# 2. Server\n\ngroup=", "\nportNo=12411\nlistenAddress=\nstatusPortNo=0\nmaxOpenConnections=10\nmaxConnectionsPerHost=4\n", "\nlogDir=" + root + "/log\n",
             "\n# 5. CD-ROM(s) and CD-writer(s)\n\ndefaultSpeed=0\nmaxSpeed=8\nuseBurnFree=on\n", "\ncdrecordPath=" + root + "/tools/cdrecord\n",
             "\n#eMailOnError=root@localhost\nlogLevel=1\n", "\nwaitForCD=10\n" })
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("cdrdaoPath"), std::string::npos) << "cdrdao is off";

    // Each line the writer produced goes through the parser now. The commented eMailOnError line
    // starts with # and is skipped, so it sets nothing.
    quietReload(*config);
    EXPECT_EQ(config->getErrorLevel(), 0) << config->getErrorText().c_str();

    // An existing file is left alone.
    writeConfig("portNo=999\n");
    // The one-line file must come back byte for byte: a start does not fill in the settings it
    // lacks.
    auto second = makeConfig();
    EXPECT_EQ(read("/etc/config"), "portNo=999\n");
}

TEST_F(ConfigFiles, HtmlListingUsesHeadingsAndLeavesOutTheAccount)
{
    writeConfig("eMailOnError=ops@example.org\ncdrdao=on\ndebug=x\"><b>y&z\n");
    auto config = makeConfig();
    std::string html = config->buildConfigText(true).str();
    // Values are shown as text, never as markup.
    EXPECT_NE(html.find("debug = x&quot;&gt;&lt;b&gt;y&amp;z<br>\n"), std::string::npos) << html;
    EXPECT_EQ(html.find("<b>y"), std::string::npos);
    EXPECT_EQ(html.rfind("<h2># 1. Features</h2>\naudioCDSupport = on<br>\ncdrdao = on<br>\n", 0), 0u) << html;
    // In the written file a blank line and group= follow this heading. Here portNo follows it
    // directly, which shows that the account is left out.
    EXPECT_NE(html.find("<h2># 2. Server</h2>\nportNo = 12411<br>\n"), std::string::npos) << html;
    EXPECT_NE(html.find("eMailOnError = ops@example.org<br>\n"), std::string::npos);
    // The path is listed because the file has cdrdao=on. With the default off the line is absent,
    // as the first test checks.
    EXPECT_NE(html.find("cdrdaoPath = " + root + "/tools/cdrdao<br>\n"), std::string::npos);
}

TEST_F(ConfigFiles, MessageFilesHaveTheirDefaultText)
{
    auto config = makeConfig();
    // Both are sent to clients: they name their files without the server's directories.
    EXPECT_EQ(read("/etc/greeting"), "Welcome to ZEDavuzov.\n\nThis is the contents of greeting in the configuration directory.\n");
    // @NO@, @NAME@ and @MINUTES@ must reach the file unreplaced, since this is the template an
    // administrator edits.
    EXPECT_EQ(read("/etc/insertCD.html"),
              "The CD-writer No. @NO@ (@NAME@) was reserved for @MINUTES@ minutes.\nPlease insert a CD-R(W) and wait until it is ejected!\n\n"
              "To change this default message edit the file\n   insertCD.html in the configuration directory\non the server.\n");
    write("/etc/greeting", "Hello\n", 0644);
    auto second = makeConfig();
    EXPECT_EQ(read("/etc/greeting"), "Hello\n");
}

TEST_F(ConfigFiles, FirstStartReplacesTheDefaultPasswordByARandomOne)
{
    auto config = makeConfig();
    std::string password = root + "/etc/password";
    std::string initial = read("/etc/password.initial");
    // An assertion, because the back() and substr() calls below need the length. "<missing>",
    // which read() gives for an absent file, also has nine characters; the newline check on the
    // next line tells the two apart.
    ASSERT_EQ(initial.size(), 9u) << initial;
    EXPECT_EQ(initial.back(), '\n');
    for (char c : initial.substr(0, 8))
        EXPECT_TRUE(c >= '0' && c <= 'z') << c;
    std::string clear = initial.substr(0, 8);
    // The file holds the password in the clear, so its owner alone may read it.
    EXPECT_EQ(fileMode(root + "/etc/password.initial"), 0600u);
    EXPECT_EQ(fileMode(password), 0600u);

    std::string stored = read("/etc/password");
    EXPECT_EQ(stored.find(clear), std::string::npos) << "only a hash is stored";
    EXPECT_EQ(stored[0], '$');
    // readPassword() returns the stored line without its newline, so the hash itself and not the
    // clear password comes back.
    EXPECT_EQ(config->readPassword().str() + "\n", stored);
    EXPECT_TRUE(config->checkPassword(clear.c_str()));
    EXPECT_FALSE(config->checkPassword(Config::defaultEditorPassword));
    EXPECT_FALSE(config->checkPassword(""));

    // A later start keeps the password.
    auto second = makeConfig();
    EXPECT_EQ(read("/etc/password"), stored);
    EXPECT_TRUE(second->checkPassword(clear.c_str()));

    // Another first start draws another password.
    unlink(password.c_str());
    // The same object sees that the file is gone, so the password is read from disk on the call
    // and not kept in memory. The fallback is the default password, which ensurePassword() then
    // takes as unset and replaces.
    EXPECT_EQ(config->readPassword(), Config::defaultEditorPassword);
    config->ensurePassword();
    EXPECT_NE(read("/etc/password.initial"), initial);
}

TEST_F(ConfigFiles, ChangingThePasswordStoresANewHashAndDropsTheInitialFile)
{
    auto config = makeConfig();
    std::string clear = read("/etc/password.initial").substr(0, 8);
    std::string before = read("/etc/password");
    // The trailing newline is dropped before hashing: "changed" passes below. checkPassword() does
    // no such trimming, so "changed\n" fails.
    config->writePassword("changed\n");
    // The clear password in this file stops working with the change, so the file goes too.
    EXPECT_EQ(read("/etc/password.initial"), "<missing>");
    EXPECT_TRUE(config->checkPassword("changed"));
    EXPECT_FALSE(config->checkPassword(clear.c_str()));
    EXPECT_FALSE(config->checkPassword("changed\n"));
    config->writePassword("changed");
    EXPECT_NE(read("/etc/password"), before);
    std::string hashedTwice = read("/etc/password");
    config->writePassword("changed");
    EXPECT_NE(read("/etc/password"), hashedTwice) << "every hash has its own salt";
}

TEST_F(ConfigFiles, PlainPasswordFileIsAcceptedAndRewrittenHashed)
{
    auto config = makeConfig();
    // Only the first line counts as the password; "rest" must not become part of it. The wide mode
    // 0644 is there for the next start to narrow.
    write("/etc/password", "secret\nrest", 0644);
    EXPECT_EQ(config->readPassword(), "secret");
    EXPECT_TRUE(config->checkPassword("secret"));
    EXPECT_FALSE(config->checkPassword("secreT"));
    // A longer candidate with the right beginning must fail, so the comparison has to cover the
    // whole string.
    EXPECT_FALSE(config->checkPassword("secret2"));

    // The next start stores it hashed, with the file's bits narrowed.
    auto second = makeConfig();
    std::string stored = read("/etc/password");
    EXPECT_EQ(stored.find("secret"), std::string::npos);
    EXPECT_EQ(fileMode(root + "/etc/password"), 0600u);
    EXPECT_TRUE(second->checkPassword("secret"));
    // The first makeConfig() left an initial file behind, so this also shows that hashing a plain
    // password removes it.
    EXPECT_EQ(read("/etc/password.initial"), "<missing>") << "a chosen password is not written in the clear";
}

TEST_F(ConfigFiles, StoredDefaultPasswordCountsAsUnset)
{
    // The $6$ prefix selects SHA-512 in crypt, with abcdefgh as the salt. The stored text does not
    // resemble the default, so the start has to check the default against the hash instead of
    // comparing strings.
    std::string hashOfDefault = std::string(crypt(Config::defaultEditorPassword, "$6$abcdefgh$")) + "\n";
    for (const std::string& content : { std::string(Config::defaultEditorPassword) + "\n", hashOfDefault }) {
        write("/etc/password", content);
        auto config = makeConfig();
        EXPECT_NE(read("/etc/password"), content);
        EXPECT_FALSE(config->checkPassword(Config::defaultEditorPassword));
        // The initial file is rewritten in both rounds, and its eight characters must open the
        // password that replaced the default.
        EXPECT_TRUE(config->checkPassword(read("/etc/password.initial").substr(0, 8).c_str()));
    }
}

TEST_F(ConfigFiles, LogFilesGoToTheServerUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give files away";
    writeRoot(userName(65534), groupName(65534));
    auto config = makeConfig();
    // Both files are created by root after the start, so any change of owner seen below comes from
    // chownLogFiles().
    write("/log/log", "");
    write("/log/connects", "");
    config->chownLogFiles();
    for (const char* name : { "/log/log", "/log/connects" }) {
        struct stat st;
        ASSERT_EQ(stat((root + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u) << name;
        EXPECT_EQ(st.st_gid, 65534u) << name;
    }
}

// The server's user owns the log directory and may plant names there before the next start as
// root: a symbolic or a hard link to a file of root's must leave that file root's.
TEST_F(ConfigFiles, LogFilesGivenAwayAreNeverLinks)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give files away";
    writeRoot(userName(65534), groupName(65534));
    auto config = makeConfig();
    write("/etc/target-of-symlink", "root's\n");
    write("/etc/target-of-hardlink", "root's\n");
    ASSERT_EQ(symlink((root + "/etc/target-of-symlink").c_str(), (root + "/log/log").c_str()), 0);
    // A hard link is a second name for the same inode. Changing the owner through /log/connects
    // would therefore change it for the target as well.
    ASSERT_EQ(link((root + "/etc/target-of-hardlink").c_str(), (root + "/log/connects").c_str()), 0);
    config->chownLogFiles();
    for (const char* name : { "/etc/target-of-symlink", "/etc/target-of-hardlink" }) {
        struct stat st;
        // The targets are examined and not the links, because an ownership change that followed
        // either kind of link would show up there.
        ASSERT_EQ(stat((root + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << name;
        EXPECT_EQ(st.st_gid, 0u) << name;
    }
}
