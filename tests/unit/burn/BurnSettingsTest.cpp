/*
 * Checks that BurnSettings::read copies the active configuration into a snapshot: the right item
 * in each field, the right program in each tool path, and a set of values that belong together
 * even while another thread activates new ones. Changes go through two stages, first into an
 * item's file value and then, by activateFileValues, into the active values that a read sees. A
 * table pairs configuration keys with fields shown as text, so one loop can compare booleans,
 * numbers and strings alike.
 */
#include "burn/BurnSettings.h"

#include "../config/ConfigSandbox.h"
#include "core/Values.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace {

// Gives the same words that otherThanDefault writes for a boolean, so a field can be compared
// directly with the text that was set.
String onOff(bool on)
{
    return on ? "on" : "off";
}

// The key is looked up in the configuration, while the function fetches the field expected to
// follow it; a wrong pairing on either side makes the row fail.
struct SettingRow {
    const char* key;
    std::function<String(const BurnSettings&)> field;
};

// The rows are one static object, so their addresses stay the same from call to call; the nested
// loop over them relies on this to recognise its own row.
const std::vector<SettingRow>& settingRows()
{
    static const std::vector<SettingRow> rows = {
        { "askForProjectInfo", [](const BurnSettings& s) { return onOff(s.askForProjectInfo); } },
        { "cdrdao", [](const BurnSettings& s) { return onOff(s.cdrdao); } },
        { "cdrdaoArgs", [](const BurnSettings& s) { return s.cdrdaoArgs; } },
        { "cdrecordArgs", [](const BurnSettings& s) { return s.cdrecordArgs; } },
        { "cdrecordWantsTAO", [](const BurnSettings& s) { return onOff(s.cdrecordWantsTAO); } },
        { "defaultFilesDir", [](const BurnSettings& s) { return s.defaultFilesDir; } },
        { "defaultSpeed", [](const BurnSettings& s) { return String::valueOf(s.defaultSpeed); } },
        { "DVDSupport", [](const BurnSettings& s) { return onOff(s.dvdSupport); } },
        { "ejectOnDone", [](const BurnSettings& s) { return onOff(s.ejectOnDone); } },
        { "ejectOnReservation", [](const BurnSettings& s) { return onOff(s.ejectOnReservation); } },
        { "gracetime", [](const BurnSettings& s) { return String::valueOf(s.gracetime); } },
        { "imageOnTheFly", [](const BurnSettings& s) { return onOff(s.imageOnTheFly); } },
        { "logDir", [](const BurnSettings& s) { return s.logDir; } },
        { "logLevel", [](const BurnSettings& s) { return String::valueOf(s.logLevel); } },
        { "manifestOnDisc", [](const BurnSettings& s) { return onOff(s.manifestOnDisc); } },
        { "mkisofsArgs", [](const BurnSettings& s) { return s.mkisofsArgs; } },
        { "overburnSupport", [](const BurnSettings& s) { return onOff(s.overburnSupport); } },
        { "overburnSupportArgs", [](const BurnSettings& s) { return s.overburnSupportArgs; } },
        { "portNo", [](const BurnSettings& s) { return String::valueOf(s.portNo); } },
        { "rootGatePath", [](const BurnSettings& s) { return s.rootGatePath; } },
        { "simulation", [](const BurnSettings& s) { return onOff(s.simulation); } },
        { "transferLimitMB", [](const BurnSettings& s) { return String::valueOf(s.transferLimitMB); } },
        { "useBurnFree", [](const BurnSettings& s) { return onOff(s.useBurnFree); } },
        { "waitForCD", [](const BurnSettings& s) { return String::valueOf(s.waitForCD); } },
        { "writeProtection", [](const BurnSettings& s) { return onOff(s.writeProtection); } },
    };
    return rows;
}

// A value the item can take that differs from its default, in file form.
String otherThanDefault(const ConfigItem& item)
{
    if (item.isBoolean())
        return static_cast<const Boolean&>(*item.defaultValue).value ? "off" : "on";
    // Steps up by one, or down when the default is already the upper limit: a default of 5 gives 6
    // under a limit of 10, but 4 under a limit of 5. The range must therefore hold more than one
    // value.
    if (item.isInteger()) {
        int value = static_cast<const Integer&>(*item.defaultValue).value;
        return String::valueOf(value == item.range.high ? value - 1 : value + 1);
    }
    // The item's name makes the text different for each string item, so two fields read from each
    // other's items cannot pass.
    return "/other/" + item.name;
}

// Activation is not limited to this key: whatever else has been staged in the file values becomes
// active with it.
void setActive(Config& config, std::string_view key, const String& text)
{
    config.setFileValueFromText(config.getItem(key), text.view());
    config.activateFileValues();
}

} // namespace

using BurnSettingsRead = ConfigSandbox;

// Each field reads its own item: changing one item changes that field alone.
TEST_F(BurnSettingsRead, EachFieldFollowsItsOwnItem)
{
    auto config = makeConfig();
    const BurnSettings before = BurnSettings::read(*config);
    for (const SettingRow& row : settingRows()) {
        SCOPED_TRACE(row.key);
        ConfigItem& item = config->getItem(row.key);
        String text = otherThanDefault(item);
        // Taken from the active value, not the default, so that the sandbox's own setting is what
        // comes back; fileText gives it in the form setActive takes.
        String previous = ConfigItem::fileText(*item.activeValue);
        setActive(*config, row.key, text);
        BurnSettings after = BurnSettings::read(*config);
        EXPECT_EQ(row.field(after), text);
        for (const SettingRow& other : settingRows()) {
            // Compares addresses, not keys, to leave out the one row that was meant to change.
            if (&other != &row) {
                EXPECT_EQ(other.field(after), other.field(before)) << other.key << " moved with " << row.key;
            }
        }
        // Without this step back, the next row would be compared with a configuration that still
        // holds this change, and this field would be reported as moved by it.
        setActive(*config, row.key, previous);
    }
}

TEST_F(BurnSettingsRead, GracetimeAtItsDefaultLeavesCdrecordItsOwn)
{
    auto config = makeConfig();
    EXPECT_EQ(BurnSettings::read(*config).gracetime, -1);
    // The field is -1 while the item stands at its default; one step away from the default must
    // already show as something else.
    setActive(*config, "gracetime", otherThanDefault(config->getItem("gracetime")));
    EXPECT_NE(BurnSettings::read(*config).gracetime, -1);
}

TEST_F(BurnSettingsRead, ToolPathsAreTheConfiguredProgramsInBothModes)
{
    const std::vector<std::pair<const char*, String BurnSettings::Tools::*>> tools = {
        { "cdrdao", &BurnSettings::Tools::cdrdao },
        { "cdrecord", &BurnSettings::Tools::cdrecord },
        { "dvd+rw-format", &BurnSettings::Tools::dvdRwFormat },
        { "dvd+rw-mediainfo", &BurnSettings::Tools::dvdRwMediainfo },
        { "growisofs", &BurnSettings::Tools::growisofs },
        { "mkisofs", &BurnSettings::Tools::mkisofs },
        { "readcd", &BurnSettings::Tools::readcd },
        { "verify", &BurnSettings::Tools::verify },
    };
    auto config = makeConfig();
    for (const char* simulation : { "on", "off" }) {
        setActive(*config, "simulation", simulation);
        // Read again in each mode, because a snapshot does not follow a later switch of the
        // simulation item.
        BurnSettings settings = BurnSettings::read(*config);
        for (const auto& [tool, field] : tools) {
            SCOPED_TRACE(std::string(tool) + ", simulation " + simulation);
            // Two empty strings would satisfy the comparison below, so a path that was never
            // filled in is caught here.
            EXPECT_FALSE((settings.tools.*field).isEmpty());
            EXPECT_EQ(settings.tools.*field, config->getToolPath(tool));
        }
    }
}

TEST_F(BurnSettingsRead, TheFieldsBesideTheItemsComeFromTheFile)
{
    // None of these keys is in the table above, so their fields are checked here, including the
    // separate flag that goes with the error address.
    writeConfig("laser = off\nremoveSessions = on\norganization = Plum Tree Press\neMailOnError = ops@example.org\n");
    auto config = makeConfig();
    BurnSettings settings = BurnSettings::read(*config);
    EXPECT_FALSE(settings.laser);
    EXPECT_TRUE(settings.removeSessions);
    EXPECT_EQ(settings.organization, "Plum Tree Press");
    EXPECT_TRUE(settings.hasEMailOnError);
    EXPECT_EQ(settings.eMailOnError, "ops@example.org");
}

// A job keeps the settings it read when the configuration is reloaded; the next job sees the new.
TEST_F(BurnSettingsRead, AReloadChangesNothingUnderAJob)
{
    writeConfig("waitForCD = 3\nejectOnDone = on\nmkisofsArgs = -first\n");
    auto config = makeConfig();
    const BurnSettings job = BurnSettings::read(*config);
    writeConfig("waitForCD = 4\nejectOnDone = off\nmkisofsArgs = -second\n");
    quietReload(*config);
    EXPECT_EQ(job.waitForCD, 3);
    EXPECT_TRUE(job.ejectOnDone);
    EXPECT_EQ(job.mkisofsArgs, "-first");
    // Only a second read picks up the reloaded values; the first snapshot has just been shown to
    // keep 3, on and -first.
    BurnSettings next = BurnSettings::read(*config);
    EXPECT_EQ(next.waitForCD, 4);
    EXPECT_FALSE(next.ejectOnDone);
    EXPECT_EQ(next.mkisofsArgs, "-second");
}

// Values activated together are read together: a read during a reload sees the old set or the
// new one, never a mixture.
TEST_F(BurnSettingsRead, AReadDuringActivationSeesOneSet)
{
    auto config = makeConfig();
    auto stage = [&config](const char* wait, const char* eject, const char* args) {
        config->setFileValueFromText(config->getItem("waitForCD"), wait);
        config->setFileValueFromText(config->getItem("ejectOnDone"), eject);
        config->setFileValueFromText(config->getItem("mkisofsArgs"), args);
    };
    // One of the two known sets must be active before the thread starts, or early reads would find
    // the sandbox's initial values and count as mixed.
    stage("3", "on", "-three");
    config->activateFileValues();
    std::atomic<bool> stop { false };
    // From here on only this thread touches the file values; the main thread just reads. It begins
    // with the "four" set, so its first activation already changes all three items.
    std::thread reloader([&] {
        for (int i = 0; !stop.load(); ++i) {
            // The file values change outside the active ones, then become active at once.
            if (i % 2)
                stage("3", "on", "-three");
            else
                stage("4", "off", "-four");
            config->activateFileValues();
        }
    });
    int mixed = 0;
    for (int i = 0; i < 5000; ++i) {
        BurnSettings s = BurnSettings::read(*config);
        // The sets differ in all three values, so any blend matches neither: waitForCD 4 with
        // -three, for example, is counted as mixed.
        bool three = s.waitForCD == 3 && s.ejectOnDone && s.mkisofsArgs == "-three";
        bool four = s.waitForCD == 4 && !s.ejectOnDone && s.mkisofsArgs == "-four";
        if (!three && !four)
            ++mixed;
    }
    // The thread loops until it sees this flag, so it has to be set before the join.
    stop = true;
    reloader.join();
    EXPECT_EQ(mixed, 0);
}
