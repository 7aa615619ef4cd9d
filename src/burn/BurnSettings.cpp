/*
 * Copies the configuration into a plain BurnSettings value that a job can keep while the
 * configuration itself changes. A few values come straight from Config; the rest go through one
 * ActiveValues object that lives until the function returns, so they belong together. An item
 * added to the struct must also be read here, or it silently keeps its default.
 */
#include "burn/BurnSettings.h"

BurnSettings BurnSettings::read(const Config& config)
{
    BurnSettings s;
    // Set while the file is read, outside the item lock; each is one atomic value.
    s.laser = config.getLaser();
    s.removeSessions = config.getRemoveSessions();
    s.mkisofsUTF8 = config.getMkisofsUTF8();
    s.mkisofsLargeFiles = config.getMkisofsLargeFiles();
    s.hasEMailOnError = config.hasEMailOnError();

    Config::ActiveValues values(config);
    s.askForProjectInfo = values.boolean("askForProjectInfo");
    s.cdrdao = values.boolean("cdrdao");
    s.cdrdaoArgs = values.value("cdrdaoArgs");
    s.cdrecordArgs = values.value("cdrecordArgs");
    s.cdrecordWantsTAO = values.boolean("cdrecordWantsTAO");
    s.defaultFilesDir = values.value("defaultFilesDir");
    s.defaultSpeed = values.intValue("defaultSpeed");
    s.dvdSupport = values.boolean("DVDSupport");
    s.ejectOnDone = values.boolean("ejectOnDone");
    s.ejectOnReservation = values.boolean("ejectOnReservation");
    int gracetime = values.intValue("gracetime");
    // -1 tells buildCdrecordArgs to leave the option out, so cdrecord applies its own grace time.
    // With a default text of "4", a configured 4 becomes -1 and nothing is passed, while 7 stays 7
    // and gives "gracetime=7". The number is turned back into text for the comparison, so its
    // spelling in the configuration doesn't matter.
    s.gracetime = values.defaultText("gracetime").equals(String::valueOf(gracetime)) ? -1 : gracetime;
    s.imageOnTheFly = values.boolean("imageOnTheFly");
    s.logDir = values.value("logDir");
    s.logLevel = values.intValue("logLevel");
    s.manifestOnDisc = values.boolean("manifestOnDisc");
    s.mkisofsArgs = values.value("mkisofsArgs");
    s.overburnSupport = values.boolean("overburnSupport");
    s.overburnSupportArgs = values.value("overburnSupportArgs");
    s.portNo = values.intValue("portNo");
    s.rootGatePath = values.value("rootGatePath");
    s.simulation = values.boolean("simulation");
    s.transferLimitMB = values.intValue("transferLimitMB");
    s.useBurnFree = values.boolean("useBurnFree");
    s.waitForCD = values.intValue("waitForCD");
    s.writeProtection = values.boolean("writeProtection");
    s.organization = values.organization();
    s.eMailOnError = values.eMailOnError();

    // Looked up by program name, apart from the items: "cdrdao" is a switch above and a path here.
    s.tools.cdrdao = values.toolPath("cdrdao");
    s.tools.cdrecord = values.toolPath("cdrecord");
    s.tools.dvdRwFormat = values.toolPath("dvd+rw-format");
    s.tools.dvdRwMediainfo = values.toolPath("dvd+rw-mediainfo");
    s.tools.growisofs = values.toolPath("growisofs");
    s.tools.mkisofs = values.toolPath("mkisofs");
    s.tools.readcd = values.toolPath("readcd");
    s.tools.verify = values.toolPath("verify");
    return s;
}
