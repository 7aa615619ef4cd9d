/*
 * Answers the web layer by asking the process-wide objects anew on each call and handing back
 * values. Most getters forward straight to Config, while getWriter, getStoreFigures and
 * getWaitingJobs gather several sources into one plain record for the page builders. Work that
 * belongs to higher layers goes through the hooks in m_hooks, which may be unset, so each use
 * tests its hook first. startWeb creates the one context and wires status, page server and status
 * port together in an order that matters.
 */
#include "web/ServerWebContext.h"

#include "config/Config.h"
#include "core/Exception.h"
#include "log/Log.h"
#include "store/Store.h"
#include "store/WriterQueues.h"
#include "store/WriterState.h"

#include <algorithm>
#include "web/PageServer.h"
#include "web/Status.h"
#include "web/StatusServer.h"

String ServerWebContext::getActiveValue(std::string_view name) const
{
    return Config::instance().getActiveValue(name);
}

int ServerWebContext::getActiveInt(std::string_view name) const
{
    return Config::instance().getActiveInt(name);
}

bool ServerWebContext::getActiveBoolean(std::string_view name) const
{
    return Config::instance().getActiveBoolean(name);
}

String ServerWebContext::getEditorValueText(std::string_view name) const
{
    // Looked up and read in one go: writer detection may insert items meanwhile.
    return Config::instance().getEditorText(name);
}

bool ServerWebContext::getEditorBoolean(std::string_view name) const
{
    return Config::instance().getEditorBoolean(name);
}

String ServerWebContext::getMimeType(const String& path) const
{
    return Config::instance().getMimeType(path.view());
}

String ServerWebContext::getConfigDir() const
{
    return Config::instance().getConfigDir();
}

String ServerWebContext::getUserName() const
{
    return Config::instance().getUser();
}

String ServerWebContext::getGroupName() const
{
    return Config::instance().getGroup();
}

int ServerWebContext::getStatusPortNo() const
{
    return Config::instance().getStatusPortNo();
}

bool ServerWebContext::mkisofsUTF8() const
{
    return Config::instance().getMkisofsUTF8();
}

String ServerWebContext::getToolDescription(int index) const
{
    // An index outside 0 to toolTextCount - 1 gives the same empty text as a tool without a
    // description, so callers need no range check of their own. The about page leaves out the rows
    // of optional tools on that empty text.
    if (index < 0 || index >= Config::toolTextCount)
        return String();
    return Config::instance().getToolText(index);
}

ConfigErrorState ServerWebContext::getErrorState() const
{
    Config& config = Config::instance();
    // The braces fill the struct by position: text, page, level. Reordering its members means
    // reordering this line too.
    return ConfigErrorState { config.getErrorText(), config.getErrorPage(), config.getErrorLevel() };
}

void ServerWebContext::clearError()
{
    // Calling an empty std::function throws bad_function_call, so without a hook the request is
    // dropped quietly.
    if (m_hooks.clearError)
        m_hooks.clearError();
}

void ServerWebContext::requestReload()
{
    if (m_hooks.requestReload)
        m_hooks.requestReload();
}

void ServerWebContext::saveConfigForm(const String& form)
{
    // Unlike the other hooks, a missing one is an error here: the user posted data and has to
    // learn that it was not stored.
    if (!m_hooks.saveConfigForm)
        throw Exception("The configuration cannot be saved by this server");
    m_hooks.saveConfigForm(form);
}

bool ServerWebContext::checkPassword(const String& typed) const
{
    return Config::instance().checkPassword(typed);
}

void ServerWebContext::setPasswordNote(const String& note)
{
    Config& config = Config::instance();
    // The item is looked up before it is fetched, because the configuration may have no password
    // item; the note is then dropped. getPasswordNote makes the same test and answers with an
    // empty text.
    if (config.findItem("password") >= 0)
        config.setEditorNote(config.getItem("password"), note);
}

String ServerWebContext::getPasswordNote() const
{
    Config& config = Config::instance();
    if (config.findItem("password") < 0)
        return String();
    return config.getEditorNote(config.getItem("password"));
}

String ServerWebContext::configSummaryPage()
{
    // The hook's page takes precedence. Without it a plain page is put together here from the
    // configuration text, so the summary can be shown without the editor.
    if (m_hooks.configSummaryPage)
        return m_hooks.configSummaryPage();
    return String("<html>\n") + "<head><title>Configuration of ZEDavuzov</title></head>" + "<body>\n\n"
        + "<h1># Configuration of ZEDavuzov</h1>\n\n" + Config::instance().buildConfigText(true) + "</body>\n" + "</html>\n";
}

String ServerWebContext::writersTable()
{
    return m_hooks.writersTable ? m_hooks.writersTable() : String();
}

int ServerWebContext::getWriterCount() const
{
    return Config::instance().getWriterCount();
}

WriterStatusRow ServerWebContext::getWriter(int index) const
{
    // A copy: a reload may rebuild the table while a page is built.
    WriterInfo info = Config::instance().getWriterInfo(index);
    const WriterState& state = WriterTable::instance()[index];
    WriterStatusRow row;
    row.number = info.number;
    row.ident = info.ident;
    row.mediaList = info.mediaList;
    // Taken once, so that all the progress fields of the row come from the same call and not from
    // different moments of a running burn.
    WriterProgress copy = state.progress();
    row.state = static_cast<int>(copy.activity);
    row.percentDone = copy.percentDone;
    row.fifo = copy.fifo;
    row.mediumType = copy.mediumType;
    row.peerAddress = copy.peerAddress;
    row.clientHost = copy.clientHost;
    row.userId = copy.userId;
    row.reservationDeadline = copy.deadline;
    row.mbWritten = copy.mbWritten;
    row.mbTotal = copy.mbTotal;
    row.tray = static_cast<int>(copy.tray);
    row.bytesWritten = copy.bytesWritten;
    return row;
}

std::optional<StoreFigures> ServerWebContext::getStoreFigures() const
{
    // The local shared_ptr keeps the store alive until all figures are read, even if the
    // process-wide one is replaced meanwhile. With no store the result is nullopt, which the
    // status tables show as "?".
    std::shared_ptr<Store> store = Store::instance();
    if (!store)
        return std::nullopt;
    StoreFigures figures;
    figures.openSessions = store->getOpenSessions();
    figures.sessionsTotal = store->getSessionsTotal();
    figures.maxMBytesPerSession = Config::instance().getMaxMBytesPerSession();
    figures.sizeInKBytes = store->getSizeInKBytes();
    figures.maxSizeInKBytes = store->getMaxSizeInKBytes();
    return figures;
}

// Turns the queues per writer into one list per job. A job queued for several writers appears
// once, with its best rank and the numbers of all those writers.
std::vector<WaitingJob> ServerWebContext::getWaitingJobs() const
{
    std::shared_ptr<WriterQueues> queues = WriterQueues::instance();
    std::vector<WaitingJob> jobs;
    if (!queues)
        return jobs;
    // The smaller count keeps i valid both as a queue index and as a writer index when the two
    // differ.
    int count = std::min(queues->getNumOfQueues(), Config::instance().getWriterCount());
    for (int i = 0; i < count; ++i) {
        std::vector<int> items = queues->queue(i).items();
        // The head of a held writer's queue is the job that holds it: it waits no more.
        bool held = WriterTable::instance()[i].state.load() != WriterState::free;
        int number = Config::instance().getWriterInfo(i).number;
        // Example: writer 1 is free with queue 7, 8 and writer 2 is held with queue 5, 8, 7.
        // Writer 1 gives job 7 rank 0 and job 8 rank 1. Writer 2 skips job 5 and offers 8 at rank
        // 1 and 7 at rank 2, so both jobs keep their first ranks and list writers 1 and 2.
        // Skipping the head does not renumber the rest.
        for (size_t rank = held ? 1 : 0; rank < items.size(); ++rank) {
            auto found = std::find_if(jobs.begin(), jobs.end(), [&](const WaitingJob& j) { return j.job == items[rank]; });
            int shown = static_cast<int>(rank); // as the job's "HINT rank" lines count
            if (found == jobs.end()) {
                jobs.push_back(WaitingJob { items[rank], shown, { number } });
            } else {
                found->rank = std::min(found->rank, shown);
                found->writers.push_back(number);
            }
        }
    }
    // Stable, so jobs of equal rank stay in the order in which the queues were walked.
    std::stable_sort(jobs.begin(), jobs.end(), [](const WaitingJob& a, const WaitingJob& b) { return a.rank < b.rank; });
    return jobs;
}

long long ServerWebContext::getBytesUploaded() const
{
    // A static call, so the figure is available even while there is no store object.
    return Store::getBytesUploaded();
}

int ServerWebContext::getOpenConnections() const
{
    return m_hooks.openConnections ? m_hooks.openConnections() : 0;
}

String ServerWebContext::takeMemoryLog()
{
    return Log::instance().takeMemoryLog();
}

void startWeb(WebHooks hooks)
{
    // Static because the status object keeps a reference to the context for the rest of the
    // process. It is built on the first call; hooks passed to a later call would be ignored.
    static ServerWebContext context(std::move(hooks));
    Status::setUp(context);
    // Status::instance() throws until Status::setUp has run, so these two lines cannot be swapped.
    PageServer::setUp(context, Status::instance());
    // A history that cannot be read costs the old rows, not the start: the error is logged and the
    // start-up goes on.
    try {
        Status::instance().readHistory();
    } catch (const Exception& e) {
        Log::instance().write(1, String("Status::readHistory(): ") + e.getMessage());
    }
    // Comes last, so that the history is loaded and the counters are reset before the status port
    // can ask for them.
    StatusServer::startIfConfigured(context, &Status::instance());
}
