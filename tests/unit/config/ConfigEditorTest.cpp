// Saving the configuration pages: form posts, the in-place rewrite of the configuration file,
// and the HTML pieces of the editor.
#include "ConfigSandbox.h"

#include "config/ConfigEditor.h"
#include "core/Exception.h"
#include "log/Log.h"

#include <string>
#include <vector>

using ConfigEditor = ConfigSandbox;

namespace {

// The value that writeConfigFile puts into the file, as text. An item holds it apart from the
// editor value, so the tests can see which of the two a form post has reached. The item must exist
// and have a value, as the pointer is not checked.
String fileValue(Config& config, const char* name)
{
    return ConfigItem::fileText(*config.getItem(name).fileValue);
}

// The value that the configuration page shows and a post changes first; after a refused post it
// has to equal the file value again.
String editorValue(Config& config, const char* name)
{
    return ConfigItem::fileText(*config.getItem(name).editorValue);
}

} // namespace

// Each row posts one form to a fresh configuration and follows it through the item values, the
// file, the password, the note on the page and the pending reload. Password and portNo alone
// change the values in memory but leave the file; with anonymousUse added the file is rewritten
// too. Names are matched without regard to case and blanks around them, and unknown fields or
// lines without an equals sign do no harm.
TEST_F(ConfigEditor, FormPosts)
{
    const std::string original = "# my server\nportNo=12411\nanonymousUse=on\n";
    struct Case {
        const char* name;
        const char* form;
        const char* error; // "" for success
        const char* portFileValue;
        const char* portEditorValue;
        bool fileRewritten;
        const char* passwordAfter;
    };
    const Case cases[] = {
        // A refused post leaves the editor values too: a later save must not pick them up.
        { "wrong password", "password=wrong\nportNo=999\nanonymousUse=off\n", "Invalid password", "12411", "12411", false, "secret" },
        { "no password at all", "portNo=999\nanonymousUse=off\nlogLevel=3\n", "Invalid password", "12411", "12411", false, "secret" },
        { "new passwords differ", "password=secret\nnewPassword=one\nnewPassword2=two\nportNo=999\nanonymousUse=off\n", "Do not match", "12411", "12411", false,
            "secret" },
        { "a value its item cannot take", "password=secret\nportNo=999\nlogLevel=abc\nnewPassword=fresh\nnewPassword2=fresh\n",
            "logLevel: abc is not a number between 1 and 10",
            "12411", "12411", false, "secret" },
        { "two item fields copy without writing", "password=secret\nportNo=999", "", "999", "999", false, "secret" },
        { "three item fields write the file", "  password =secret\nportNo=999\nANONYMOUSUSE=off\nunknownField=1\nnoEquals\n", "", "999", "999", true, "secret" },
        { "password change", "password=secret\nnewPassword=fresh\nnewPassword2=fresh\n", "", "12411", "12411", false, "fresh" },
        { "empty new password fields keep the password", "password=secret\nnewPassword=\nnewPassword2=\n", "", "12411", "12411", false, "secret" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file has to be there before makeConfig, which reads it.
        writeConfig(original);
        write("/etc/password.initial", "old\n");
        auto config = makeConfig();
        config->writePassword("secret");
        // Written again after writePassword, so that the file's presence at the end tells about
        // the form alone and not about this setup.
        write("/etc/password.initial", "old\n");

        // Stays empty when nothing is thrown, which is what the rows for success expect.
        std::string error;
        try {
            saveConfigForm(*config, String(c.form));
        } catch (const Exception& e) {
            error = e.getMessage().str();
        }
        EXPECT_EQ(c.error, error);
        EXPECT_EQ(c.portFileValue, fileValue(*config, "portNo").str());
        EXPECT_EQ(c.portEditorValue, editorValue(*config, "portNo").str());
        EXPECT_EQ("", config->getEditorValue("password").str()) << "the typed password is not kept";
        EXPECT_TRUE(config->checkPassword(c.passwordAfter));
        std::string text = read("/etc/config");
        // The comment line survives and the setting keeps the spelling anonymousUse, although the
        // form posted ANONYMOUSUSE.
        if (c.fileRewritten)
            EXPECT_EQ("# my server\nportNo=999\nanonymousUse=off\n", text);
        else
            EXPECT_EQ(original, text);

        if (*c.error) {
            EXPECT_EQ("on", editorValue(*config, "anonymousUse").str()) << "posted as off";
        }
        // The outcome is hung on the password item, whichever field was at fault, so the page
        // shows it beside the password field.
        String note = config->getEditorNote(config->getItem("password"));
        if (*c.error) {
            EXPECT_EQ(std::string("<font color=\"#FF0000\">") + c.error + "</font>", note.str()) << "the page shows why";
            EXPECT_EQ(0, config->getErrorLevel());
        } else {
            EXPECT_EQ("", note.str());
            // A reload is announced after every accepted post, even one that changes just the
            // password or does not touch the file.
            EXPECT_EQ(95, config->getErrorLevel());
            EXPECT_EQ("Reload config pending", config->getErrorText().str());
            EXPECT_EQ("Close all connections to ZEDavuzov!", config->getErrorPage().str());
        }
        bool changed = std::string(c.passwordAfter) != "secret";
        // A new password makes the initial one obsolete, so its file goes; in the other rows, the
        // refused ones included, it keeps its content.
        EXPECT_EQ(changed ? "<missing>" : "old\n", read("/etc/password.initial"));
        if (changed) {
            EXPECT_EQ(std::string::npos, read("/etc/password").find(c.passwordAfter)) << "stored hashed";
        }
    }
}

// One value outside its range keeps the whole form out; the note beside the password field names
// every refused value, as text.
TEST_F(ConfigEditor, ValuesOutsideTheirRangeRefuseTheWholeForm)
{
    // The port written here is also the item's default, which lets the loop below compare file
    // values with defaults for each name, portNo included.
    const std::string original = "portNo=12411\n";
    struct Case {
        const char* form;
        const char* refusal;
        // Null where the note reads like the exception's message. Just the row with markup
        // differs: the exception carries the value as posted, the page has it escaped.
        const char* note;
    };
    const Case cases[] = {
        { "maxOpenConnections=-5\n", "maxOpenConnections: -5 is not between 1 and 10000", nullptr },
        { "portNo=70000\n", "portNo: 70000 is not between 1 and 65535", nullptr },
        { "portNo=abc\n", "portNo: abc is not a number between 1 and 65535", nullptr },
        { "waitForCD=-1\nlogLevel=99\n", "waitForCD: -1 is not between 0 and 1440; logLevel: 99 is not between 1 and 10", nullptr },
        { "SSL=maybe\n", "SSL: maybe is not on or off", nullptr },
        { "portNo=<b>1</b>\n", "portNo: <b>1</b> is not a number between 1 and 65535", "portNo: &lt;b&gt;1&lt;/b&gt; is not a number between 1 and 65535" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        writeConfig(original);
        auto config = makeConfig();
        config->writePassword("secret");
        std::string error;
        try {
            // Two good values come before the bad one. If items were changed while the form is
            // still being checked, anonymousUse or historyLength would show it.
            saveConfigForm(*config, String("password=secret\nanonymousUse=off\nhistoryLength=5\n") + c.form);
        } catch (const Exception& e) {
            error = e.getMessage().str();
        }
        EXPECT_EQ(error, c.refusal);
        EXPECT_EQ(config->getEditorNote(config->getItem("password")).str(),
            std::string("<font color=\"#FF0000\">") + (c.note ? c.note : c.refusal) + "</font>");
        // Editor value, file value and default must agree, so neither a good nor a bad value of
        // the refused form was left in memory for a later save to write.
        for (const char* name : { "anonymousUse", "historyLength", "portNo", "maxOpenConnections", "logLevel", "SSL" }) {
            EXPECT_EQ(editorValue(*config, name), fileValue(*config, name)) << name;
            EXPECT_EQ(fileValue(*config, name).str(), ConfigItem::fileText(*config->getItem(name).defaultValue).str()) << name;
        }
        EXPECT_EQ(read("/etc/config"), original);
        EXPECT_EQ(config->getErrorLevel(), 0) << "no reload is pending";
    }
}

// The form is posted with both the current and a new password. The field names may appear in the
// log, the values of the password fields may not, while portNo=1234 shows that the form was logged
// at all.
TEST_F(ConfigEditor, PostedFormIsLoggedWithoutPasswords)
{
    auto config = makeConfig();
    config->writePassword("secret");
    // One log serves the whole process, so the test must set the configuration back and close it,
    // or later tests would write into this sandbox.
    Log& log = Log::instance();
    log.open(false, String(root + "/log"));
    log.configure(1, false, "POST");
    saveConfigForm(*config, "password=secret\nnewPassword=hidden1\nnewPassword2=hidden1\nportNo=1234\n");
    log.configure(1, false, "");
    // Closed before reading, so that the file is complete.
    log.close();
    std::string text = read("/log/log");
    EXPECT_NE(std::string::npos, text.find("portNo=1234")) << text;
    EXPECT_NE(std::string::npos, text.find("newPassword=")) << text;
    EXPECT_EQ(std::string::npos, text.find("secret")) << text;
    EXPECT_EQ(std::string::npos, text.find("hidden1")) << text;
}

// Rewriting edits the user's file instead of producing a new listing: comments, blank lines and
// order stay, known settings are replaced where they stand, and new ones go to the end if they
// differ from the default. Per-writer settings are the exception: they are taken out and written
// anew at the end.
TEST_F(ConfigEditor, RewriteKeepsTheUsersLines)
{
    struct Setting {
        const char* name;
        const char* value;
    };
    struct Case {
        const char* name;
        std::string before;
        std::vector<Setting> settings;
        std::string after;
    };
    // Whole names are compared: "cdrdao" takes over "#cdrdao=on" but leaves
    // "#cdrdaoPath=/opt/cdrdao" alone. A line counts as a setting in any form the loader accepts,
    // so "  PORTNO  800" becomes "portNo=900" with no second line added. Among the per-writer
    // lines, CD-R=0 is a default and disappears, while DVD-R=4 and no=2 end up behind "# end", in
    // that order although the file had them the other way round.
    const Case cases[] = {
        { "file without final newline", "# top\nportNo=800", { { "anonymousUse", "off" } }, "# top\nportNo=800\nanonymousUse=off\n" },
        { "default value without a line adds nothing", "portNo=800\n", { { "useBurnFree", "on" } }, "portNo=800\n" },
        { "default value with a line is rewritten in place", "useBurnFree = on\nportNo=800\n", { { "useBurnFree", "on" } },
            "useBurnFree=on\nportNo=800\n" },
        { "lines written as the loader reads them are replaced, not repeated", "  PORTNO  800\n# keep me\n\nmaxOpenConnections==  4\n",
            { { "portNo", "900" }, { "maxOpenConnections", "5" } }, "portNo=900\n# keep me\n\nmaxOpenConnections=5\n" },
        { "a commented-out setting is taken over", "#cdrdaoPath=/opt/cdrdao\n#cdrdao=on\n#logLevel\n", { { "cdrdao", "on" }, { "logLevel", "3" } },
            "#cdrdaoPath=/opt/cdrdao\ncdrdao=on\nlogLevel=3\n" },
        { "per-writer defaults dropped, others moved to the end",
            "device.A-1.no=2\ndevice.A-1.CD-R=0\nportNo=800\ndevice.A-1.DVD-R=4\n# end\n", {},
            "portNo=800\n# end\ndevice.A-1.DVD-R=4\ndevice.A-1.no=2\n" },
        // The loader takes the last of several lines: every one of them must carry the new value.
        { "a setting written twice changes on both lines", "portNo=800\n# again\nportNo=801\n", { { "portNo", "900" } },
            "portNo=900\n# again\nportNo=900\n" },
        { "a per-writer setting written twice is dropped from both places", "device.A-1.DVD-R=4\nportNo=800\ndevice.A-1.DVD-R=6\n",
            { { "device.A-1.DVD-R", "0" } }, "portNo=800\n" },
        { "a per-writer setting written twice is kept once", "device.A-1.DVD-R=4\nportNo=800\ndevice.A-1.DVD-R=6\n",
            { { "device.A-1.DVD-R", "8" } }, "portNo=800\ndevice.A-1.DVD-R=8\n" },
        { "items that are never written", "portNo=800\n", { { "gracetime", "2" }, { "cdrecordWantsTAO", "on" }, { "password", "plain" } },
            "portNo=800\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeConfig(c.before);
        auto config = makeConfig();
        // File values are set directly, past the form with its password and range checks, so a row
        // tests the rewrite alone. It also allows values for items that must never reach the file,
        // such as a plain password.
        for (const Setting& s : c.settings)
            config->setFileValueFromText(config->getItem(s.name), s.value);
        writeConfigFile(*config);
        EXPECT_EQ(c.after, read("/etc/config"));
    }
}

// The new content goes into a new file that takes over the name, so a reader finds either the old
// or the new text and not half of one. That makes the mode something to carry over, and it makes
// the directory's permissions matter as well as the file's.
TEST_F(ConfigEditor, RewriteReplacesTheFileKeepingItsModeAndReportsFailures)
{
    writeConfig("portNo=800\n");
    auto config = makeConfig();
    std::string path = root + "/etc/config";
    // A mode that a newly created file would not normally get, so 0640 afterwards must have been
    // copied from the old file.
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    struct stat before;
    ASSERT_EQ(0, stat(path.c_str(), &before));
    config->setFileValueFromText(config->getItem("portNo"), "900");
    writeConfigFile(*config);
    struct stat after;
    ASSERT_EQ(0, stat(path.c_str(), &after));
    EXPECT_EQ(0640u, fileMode(path));
    // A different inode number under the same name proves that another file took its place.
    EXPECT_NE(before.st_ino, after.st_ino) << "replaced, not truncated";
    EXPECT_EQ("portNo=900\n", read("/etc/config"));

    // The old file is the base of the rewrite, so without it there is an error and no new file
    // made from the values.
    unlink(path.c_str());
    try {
        writeConfigFile(*config);
        ADD_FAILURE() << "missing file written";
    } catch (const Exception& e) {
        EXPECT_EQ("Cannot open " + path, e.getMessage().str());
    }
    // Root is not held back by directory permissions, so the write would succeed and the check
    // would fail.
    if (geteuid() != 0) {
        writeConfig("portNo=800\n");
        // Mode 0500 still lets the old file be read, but no new file can be created beside it: the
        // error is "Cannot write", not "Cannot open".
        ASSERT_EQ(0, chmod((root + "/etc").c_str(), 0500));
        try {
            writeConfigFile(*config);
            ADD_FAILURE() << "written into a read-only directory";
        } catch (const Exception& e) {
            EXPECT_EQ("Cannot write " + path, e.getMessage().str());
        }
        // Given back because files in a directory without write permission cannot be removed when
        // the sandbox is cleaned up.
        chmod((root + "/etc").c_str(), 0700);
    }
}

TEST_F(ConfigEditor, ReadOnlyFileIsNotReplaced)
{
    // The server user may own the directory; a file it may not write stays as it is.
    writeConfig("portNo=800\n");
    auto config = makeConfig();
    config->setFileValueFromText(config->getItem("portNo"), "900");
    const std::string path = root + "/etc/config";
    // The directory remains writable. Replacing a file by renaming needs permission on the
    // directory alone, so the file's own mode holds only if writeConfigFile checks it.
    ASSERT_EQ(0, chmod(path.c_str(), 0444));
    // The block runs in a child process, as giving up root cannot be undone and would spoil the
    // tests that follow. Its exit code tells the outcome: 0 for the expected refusal, 1 when the
    // file was written, 2 for another message, 3 when the change of user failed.
    EXPECT_EXIT(
        {
            if (geteuid() == 0) {
                // Root may write anything: take the part of an unprivileged server user.
                const uid_t nobody = 65534;
                // Ownership changes while the child is still root. The directories go along with
                // the file, so the read-only mode remains the sole obstacle.
                for (const std::string& p : { root, root + "/etc", path })
                    if (chown(p.c_str(), nobody, nobody) != 0)
                        std::_Exit(3);
                // Group before user: after setuid the process no longer has the right to change
                // its group.
                if (setgid(nobody) != 0 || setuid(nobody) != 0)
                    std::_Exit(3);
            }
            try {
                writeConfigFile(*config);
            } catch (const Exception& e) {
                // _Exit skips destructors and exit handlers, so the child does not tear down the
                // sandbox that the parent reads afterwards.
                std::_Exit(e.getMessage().str() == "Cannot write " + path ? 0 : 2);
            }
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ("portNo=800\n", read("/etc/config"));
}

// Starts with no writers, adds one, and checks a single selection before the table that is put
// together from them. The order matters: the items of a writer must exist before a selection can
// be built for it.
TEST_F(ConfigEditor, SpeedSelectionsAndWritersTable)
{
    auto config = makeConfig();
    EXPECT_EQ("", writersTable(*config).str());

    WriterInfo writer;
    writer.key = "device.TEST-1";
    writer.ident = "VIRTUAL DRIVE 1.0";
    writer.device = "0,1,0";
    config->setWriter(0, writer);
    config->setWriterCount(1);
    // Called for the side effect, the results are dropped: asking for a device number creates its
    // item. HD-DVD is left out, which is why its selection fails further down.
    for (const char* suffix : { "no", "CD", "CD-R", "CD-RW", "DVD", "DVD-R", "DVD-RW", "DVD+R", "DVD+R_DL", "DVD+RW", "DVD-RAM",
             "DVD-R_DL", "BD-R", "BD-R_DL", "BD-RE" })
        config->getDeviceInt(0, suffix);
    config->setEditorValueFromText(config->getItem("device.TEST-1.no"), "2");
    config->setEditorValueFromText(config->getItem("device.TEST-1.CD-R"), "16");

    std::string number = speedSelect(*config, 0, "no").str();
    // Searching backwards from position 0 can match only at the start, so a result of 0 means
    // "begins with".
    EXPECT_EQ(0u, number.rfind("<select name=\"device.TEST-1.no\" size=\"1\"><option value=\"0\">-</option>"
                               "<option value=\"1\">1</option><option selected value=\"2\">2</option><option value=\"3\">3</option>",
                      0))
        << number;
    // Writer numbers run from 0, shown as a dash, to 19 and are plain; speeds go up to 64 and
    // carry an "x".
    EXPECT_TRUE(number.ends_with("<option value=\"19\">19</option></select>\n")) << number;
    EXPECT_EQ(std::string::npos, number.find("x<"));

    std::string speed = speedSelect(*config, 0, "CD-R").str();
    EXPECT_NE(std::string::npos, speed.find("<option value=\"1\">1x</option>"));
    EXPECT_NE(std::string::npos, speed.find("<option selected value=\"16\">16x</option>"));
    EXPECT_TRUE(speed.ends_with("<option value=\"64\">64x</option></select>\n")) << speed;

    // An item that exists but holds text, so that "Integer expected" can be told from the error
    // for an item that is not there.
    config->addItem(std::make_unique<ConfigItem>(String("device.TEST-1.BD"), String("fast")));
    for (auto [suffix, message] : { std::pair { "HD-DVD", "device.TEST-1.HD-DVD does not exist" }, std::pair { "BD", "Integer expected" } }) {
        try {
            speedSelect(*config, 0, suffix);
            ADD_FAILURE() << suffix;
        } catch (const Exception& e) {
            EXPECT_EQ(message, e.getMessage().str());
        }
    }

    std::string table = writersTable(*config).str();
    // The colour is still a placeholder tag at this point; writersTable leaves it in its output.
    const std::string cell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
    EXPECT_EQ(0u, table.rfind("<tr>" + cell + speedSelect(*config, 0, "no").str() + "</td>", 0));
    // Number, name and address come first and the speeds after them. The cells carry no names, so
    // their order has to match the headings of the page.
    EXPECT_NE(std::string::npos, table.find("</select>\n</td>" + cell + "VIRTUAL DRIVE 1.0</td>" + cell + "0,1,0</td>" + cell + "<select name=\"device.TEST-1.CD\""));
    EXPECT_NE(std::string::npos, table.find(speedSelect(*config, 0, "DVD-RAM").str() + "</td>" + cell + speedSelect(*config, 0, "DVD-R_DL").str()));
    EXPECT_TRUE(table.ends_with(cell + speedSelect(*config, 0, "BD-R_DL").str() + "</td>" + cell + speedSelect(*config, 0, "BD-RE").str() + "</td></tr>"));
    // 15 selections are the writer number and 14 kinds of media. The BD item added above with the
    // value "fast" gets no column; if it did, building the table would throw.
    size_t selects = 0;
    for (size_t at = table.find("<select"); at != std::string::npos; at = table.find("<select", at + 1))
        ++selects;
    EXPECT_EQ(15u, selects);

    // What a drive reports about itself is shown as text.
    writer.ident = "<svg/onload=alert(1)>";
    writer.device = "a&b";
    config->setWriter(0, writer);
    table = writersTable(*config).str();
    EXPECT_NE(std::string::npos, table.find(cell + "&lt;svg/onload=alert(1)&gt;</td>" + cell + "a&amp;b</td>"));
    EXPECT_EQ(std::string::npos, table.find("<svg"));
}

// Just the two ends of the page are compared, so items may be added in the middle of the listing
// without a change here. waitForCD has to remain the last item listed.
TEST_F(ConfigEditor, SummaryPageWrapsTheHtmlListing)
{
    auto config = makeConfig();
    std::string page = configSummaryPage(*config).str();
    EXPECT_EQ(0u, page.rfind("<html>\n<head><title>Configuration of ZEDavuzov</title></head><body>\n\n<h1># Configuration of ZEDavuzov</h1>\n\n<h2># 1. Features</h2>\n", 0)) << page;
    EXPECT_TRUE(page.ends_with("waitForCD = 10<br>\n</body>\n</html>\n")) << page;
}
