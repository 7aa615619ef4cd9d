/*
 * Answers the web pages' questions about configuration, writers, store and log by passing each one
 * on to the process-wide objects, so the page code depends only on the context interface. Actions
 * that belong to the rest of the server, such as reloading or saving the configuration, go through
 * the callbacks in `m_hooks`, and each callback is tested before it is called because it may be
 * unset. `startWeb` ties it together at start-up: it builds the one context from the hooks, hands
 * it to the status and page objects, and then lets the status server start.
 */
#include "web/ServerWebContext.h"

#include "config/Config.h"
#include "core/Exception.h"
#include "daemon/Log.h"
#include "store/Store.h"
#include "store/WriterState.h"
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

// The item's type decides the text: a boolean gives "on" or "off", an integer its decimal form (8
// becomes "8"), anything else its editor value as it stands. An unknown name throws, so callers
// must pass an existing item.
String ServerWebContext::getEditorValueText(std::string_view name) const
{
    Config& config = Config::instance();
    int index = config.findItem(name);
    if (index < 0)
        throw Exception(String(name) + " does not exist");
    const ConfigItem& item = config.item(index);
    if (item.isBoolean())
        return config.getEditorBoolean(name) ? "on" : "off";
    if (item.isInteger())
        return String::valueOf(config.getEditorInt(name));
    return config.getEditorValue(name);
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
    // Valid indexes run from 0 to `toolTextCount` - 1; others give an empty text instead of
    // reaching `getToolText`.
    if (index < 0 || index >= Config::toolTextCount)
        return String();
    return Config::instance().getToolText(index);
}

ConfigErrorState ServerWebContext::getErrorState() const
{
    Config& config = Config::instance();
    return ConfigErrorState { config.getErrorText(), config.getErrorPage(), config.getErrorLevel() };
}

void ServerWebContext::clearError()
{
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
    // Unlike `clearError` and `requestReload`, which do nothing without their hook, this throws,
    // so that a caller cannot take a dropped form for a saved one.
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
    // Looked up first so that a configuration without a password item drops the note;
    // `getPasswordNote` then returns an empty text.
    if (config.findItem("password") >= 0)
        config.getItem("password").editorNote = note;
}

String ServerWebContext::getPasswordNote() const
{
    Config& config = Config::instance();
    if (config.findItem("password") < 0)
        return String();
    return config.getItem("password").editorNote;
}

String ServerWebContext::configSummaryPage()
{
    if (m_hooks.configSummaryPage)
        return m_hooks.configSummaryPage();
    // Fallback without a hook: a minimal page built around the configuration text.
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
    const WriterInfo& info = Config::instance().writer(index);
    // The same index addresses the configured writer and its live state, so both tables must keep
    // the same order. `row.number` comes from the configuration and need not equal the index.
    const WriterState& state = WriterTable::instance()[index];
    WriterStatusRow row;
    row.number = info.number;
    row.ident = info.ident;
    row.mediaList = info.mediaList;
    // The live fields are all copied from this one snapshot, not read one by one from the state,
    // so a row does not mix values of several snapshots.
    WriterSnapshot copy = state.snapshot();
    row.state = copy.state;
    row.percentDone = copy.percentDone;
    row.fifo = copy.fifo;
    row.mediumType = copy.mediumType;
    row.peerAddress = copy.peerAddress;
    row.clientHost = copy.clientHost;
    row.reservationDeadline = copy.deadline;
    return row;
}

std::optional<StoreFigures> ServerWebContext::getStoreFigures() const
{
    // Holding the shared pointer keeps the store alive until the figures are read, even if the
    // process-wide one is replaced meanwhile. Without a store the result is `nullopt`, which
    // callers can tell from a store whose figures are zero.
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
    // Static because the status and page objects are given this context by reference and go on
    // using it after the function returns. It is built on the first call only; hooks passed to a
    // later call would be ignored.
    static ServerWebContext context(std::move(hooks));
    // Must come before the next line, which already asks for `Status::instance()`.
    Status::setUp(context);
    PageServer::setUp(context, Status::instance());
    // An unreadable history is only logged, so the status server below still gets its chance to
    // start.
    try {
        Status::instance().readHistory();
    } catch (const Exception& e) {
        Log::instance().write(1, String("Status::readHistory(): ") + e.getMessage());
    }
    StatusServer::startIfConfigured(context);
}
