// The item table, the accessors and their messages, the directory and tool-path defaults,
// getToolPath, getDeviceInt, getMimeType and the colon-file look-ups.
#include "ConfigSandbox.h"

#include "core/Exception.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <strings.h>
#include <thread>
#include <vector>

namespace {

// Runs f and hands back the message of the Exception it throws. The marker for a normal return is
// not empty, so an accepted call can be told from an Exception without text. Other exception types
// are not caught here and fail the test through gtest.
std::string messageOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const Exception& e) {
        return e.getMessage().str();
    }
    return "<no exception>";
}

} // namespace

using ConfigItems = ConfigSandbox;

TEST_F(ConfigItems, TableHoldsTheBuiltInItemsSortedWithoutRegardToCase)
{
    auto config = makeConfig();
    // Every row of the item table; the table has 102 rows.
    ASSERT_EQ(config->itemCount(), 102);
    // Neighbours are compared with strict less-than, so two names that differ just in case fail as
    // surely as two in the wrong order.
    for (int i = 1; i < config->itemCount(); ++i)
        EXPECT_LT(strcasecmp(config->item(i - 1).name.c_str(), config->item(i).name.c_str()), 0) << config->item(i).name.c_str();
    // Equality alone would also hold if both look-ups gave -1; the read of 12411 on the next line
    // rules that out, since a read of an unknown name throws.
    EXPECT_EQ(config->findItem("PORTNO"), config->findItem("portNo"));
    EXPECT_EQ(config->getActiveInt("PORTNO"), 12411);
    EXPECT_EQ(config->findItem("noSuchItem"), -1);
}

TEST_F(ConfigItems, DefaultsHaveTheirTypeAndValue)
{
    // Must be set before makeConfig, because the default of exportDir is taken from the
    // environment while the configuration is built. The trailing slash is part of the expected
    // value.
    setenv("EXPORTDIR", "/srv/export/", 1);
    // An empty file leaves the file, editor and active values equal to the default, which the
    // comparison of all four below relies on.
    writeConfig("");
    auto config = makeConfig();
    struct Case {
        const char* name;
        const char* type;
        std::string value;
    };
    // Booleans appear here as true and false, the form toString gives; the configuration file's
    // own form is on and off, as fileText shows in a later test.
    const Case cases[] = {
        { "anonymousUse", "Boolean", "true" },
        { "askForProjectInfo", "Boolean", "false" },
        { "cdrdaoArgs", "String", "--on-the-fly --source-driver generic-mmc-raw --driver generic-mmc" },
        { "defaultFilesDir", "String", root + "/etc/default_files" },
        { "exportDir", "String", "/srv/export/" },
        { "httpDir", "String", "/var/ZEDavuzov/http" },
        { "logDir", "String", root + "/log" },
        { "feature.calculateMD5", "Integer", "2" },
        { "firstLineTimeout", "Integer", "30" },
        { "gracetime", "Integer", "9" },
        { "logoURL", "String", "http://@SERVER@:@PORT@/penguin.png" },
        { "maxConnectionsPerHost", "Integer", "4" },
        { "maxMBytesInSpoolDir", "Integer", "4000" },
        { "maxOpenSessions", "Integer", "3" },
        { "overburnSupportArgs", "String", "-dao -overburn" },
        { "password", "String", "" },
        { "PlinthDir", "String", "Plinth" },
        { "SSL", "Boolean", "true" },
        { "SSLHandshakeTimeout", "Integer", "30" },
        { "verify", "Integer", "2" },
        { "writeProtection", "Boolean", "false" },
    };
    for (const Case& c : cases) {
        int index = config->findItem(c.name);
        // Stops the test on an unknown name, before the -1 could be used as an index.
        ASSERT_GE(index, 0) << c.name;
        const ConfigItem& item = config->item(index);
        EXPECT_TRUE(item.activeValue->instanceOf(c.type)) << c.name;
        for (const Object* value : { item.defaultValue.get(), item.editorValue.get(), item.fileValue.get(), item.activeValue.get() })
            EXPECT_EQ(value->toString().str(), c.value) << c.name;
        // No line of the empty file set the item, and -1 stands for that.
        EXPECT_EQ(item.setInLine, -1) << c.name;
    }
}

// The two kinds of failure read differently: a wrong type names the accessor but not the item,
// while an unknown name gives the item but not the accessor, so getActiveValue and getActiveInt
// share that text.
TEST_F(ConfigItems, AccessorsNameThemselvesInTypeErrors)
{
    auto config = makeConfig();
    EXPECT_EQ(messageOf([&] { config->getActiveInt("spoolDir"); }), "invalid item in getActiveInt");
    EXPECT_EQ(messageOf([&] { config->getActiveValue("portNo"); }), "invalid item in getActiveValue");
    EXPECT_EQ(messageOf([&] { config->getActiveBoolean("portNo"); }), "invalid item in getActiveBoolean");
    EXPECT_EQ(messageOf([&] { config->getDefaultValue("SSL"); }), "invalid item in getDefaultValue");
    EXPECT_EQ(messageOf([&] { config->getEditorBoolean("logDir"); }), "invalid item in getEditorBoolean");
    EXPECT_EQ(messageOf([&] { config->getEditorInt("SSL"); }), "invalid item in getEditorInt");
    EXPECT_EQ(messageOf([&] { config->getEditorValue("verify"); }), "invalid item in getEditorValue");
    EXPECT_EQ(messageOf([&] { config->getActiveValue("noSuchKey"); }), "noSuchKey does not exist");
    EXPECT_EQ(messageOf([&] { config->getActiveInt("noSuchKey"); }), "noSuchKey does not exist");
}

TEST_F(ConfigItems, AddItemKeepsOrderAndRefusesDuplicatesAndOverflow)
{
    auto config = makeConfig();
    // The name differs from the built-in portNo in case alone and still counts as a duplicate. The
    // refusal must leave the table as it was: 102 items, and 12411 rather than the new item's 1.
    EXPECT_EQ(messageOf([&] { config->addItem(std::make_unique<ConfigItem>("PORTNO", 1, IntRange { 1, 65535 })); }), "PORTNO already exists");
    EXPECT_EQ(config->itemCount(), 102);
    EXPECT_EQ(config->getActiveInt("portNo"), 12411);

    // addItem returns the position the item was sorted into. Built-in names sort on both sides of
    // "device.", for example anonymousUse and portNo, so the neighbours at index - 1 and index + 1
    // exist and can be compared.
    int index = config->addItem(std::make_unique<ConfigItem>("device.A-1.no", 5, IntRange { 0, 99 }));
    EXPECT_EQ(config->item(index).name, "device.A-1.no");
    EXPECT_EQ(config->findItem("Device.a-1.NO"), index);
    EXPECT_LT(strcasecmp(config->item(index - 1).name.c_str(), "device.A-1.no"), 0);
    EXPECT_GT(strcasecmp(config->item(index + 1).name.c_str(), "device.A-1.no"), 0);

    // The count is 103 here, so the first name is device.fill103. The running number keeps the
    // names unique, and the loop stops exactly at the limit.
    for (int n = config->itemCount(); n < Config::maxItems; ++n)
        config->addIntItem("device.fill" + String::valueOf(n), 0);
    EXPECT_EQ(config->itemCount(), Config::maxItems);
    // The wording is left open; what counts is that the call throws and that neither the count nor
    // a look-up shows a trace of the refused item.
    EXPECT_NE(messageOf([&] { config->addIntItem("device.oneMore", 0); }), "<no exception>");
    EXPECT_EQ(config->itemCount(), Config::maxItems);
    EXPECT_EQ(config->findItem("device.oneMore"), -1);
}

TEST_F(ConfigItems, ValueCopiesMoveContentAndNeverThePassword)
{
    auto config = makeConfig();
    ConfigItem& port = config->getItem("portNo");
    // A typed value moves in three separate steps: text to editor value, editor value to file
    // value, file value to active value. After the first two the file value is 900 while the
    // active one is still 12411; activateFileValues makes it 900 as well.
    config->setEditorValueFromText(port, "900");
    config->copyEditorToFile(port);
    EXPECT_EQ(static_cast<Integer&>(*port.fileValue).value, 900);
    EXPECT_EQ(config->getActiveInt("portNo"), 12411);
    config->activateFileValues();
    EXPECT_EQ(config->getActiveInt("portNo"), 900);
    // Would also change the file value if copyEditorToFile had shared the object instead of
    // copying its content.
    config->setEditorValueFromText(port, "1000");
    EXPECT_EQ(static_cast<Integer&>(*port.fileValue).value, 900) << "values are separate objects";

    ConfigItem& password = config->getItem("password");
    config->setEditorValueFromText(password, "typed");
    // For the password this copy does nothing: the typed text stays in the editor value and the
    // file value keeps its empty default.
    config->copyEditorToFile(password);
    EXPECT_EQ(password.fileValue->toString(), "");

    ConfigItem& ssl = config->getItem("SSL");
    EXPECT_EQ(messageOf([&] { config->setFileValueFromText(ssl, "maybe"); }), "SSL: maybe is not on or off");
    // Blanks around the word are ignored, and the value is written back as the plain word.
    config->setFileValueFromText(ssl, " off ");
    EXPECT_EQ(ConfigItem::fileText(*ssl.fileValue), "off");
}

TEST_F(ConfigItems, ToolPathsDefaultIntoBinDirThenTheSystemDirectories)
{
    // The file has to exist before makeConfig, since the default path is chosen by what is found
    // while the configuration is built.
    write("/bin/cdrdao", "#!/bin/sh\n", 0755);
    auto config = makeConfig();
    EXPECT_EQ(config->getActiveValue("cdrdaoPath").str(), root + "/bin/cdrdao");
    // Internal copies are named whether or not they exist.
    EXPECT_EQ(config->getActiveValue("cdrdaoInternalPath").str(), root + "/tools/cdrdao");
    EXPECT_EQ(config->getActiveValue("binDir").str(), root + "/bin");
    // Missing in BINDIR: the copy in /usr/bin or /usr/local/bin when there is one, else the
    // BINDIR path.
    std::string sox = access("/usr/bin/sox", F_OK) == 0 ? "/usr/bin/sox" : access("/usr/local/bin/sox", F_OK) == 0 ? "/usr/local/bin/sox" : root + "/bin/sox";
    EXPECT_EQ(config->getActiveValue("soxPath").str(), sox);
    EXPECT_EQ(config->getActiveValue("rootGatePath").str(), root + "/bin/DORezorUrad");

    // Without TOOLSDIR the internal copies default to /var/ZEDavuzov/bin and do not follow BINDIR,
    // though that is set on the next line.
    unsetenv("TOOLSDIR");
    setenv("BINDIR", (root + "/bin/").c_str(), 1);
    auto second = makeConfig();
    EXPECT_EQ(second->getActiveValue("cdrdaoInternalPath"), "/var/ZEDavuzov/bin/cdrdao");
    EXPECT_EQ(second->getActiveValue("binDir").str(), root + "/bin/") << "directory items are used unchanged";
}

TEST_F(ConfigItems, ToolPathFollowsSimulationAndInternalCopies)
{
    writeConfig("simulation=off\n");
    auto config = makeConfig();
    struct Case {
        const char* tool;
        const char* off;
        const char* on;
    };
    // For mkisofs and sox both columns are the same, as simulation does not replace them. The
    // others switch to their SimulationPath item, whether their normal path is an internal copy or
    // not.
    const Case cases[] = {
        { "mkisofs", "mkisofsInternalPath", "mkisofsInternalPath" },
        { "readcd", "readcdInternalPath", "readcdSimulationPath" },
        { "cdrecord", "cdrecordInternalPath", "cdrecordSimulationPath" },
        { "cdrdao", "cdrdaoInternalPath", "cdrdaoSimulationPath" },
        { "verify", "verifyPath", "verifySimulationPath" },
        { "sox", "soxPath", "soxPath" },
        { "growisofs", "growisofsPath", "growisofsSimulationPath" },
        { "dvd+rw-mediainfo", "dvd+rw-mediainfoPath", "dvd+rw-mediainfoSimulationPath" },
    };
    ConfigItem& simulation = config->getItem("simulation");
    for (bool on : { false, true }) {
        // getToolPath follows the active value of simulation, so setting the file value has no
        // effect until activateFileValues has run.
        config->setFileValueFromText(simulation, on ? "on" : "off");
        config->activateFileValues();
        for (const Case& c : cases) {
            EXPECT_EQ(config->getToolPath(c.tool), config->getActiveValue(on ? c.on : c.off)) << c.tool << " simulation " << on;
            // The temporary reader lives until the end of the full expression, so getActiveValue
            // may run on the same thread while the hold is still on; the hold has to allow that.
            EXPECT_EQ(Config::ActiveValues(*config).toolPath(c.tool), config->getActiveValue(on ? c.on : c.off))
                << c.tool << " simulation " << on;
        }
    }
}

// Values read together under one hold are the accessors' values, refused in the accessors' words.
TEST_F(ConfigItems, ActiveValuesReadAsTheAccessorsDo)
{
    // waitForCD is set to 5, unlike its default of 10, so that the active value and the default
    // text below cannot be mistaken for each other.
    writeConfig("waitForCD = 5\nejectOnDone = on\nmkisofsArgs = -quiet\norganization = Plum Tree Press\n");
    auto config = makeConfig();
    {
        Config::ActiveValues values(*config);
        EXPECT_EQ(values.intValue("waitForCD"), 5);
        EXPECT_TRUE(values.boolean("ejectOnDone"));
        EXPECT_EQ(values.value("mkisofsArgs"), "-quiet");
        EXPECT_EQ(values.defaultText("waitForCD"), "10");
        // Default texts use the form of the configuration file, hence off where toString would
        // give false.
        EXPECT_EQ(values.defaultText("writeProtection"), "off");
        EXPECT_EQ(values.organization(), "Plum Tree Press");
        EXPECT_EQ(messageOf([&] { values.intValue("spoolDir"); }), "invalid item in getActiveInt");
        EXPECT_EQ(messageOf([&] { values.value("portNo"); }), "invalid item in getActiveValue");
        EXPECT_EQ(messageOf([&] { values.boolean("portNo"); }), "invalid item in getActiveBoolean");
        EXPECT_EQ(messageOf([&] { values.value("noSuchKey"); }), "noSuchKey does not exist");
        EXPECT_EQ(messageOf([&] { values.defaultText("noSuchKey"); }), "noSuchKey does not exist");
    }
    // The hold ends with the reader: a change can be made again.
    config->setFileValueFromText(config->getItem("waitForCD"), "6");
    config->activateFileValues();
    EXPECT_EQ(Config::ActiveValues(*config).intValue("waitForCD"), 6);
}

TEST_F(ConfigItems, DeviceIntCreatesMissingItemsAndScalesDVD)
{
    auto config = makeConfig();
    WriterInfo writer;
    // The key is the first part of the writer's item names: the speed for CD-R is kept in
    // device.VendorModel-1.CD-R.
    writer.key = "device.VendorModel-1";
    config->setWriter(0, writer);
    // Neither item exists yet. The call creates the number item with 0, and since 0 means that the
    // writer has no number, the answer is 0.
    EXPECT_EQ(config->getDeviceInt(0, "CD-R"), 0);
    EXPECT_GE(config->findItem("device.VendorModel-1.no"), 0) << "the number item is created first";
    EXPECT_EQ(config->getActiveInt("device.VendorModel-1.no"), 0);

    ConfigItem& number = config->getItem("device.VendorModel-1.no");
    // With a number other than 0 the next call goes on to the speed item and creates that with 0
    // in all four values.
    config->setActiveInt(number, 2);
    EXPECT_EQ(config->getDeviceInt(0, "CD-R"), 0);
    ConfigItem& cdr = config->getItem("device.VendorModel-1.CD-R");
    for (const Object* value : { cdr.defaultValue.get(), cdr.editorValue.get(), cdr.fileValue.get(), cdr.activeValue.get() })
        EXPECT_EQ(value->toString(), "0");
    config->setActiveInt(cdr, 16);
    EXPECT_EQ(config->getDeviceInt(0, "CD-R"), 16);
    EXPECT_EQ(config->getDeviceInt(0, "no"), 2);

    // Called for its side effect: it creates the DVD item, without which the getItem on the next
    // line would throw.
    config->getDeviceInt(0, "DVD");
    config->setActiveInt(config->getItem("device.VendorModel-1.DVD"), 4);
    // DVD speeds are returned multiplied by 9, so 4 gives 36; the CD-R speed of 16 above came back
    // unscaled.
    EXPECT_EQ(config->getDeviceInt(0, "DVD"), 36);

    // The CD-R item still holds 16, so the 0 that follows comes from the missing number and not
    // from the speed.
    config->setActiveInt(number, 0);
    EXPECT_EQ(config->getDeviceInt(0, "CD-R"), 0) << "a writer without a number has no speeds";
}

TEST_F(ConfigItems, MimeTypeByExtensionWithWordBoundaries)
{
    auto config = makeConfig();
    // The first word of a line is the type, so html at the start of the text is no extension, and
    // the search has to go on to the second line. The rest mixes tabs, double blanks and a
    // carriage return, which must all end a word, and xhtml, inside which html must not match.
    config->setMimeTypes("html text/bad\ntext/html\t\thtml htm\nimage/png png\napplication/x-tar tar\r\nx/xhtml  xhtml\n");
    struct Case {
        const char* name;
        const char* type;
    };
    // A name without a dot is looked up whole, as png shows. Parts of an extension such as tml and
    // ht, an empty extension and an unlisted one all give application/octet-stream.
    const Case cases[] = {
        { "index.html", "text/html" },
        { "a.b.htm", "text/html" },
        { "png", "image/png" },
        { "archive.tar", "application/x-tar" },
        { "page.xhtml", "x/xhtml" },
        { "page.tml", "application/octet-stream" },
        { "page.ht", "application/octet-stream" },
        { "file.", "application/octet-stream" },
        { "unknown.zzz", "application/octet-stream" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(config->getMimeType(c.name), c.type) << c.name;
}

TEST(ColonFiles, LookupByFieldAndUnknownNames)
{
    // Has to be a writable array, because mkstemp puts the real name in place of the X characters.
    char path[] = "/tmp/colonfile.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Besides two complete entries the text has one with an empty name and one with too few
    // fields, gamma.
    std::string text = "alpha:x:10:\nbeta:x:20:users\n:x:30\ngamma\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    EXPECT_EQ(lookupColonFile(path, "beta", 0, 2), "20");
    // The two numbers are the field to search and the field to return, counted from 0, so swapping
    // them turns the look-up round.
    EXPECT_EQ(lookupColonFile(path, "20", 2, 0), "beta");
    EXPECT_EQ(lookupColonFile(path, "beta", 0, 3), "users");
    // A field that is absent, a name that is not listed and a file that cannot be opened all give
    // an empty text, so a caller cannot tell them apart.
    EXPECT_EQ(lookupColonFile(path, "gamma", 0, 2), "");
    EXPECT_EQ(lookupColonFile(path, "delta", 0, 2), "");
    EXPECT_EQ(lookupColonFile("/nonexistent/file", "alpha", 0, 2), "");
    unlink(path);

    EXPECT_EQ(userId("root"), 0);
    EXPECT_EQ(groupName(0), "root");
    // Unlike lookupColonFile, groupId and userId throw for an unknown name, as no number could
    // stand for it.
    EXPECT_EQ(messageOf([] { groupId("no-such-group-here"); }), "Unknown group: no-such-group-here");
    EXPECT_EQ(messageOf([] { userId("no-such-user-here"); }), "Unknown user: no-such-user-here");
}

namespace {

// Runs change(n) for n = 0, 1, 2, … on a thread of its own while the calling thread reads with
// read(); returns the first value read that is not one of the values written ("" if none).
std::string firstTornRead(const std::function<void(int)>& change, const std::function<std::string()>& read,
    const std::vector<std::string>& written)
{
    std::atomic<bool> stop { false };
    // An exception that leaves change would end the whole process, as this is the thread's
    // outermost function; callers must pass a change that does not throw.
    std::thread writer([&] {
        for (int n = 0; !stop; ++n)
            change(n);
    });
    std::string torn;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (torn.empty() && std::chrono::steady_clock::now() < until) {
        std::string got = read();
        // An empty read is reported as a visible word, because an empty result means that no torn
        // value was seen.
        if (std::find(written.begin(), written.end(), got) == written.end())
            torn = got.empty() ? "<empty>" : got;
    }
    // Must come before join, which would otherwise wait for ever. The join must come before the
    // return, since the thread uses stop and change by reference.
    stop = true;
    writer.join();
    return torn;
}

} // namespace

// Pages read these texts while a reload sets them: each read must be one whole text.
TEST_F(ConfigItems, TextsSetByAReloadAreReadAsWholeCopies)
{
    auto config = makeConfig();
    // The lengths differ widely, so a length from one text combined with the characters of the
    // other matches neither.
    const std::vector<std::string> tools = { std::string(3000, 'a'), "b" };
    // Set once before the threads start, so that even the first read finds one of the listed
    // texts.
    config->setToolText(Config::soxText, String(tools[0]));
    EXPECT_EQ("", firstTornRead([&](int n) { config->setToolText(Config::soxText, String(tools[n % 2])); },
                      [&] { return config->getToolText(Config::soxText).str(); }, tools));

    String user = userName(static_cast<int>(geteuid()));
    std::vector<std::string> groups;
    // Collects two different group names from the ids 0 to 99; ids without a group give an empty
    // name and are passed over.
    for (int id = 0; id < 100 && groups.size() < 2; ++id) {
        std::string name = groupName(id).str();
        if (!name.empty() && std::find(groups.begin(), groups.end(), name) == groups.end())
            groups.push_back(name);
    }
    ASSERT_EQ(groups.size(), 2u) << "two groups in /etc/group";
    writeRoot(user, String(groups[0]));
    config->load();
    // The same thread writes the root file and then loads it, so a load never meets a file that is
    // half written.
    EXPECT_EQ("", firstTornRead([&](int n) {
        writeRoot(user, String(groups[n % 2]));
        config->load();
    }, [&] { return config->getGroup().str(); }, groups));
}

TEST_F(ConfigItems, WriterEntriesAndNotesAreReadAsWholeCopies)
{
    auto config = makeConfig();
    WriterInfo entries[2];
    entries[0].ident = std::string(2000, 'a');
    entries[0].device = "0,0,0";
    entries[1].ident = "b";
    entries[1].device = "1,1,1";
    config->setWriter(3, entries[0]);
    // A torn entry shows as an identity that does not go with its device.
    EXPECT_EQ("", firstTornRead([&](int n) { config->setWriter(3, entries[n % 2]); }, [&] {
        // Both fields must come from one copy. Two separate calls could fall on either side of a
        // change and mix the entries without any torn read.
        WriterInfo got = config->getWriterInfo(3);
        return got.ident.str() + "|" + got.device.str();
    }, { entries[0].ident.str() + "|0,0,0", "b|1,1,1" }));

    ConfigItem& password = config->getItem("password");
    const std::vector<std::string> notes = { std::string(2000, 'n'), "OK" };
    config->setEditorNote(password, String(notes[0]));
    EXPECT_EQ("", firstTornRead([&](int n) { config->setEditorNote(password, String(notes[n % 2])); },
                      [&] { return config->getEditorNote(password).str(); }, notes));
}

// Writer detection inserts per-writer items while pages read editor values: a look-up must not
// land on an item that an insertion has just moved.
TEST_F(ConfigItems, EditorTextsAreReadWhileItemsAreInserted)
{
    auto config = makeConfig();
    // The expected texts are read before the first insertion, while nothing moves.
    const std::string port = config->getEditorText("portNo").str();
    const std::string anonymous = config->getEditorText("anonymousUse").str();
    std::atomic<int> added { 0 };
    EXPECT_EQ("", firstTornRead([&](int n) {
        // The check keeps addIntItem from throwing on the writer thread once the table is full.
        // The new names begin with "aa.", which sorts before anonymousUse and portNo, so each
        // insertion shifts both items that are being read.
        if (config->itemCount() < Config::maxItems)
            config->addIntItem(String("aa.inserted-") + n, 0), ++added;
    }, [&] { return config->getEditorText("portNo").str() + "|" + config->getEditorText("anonymousUse").str(); },
        { port + "|" + anonymous }));
    // Without at least one insertion the reads above would have proved nothing.
    EXPECT_GT(added.load(), 0);
    EXPECT_EQ("noSuchItem does not exist", messageOf([&] { config->getEditorText("noSuchItem"); }));
}
