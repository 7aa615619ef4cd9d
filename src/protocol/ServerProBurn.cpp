// The burn commands of the protocol: they hand the job to the burn flows with this connection's
// view (BurnContext) and report the outcome.

#include "protocol/ServerPro.h"

#include "burn/BurnJobs.h"
#include "burn/CopyJob.h"
#include "burn/DriveJobs.h"
#include "burn/PreFlight.h"
#include "burn/ReadJob.h"
#include "protocol/BurnContext.h"
#include "store/Session.h"

#include <optional>
#include <sys/stat.h>

// The session's tracks, read once before the job (worker threads must not walk the session).
BurnSource ServerPro::burnSource()
{
    BurnSource source;
    Session& session = requireSession();
    std::optional<String> track = session.firstTrack();
    if (!track)
        return source;
    source.topEntry = *track;
    struct stat st;
    source.isDirectory = ::stat(track->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    source.sessionDir = session.getDir();
    if (source.isDirectory)
        source.manifest = session.deferredManifest(*track);
    while (track) {
        source.tracks.push_back(*track);
        track = session.nextTrack();
    }
    source.hasTrackInfo = m_hasTrackInfo;
    return source;
}

namespace {

// The session ends with the burn command, whatever its outcome.
struct SessionCloser {
    std::unique_ptr<Session>& session;
    ~SessionCloser() { session.reset(); }
};

} // namespace

void ServerPro::cmdBurnSession(const CommandArgs& args)
{
    if (args.line.indexOf("multi") >= 0)
        m_options.closeCD = false;
    if (args.line.indexOf("offline") >= 0)
        m_options.burnOffline = true;
    m_cancelRequested = false;
    BurnContext context(*this, "burn");
    if (args.count == 1 && args[1].equals(std::string_view("--reserveWriterOffline"))) {
        announceJob();
        replyOK("reserving and burning offline");
        m_offline = true;
        m_options.burnOffline = true;
    }
    BurnSource source = burnSource();
    SessionCloser closer { m_session };
    // The session is closed before the final reply: a client that has the reply may open the
    // next one at once.
    context.run([&] {
        BurnSessionJob::run(context, source);
        m_session.reset();
    }, "cdrecord success");
}

// Before a burn: what it would take and where it would fit, in INFO lines; nothing is written
// and the session stays open.
void ServerPro::cmdCheckBurn(const CommandArgs&)
{
    m_cancelRequested = false;
    BurnContext context(*this);
    BurnSource source = burnSource();
    int fitting = PreFlight::check(context, source);
    if (fitting == 0)
        replyOK("fits on no writer now");
    else
        replyOK(String("fits on ") + String::valueOf(fitting) + (fitting == 1 ? " writer" : " writers"));
}

void ServerPro::cmdBlank(const CommandArgs& args)
{
    m_cancelRequested = false;
    BurnContext context(*this, "blank");
    context.run([&] { BlankJob::run(context, args.line); }, "cdrecord success");
}

void ServerPro::cmdCreateImage(const CommandArgs&)
{
    m_cancelRequested = false;
    BurnContext context(*this, "image");
    BurnSource source = burnSource();
    SessionCloser closer { m_session };
    context.run([&] { ImageJob::run(context, source); }, "cdrecord success");
}

void ServerPro::runReadImage()
{
    m_cancelRequested = false;
    Session& session = requireSession();
    session.newTrack("iso", false);
    BurnContext context(*this, "read");
    try {
        context.run([&] { ReadJob::run(context, session); }, "readcd success");
    } catch (...) {
        // Part of a disc is no image: a later burn of the session must not take it for one.
        session.discardCurrentTrack();
        throw;
    }
}

void ServerPro::runBurnCopy()
{
    m_cancelRequested = false;
    BurnContext context(*this, "copy");
    context.run([&] { CopyJob::run(context); }, "cdrecord success");
}

// The drive commands that write nothing: what disc is in the writer named, and its tray.
void ServerPro::cmdDiscInfo(const CommandArgs&)
{
    m_cancelRequested = false;
    BurnContext context(*this);
    DiscInfoJob::run(context);
    replyOK("disc info");
}

void ServerPro::cmdEject(const CommandArgs&)
{
    m_cancelRequested = false;
    BurnContext context(*this);
    EjectJob::run(context);
    replyOK("tray open");
}
