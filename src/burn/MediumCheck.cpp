/*
 * Probes the medium in a leased writer with short cdrecord runs and decides whether a job may use
 * it. waitForMedium leads the way: it announces the wait, then has noDisc look for a disc and
 * isMediumOK judge it until one is accepted, the client cancels or the deadline passes. The probes
 * share the medium record in the writer's state, and their order counts: classifyMedium sets the
 * type that readTOC depends on, and readTOC finds the session start that readISOHeader reads from.
 * A refused medium is sent out through openTray, so that the next one can be inserted.
 */
#include "burn/MediumCheck.h"

#include "burn/BurnText.h"
#include "burn/CancelSource.h"
#include "burn/DvdWrite.h"
#include "burn/JobContext.h"
#include "burn/MediumType.h"
#include "burn/MediumWait.h"
#include "burn/WriterLease.h"
#include "config/Config.h"
#include "core/Clock.h"
#include "core/Exception.h"
#include "core/File.h"
#include "log/Log.h"
#include "process/Cdrecord.h"
#include "process/RootGate.h"
#include "process/ToolRun.h"
#include "store/WriterState.h"

#include <unistd.h>

namespace {

// The help page named after a tray that does not open: this server's own help page.
String trayHelp(int port)
{
    // One byte less than the array is offered and the initializer left that byte zero, so a host
    // name cut to fit is still terminated.
    char host[256] = "localhost";
    gethostname(host, sizeof host - 1);
    return String("http://") + host + ":" + String::valueOf(port) + "/config/error/help.html";
}

// A line that ends a run ends a probe too, with its error.
void raiseEndingError(Cdrecord& cdrecord)
{
    if (std::optional<String> error = cdrecord.endingError())
        throw Exception(*error);
}

// Runs a probe on a device to its end; every line goes to lineSeen.
int runProbe(Cdrecord& cdrecord, const ToolRun::LineHandler& lineSeen)
{
    cdrecord.start(nullptr, false);
    return ToolRun(cdrecord)
        .run(0,
            [&](const String& line) {
                // Checked before the handler runs, so a handler never works on a line after the
                // run has failed.
                raiseEndingError(cdrecord);
                lineSeen(line);
            })
        .result;
}

} // namespace

MediumCheck::MediumCheck(CancelSource& cancel, WriterLease& lease)
    : m_cancel(cancel)
    , m_context(cancel.context())
    , m_lease(lease)
    , m_settings(lease.settings())
{
}

void MediumCheck::setTray(Tray tray)
{
    reporter().update([tray](WriterProgress& progress) { progress.tray = tray; });
}

JobReporter MediumCheck::reporter() const
{
    // Built anew for each call, which loses nothing: a reporter holds just references to the
    // context and the writer's state.
    return JobReporter(m_context, m_lease.state());
}

String MediumCheck::device() const
{
    return m_lease.writer().device;
}

// True means that no usable disc was found, which includes a drive that is still not ready after
// 20 probes. Each attempt makes its own Cdrecord, since the flags asked for below describe a
// single run.
bool MediumCheck::noDisc(bool openTrayWhenEmpty)
{
    Log& log = Log::instance();
    for (int attempt = 0; attempt < 20; attempt++) {
        Cdrecord cdrecord(m_settings.tools.cdrecord, device(), nullptr);
        cdrecord.addArg(String("-inq"));
        cdrecord.addArg(String("-V"));
        int result = runProbe(cdrecord, [](const String&) {});
        // resetSCSI acts on some devices only; for the others this just opens the tray before the
        // next probe.
        if (cdrecord.noSuchDevice()) {
            resetSCSI();
            openTray();
            continue;
        }
        log.logCategory("Server::noDisc()", "1 %d", result);
        if (result == 0 && cdrecord.unitReady()) {
            setTray(Tray::closed);
            return false;
        }
        if (result == 0 && !cdrecord.output().unitReadyTraced()) {
            // cdrskin traces no SCSI commands; its ATIP names the disc status in words.
            CdrecordOutput::DiscStatus status = discStatus();
            if (status == CdrecordOutput::DiscStatus::blank || status == CdrecordOutput::DiscStatus::appendable
                || status == CdrecordOutput::DiscStatus::full) {
                setTray(Tray::closed);
                return false;
            }
            // A drive that stays unready is asked again every two seconds, at most until the 20
            // attempts are used up, which is about 40 seconds of waiting.
            if (status == CdrecordOutput::DiscStatus::unready) {
                Clock::instance().sleepSeconds(2);
                continue;
            }
            // Only a drive known to be empty is opened. A status that fits none of the cases also
            // ends as "no disc", but leaves the tray alone.
            if (status == CdrecordOutput::DiscStatus::empty && openTrayWhenEmpty)
                openTray();
            return true;
        }
        log.logCategory("Server::noDisc()", "2");
        if (cdrecord.trayClosed())
            setTray(Tray::closed);
        else if (cdrecord.noMediumTrayOpen())
            setTray(Tray::open);
        // A closed tray without a medium gets a second look one second later, and only that look
        // may open the tray. Without it, the first probe alone would decide that the drive is
        // empty.
        if (cdrecord.noMedium() && cdrecord.trayClosed()) {
            if (attempt == 0) {
                log.logCategory("Server::noDisc()", "5");
                Clock::instance().sleepSeconds(1);
                continue;
            }
            if (openTrayWhenEmpty)
                openTray();
        }
        log.logCategory("Server::noDisc()", "3");
        // The drive is still working on a disc, so the answer is put off instead of given as "no
        // disc".
        if (cdrecord.becomingReady()) {
            log.logCategory("Server::noDisc()", "4");
            Clock::instance().sleepSeconds(2);
            continue;
        }
        return true;
    }
    return true;
}

// Passes no medium record to Cdrecord, so this look leaves the stored medium facts as they are.
CdrecordOutput::DiscStatus MediumCheck::discStatus()
{
    Cdrecord cdrecord(m_settings.tools.cdrecord, device(), nullptr);
    cdrecord.addArg(String("-atip"));
    runProbe(cdrecord, [](const String&) {});
    return cdrecord.output().discStatus();
}

void MediumCheck::readATIP()
{
    logMessage(5, "Server::readATIP()");
    // Works on a copy that is stored back after the probe. If the probe throws, the writer's
    // record keeps its earlier values.
    MediumInfo medium = m_lease.state().getMediumInfo();
    Cdrecord cdrecord(m_settings.tools.cdrecord, device(), &medium);
    cdrecord.addArg(String("-atip"));
    runProbe(cdrecord, [](const String&) {});
    m_lease.state().setMediumInfo(medium);
}

// Sets the medium type from the driver cdrecord chose and from the ATIP. With DVD support, the
// type is first set to "DVD" and run_DVDplusRW_mediainfo then continues on the same lease, so the
// medium record has to be stored before that call.
void MediumCheck::classifyMedium()
{
    MediumInfo medium = m_lease.state().getMediumInfo();
    Cdrecord cdrecord(m_settings.tools.cdrecord, device(), &medium);
    cdrecord.addArg(String("-atip"));
    runProbe(cdrecord, [](const String&) {});
    bool dvd = cdrecord.output().dvdDriver();
    m_lease.state().setMediumInfo(medium);
    String type;
    if (dvd && m_settings.dvdSupport) {
        m_lease.state().setMediumType("DVD");
        DvdWrite::run_DVDplusRW_mediainfo(m_lease, m_context);
        return;
    }
    // Without DVD support the exact kind of disc is not looked up. A requested growisofs medium is
    // taken as found, which lets the comparison in isMediumOK pass; any other request gives "DVD".
    if (dvd) {
        String requested = m_context.options().medium;
        type = isGrowisofsMedium(requested) ? requested : String("DVD");
    } else {
        type = medium.erasable ? "CD-RW" : "CD-R";
    }
    m_lease.state().setMediumType(type);
}

// Reads the lines itself instead of using runProbe, because it stops at the msinfo line and ends
// cdrecord there.
void MediumCheck::msinfo()
{
    MediumInfo medium = m_lease.state().getMediumInfo();
    Cdrecord cdrecord(m_settings.tools.cdrecord, device(), &medium);
    cdrecord.addArg(String("-msinfo"));
    cdrecord.start(nullptr, false);
    while (cdrecord.readLine(0)) {
        raiseEndingError(cdrecord);
        if (cdrecord.event().kind == CdrecordEvent::Kind::msinfo)
            break;
    }
    cdrecord.terminate();
    std::optional<std::pair<long long, long long>> pair = cdrecord.output().msinfo();
    // The next writable address may equal the session start but not lie before it. The throw comes
    // before the record is stored, which therefore stays unchanged.
    if (pair && pair->second < pair->first)
        throw Exception("invalid session offset");
    // Without a pair both addresses become 0, and the client is told "msinfo 0 0".
    medium.sessionStart = pair ? pair->first : 0;
    medium.nextWritableAddress = pair ? pair->second : 0;
    m_lease.state().setMediumInfo(medium);
    // The client gets both addresses doubled: a pair of 0 and 11702 goes out as "msinfo 0 23404".
    reporter().hint(String("msinfo ") + String::valueOf(medium.sessionStart * 2) + " "
            + String::valueOf(medium.nextWritableAddress * 2));
}

void MediumCheck::readTOC()
{
    logMessage(5, "ServerPro::readTOC() start");
    WriterState& state = m_lease.state();
    MediumInfo medium = state.getMediumInfo();
    // -1 stands for "no last track found"; readISOHeader turns it into address 0.
    medium.sessionStart = -1;
    Cdrecord cdrecord(m_settings.tools.cdrecord, device(), &medium);
    cdrecord.addArg(String("-toc"));
    runProbe(cdrecord, [](const String&) {});
    const CdrecordOutput& toc = cdrecord.output();
    bool blank = !toc.tocListed();
    if (toc.lastTrackStart())
        medium.sessionStart = *toc.lastTrackStart();
    // Without such a flag in the output the earlier setting stays.
    if (toc.burnFreeFlag())
        state.burnFreeSupported = *toc.burnFreeFlag();
    // cdrskin lists no tracks of a file drive, whatever it holds: its disc status decides.
    CdrecordOutput::DiscStatus status = toc.discStatus();
    if (status == CdrecordOutput::DiscStatus::blank)
        blank = true;
    else if (status == CdrecordOutput::DiscStatus::appendable || status == CdrecordOutput::DiscStatus::full)
        blank = false;
    // State 1 means blank, 0 not blank. For growisofs media the list of tracks does not decide
    // this, so the state is not set here; the medium type must therefore be known before this
    // method runs.
    if (!isGrowisofsMedium(state.getMediumType()))
        medium.state = blank ? 1 : 0;
    state.setMediumInfo(medium);
    logMessage(5, String("ServerPro::readTOC() isBlank = ") + String::valueOf(medium.state));
}

int MediumCheck::trackCount()
{
    Cdrecord cdrecord(m_settings.tools.cdrecord, device(), nullptr);
    cdrecord.addArg(String("-toc"));
    runProbe(cdrecord, [](const String&) {});
    return cdrecord.output().tocTracks();
}

int MediumCheck::masterTrackCount()
{
    if (fileDrivePath(device()))
        return trackCount();
    // The tray was opened for the master when the job began; the copy program would close it
    // before it reads, and so does this look at the master.
    loadTray();
    // waitForCD counts minutes: a value of 5 puts the deadline 300 seconds ahead.
    time_t deadline = Clock::instance().now() + static_cast<time_t>(m_settings.waitForCD) * 60;
    for (;;) {
        // Counting comes before the look at the clock, so the master is read at least once even
        // with a wait of 0. At the deadline the count is returned as it is, possibly 0, and the
        // caller must handle that.
        int tracks = trackCount();
        if (tracks > 0 || Clock::instance().now() >= deadline)
            return tracks;
        // The poll is also the pause of a second between two looks.
        if (m_cancel.poll(1))
            throw Exception("reservation cancelled");
    }
}

void MediumCheck::readISOHeader()
{
    logMessage(5, "Server::readISOHeader() start");
    MediumInfo medium = m_lease.state().getMediumInfo();
    Process verify(m_settings.tools.verify);
    verify.addArg(String("readISOHeader"));
    verify.addArg(m_lease.writer().rawDevice);
    // A session start of -1, left by readTOC when it found no track, is read as address 0.
    verify.addArg("%lld", medium.sessionStart < 0 ? 0LL : medium.sessionStart);
    verify.logArgs();
    verify.start(nullptr, false);
    ToolRun(verify).run(0, [this](const String& line) {
        int at = line.indexOf("preparer ID = ");
        // 14 is the length of "preparer ID = ", so the rest of the line is stored.
        if (at >= 0)
            m_lease.state().setPreparer(line.substring(at + 14));
    });
    logMessage(5, "Server::readISOHeader() end");
}

// Judges the disc in order of cost: type first, then blank or not, then the user ID in the ISO
// header. Each refusal sends the client a numbered reply and calls openTray before it returns
// false.
bool MediumCheck::isMediumOK()
{
    WriterState& state = m_lease.state();
    // Copied anew for each check, so an accept option the client changes during the wait counts
    // from the next check on, while a running check sees one consistent set.
    BurnOptions options = m_context.options();
    classifyMedium();
    String medium = state.getMediumType();
    String requested = options.medium;
    // A CD-R satisfies a request for a CD-RW, but not the other way round: a CD-RW found where a
    // CD-R was asked for is refused with 901. An empty request accepts any type.
    if (medium.equals(std::string_view("CD-R")) && requested.equals(std::string_view("CD-RW")))
        requested = "CD-R";
    if (!requested.isEmpty() && !requested.equals(medium)) {
        m_context.sendReply(901, medium, 10);
        m_context.sendReply(901, requested + " expected, " + medium + " found -> eject", 5);
        openTray();
        return false;
    }
    // Without write protection the user ID on the disc is never read; only a job that waits for an
    // empty medium still needs the table of contents.
    if (!m_settings.writeProtection) {
        logMessage(5, "Server::isMediumOK()");
        if (!options.waitForEmptyCD)
            return true;
        readTOC();
        if (state.getMediumInfo().state == 1)
            return true;
        logMessage(5, "not empty");
        m_context.sendReply(900, "not empty -> eject", 10);
        openTray();
        return false;
    }
    logMessage(5, "ServerPro::isMediumOK()");
    reporter().hint("Medium detected. Reading TOC...");
    readTOC();
    if (state.getMediumInfo().state == 1) {
        logMessage(5, "medium is blank");
        if (options.rejectEmptyCD) {
            m_context.sendReply(902, "medium is blank -> eject", 5);
            openTray();
            return false;
        }
        return true;
    }
    if (options.waitForEmptyCD) {
        logMessage(5, "not empty");
        m_context.sendReply(900, "not empty -> eject", 10);
        openTray();
        return false;
    }
    logMessage(5, "Medium not empty. Reading user ID...");
    reporter().hint("Medium not empty. Reading user ID...");
    readISOHeader();
    std::optional<String> key = preparerKey(state.getPreparer());
    // The key can be present but empty. Then no 903 line is sent, yet it is still compared with
    // the accepted key, ignoring case, and does not count as "no user ID".
    if (key) {
        if (!key->isEmpty())
            m_context.sendReply(903, *key, 10);
        logMessage(5, String("medium has user ID \"") + *key + "\"");
        if (key->equalsIgnoreCase(options.acceptKey.view()))
            return true;
        logMessage(5, String("user ID \"") + *key + "\" != \"" + options.acceptKey + "\"");
        m_context.sendReply(905, String("invalid user ID \"") + *key + "\" -> eject", 5);
        openTray();
        return false;
    }
    logMessage(5, "medium has no user ID");
    if (options.rejectWithoutUserID) {
        m_context.sendReply(904, "no user ID -> eject", 5);
        openTray();
        return false;
    }
    return true;
}

void MediumCheck::sendInsertMediumInfo()
{
    const JobClient& client = m_context.client();
    String medium = m_context.options().medium;
    String type = medium.isEmpty() ? String("CD-R") : medium;
    String name = client.clientName;
    // The page goes only to clients whose name starts with "Plinth", in any case, and sorts after
    // "Plinth 2.7.": "Plinth 2.7.1" gets it, "Plinth 2.6" gets the plain sentence at the end.
    if (name.compareToIgnoreCase(String("Plinth 2.7.")) > 0 && name.toUpperCase().startsWith("PLINTH")) {
        String page = m_settings.insertCDFile;
        // Puts the language before the ending: "insert.html" becomes "insert_de.html" for "de". If
        // that page cannot be read, the configured one is tried.
        String localized = page.endsWith(".html") ? page.substring(0, page.length() - 5) + "_" + client.language + ".html" : page;
        String text;
        if (readWholeFile(localized, text) || readWholeFile(page, text)) {
            const WriterInfo& writer = m_lease.writer();
            auto replaceAll = [](String value, std::string_view from, const String& to) {
                // The search goes on behind the inserted text, so a value that contains the
                // placeholder itself cannot make the loop endless.
                for (int at = value.indexOf(from); at >= 0; at = value.indexOf(from, at + to.length()))
                    value = value.substring(0, at) + to + value.substring(at + static_cast<int>(from.size()));
                return value;
            };
            text = replaceAll(text, "@MINUTES@", String::valueOf(m_settings.waitForCD));
            text = replaceAll(text, "@NO@", String::valueOf(writer.number));
            text = replaceAll(text, "@NAME@", writer.ident);
            if (isGrowisofsMedium(type))
                text = replaceAll(text, "CD-R(W)", type);
            // The protocol carries lines: the page goes out as one INFO line per line.
            int start = 0;
            while (start < text.length()) {
                int end = text.indexOf('\n', start);
                // The last line may lack its line feed.
                if (end < 0)
                    end = text.length();
                String line = text.substring(start, end);
                if (line.endsWith("\r"))
                    line = line.substring(0, line.length() - 1);
                if (!line.isEmpty())
                    m_context.sendMessage("INFO", line);
                start = end + 1;
            }
            return;
        }
    }
    m_context.sendMessage("INFO", String("Please insert a ") + type + "!");
}

// Returns only with an accepted medium in the drive; a cancelled or expired wait ends in an
// exception.
void MediumCheck::waitForMedium()
{
    WriterState& state = m_lease.state();
    BurnOptions options = m_context.options();
    if (m_settings.ejectOnReservation)
        openTray();
    state.resetMediumInfo();
    time_t deadline = Clock::instance().now() + static_cast<time_t>(m_settings.waitForCD) * 60;
    // The deadline lives in the writer's record, and the step below reads it from there at each
    // call, not from this local value.
    reporter().update([deadline](WriterProgress& progress) { progress.deadline = deadline; });
    sendInsertMediumInfo();
    // The final OK must go out before setOffline, since nothing reaches the client once the job is
    // offline.
    if (options.burnOffline)
        m_context.replyOK("burning offline");
    else
        reporter().hint("writer reserved");
    m_context.setOffline(options.burnOffline);
    logMessage(2, String("writer reserved - waiting for ") + (options.medium.isEmpty() ? String("medium") : options.medium));

    MediumWaitSteps steps;
    // isMediumOK runs only when noDisc has found a disc; its own probes expect one.
    steps.mediumAccepted = [this] { return !noDisc(true) && isMediumOK(); };
    steps.waitCancelled = [this](int seconds) { return m_cancel.poll(seconds); };
    steps.deadline = [&state] { return state.progress().deadline; };
    switch (waitForUsableMedium(steps, Clock::instance())) {
    case MediumWaitEnd::ready:
        break;
    case MediumWaitEnd::cancelled:
        // The tray is closed again before the job gives up. loadTray does not raise a failed load,
        // so the client sees the reason the wait ended.
        loadTray();
        throw Exception("reservation cancelled");
    case MediumWaitEnd::expired:
        loadTray();
        throw Exception("reservation timeout");
    }
    reporter().hint("CD detected");
}

void MediumCheck::openTray()
{
    // A file drive has no tray.
    if (fileDrivePath(device()))
        return;
    Cdrecord inquiry(m_settings.tools.cdrecord, device(), nullptr);
    inquiry.addArg(String("-inq"));
    inquiry.addArg(String("-V"));
    runProbe(inquiry, [](const String&) {});
    // An empty tray that is already open needs no eject command; recording its state is enough.
    if (inquiry.noMediumTrayOpen()) {
        setTray(Tray::open);
        return;
    }
    Cdrecord eject(m_settings.tools.cdrecord, device(), nullptr);
    eject.addArg(String("-eject"));
    eject.logArgs();
    if (eject.run() != 0)
        throw Exception(String("Cannot open tray ") + trayHelp(m_settings.portNo));
    setTray(Tray::open);
}

void MediumCheck::loadTray()
{
    if (fileDrivePath(device()))
        return;
    Cdrecord load(m_settings.tools.cdrecord, device(), nullptr);
    load.addArg(String("-load"));
    load.logArgs();
    // A load that fails raises nothing and leaves the recorded tray state as it was.
    if (load.run() == 0)
        setTray(Tray::closed);
}

// Works without a lease: the index picks the writer's record in the table and must belong to the
// same drive as the device. The record changes only if the eject succeeded.
void MediumCheck::ejectDrive(int index, const String& cdrecord, const String& device)
{
    if (fileDrivePath(device))
        return;
    Cdrecord eject(cdrecord, device, nullptr);
    eject.addArg(String("-eject"));
    if (eject.run() == 0)
        WriterTable::instance()[index].update([](WriterProgress& progress) { progress.tray = Tray::open; });
}

// Neither reports a failed load nor updates the tray state in a writer's record.
void MediumCheck::loadDrive(const String& cdrecord, const String& device)
{
    if (fileDrivePath(device))
        return;
    Cdrecord load(cdrecord, device, nullptr);
    load.addArg(String("-load"));
    load.run();
}

void MediumCheck::resetSCSI()
{
    const WriterInfo& writer = m_lease.writer();
    // The reset is done only for a raw device with "scd0" in its name; for others this method does
    // nothing.
    if (writer.rawDevice.indexOf("scd0") < 0)
        return;
    logMessage(3, "running DORezorUrad resetSCSI...");
    RootGate::resetSCSI(m_settings.rootGatePath);
    // Waits for the device to come back, with up to 30 probes a second apart. If it is still
    // missing after that, no error is raised here; the next probe in noDisc meets the same
    // condition again.
    for (int attempt = 0; attempt < 30; attempt++) {
        Cdrecord inquiry(m_settings.tools.cdrecord, device(), nullptr);
        inquiry.addArg(String("-inq"));
        inquiry.addArg(String("-V"));
        runProbe(inquiry, [](const String&) {});
        if (!inquiry.noSuchDevice())
            break;
        Clock::instance().sleepSeconds(1);
    }
    logMessage(5, "running DORezorUrad resetSCSI... done");
}
