/*
 * Ties one job to the client connection that asked for it. The constructor registers the job with
 * ClientLimits and, when a kind is given, attaches a job record; run() carries out the work,
 * settles the record and sends the success reply; the destructor detaches and retires the record.
 * Without a kind m_record stays empty, and the code that uses it tests for that. Much of the rest
 * passes calls on to the connection, which must outlive this object.
 */
#include "protocol/BurnContext.h"

#include "burn/ServerStop.h"
#include "core/Exception.h"
#include "core/Thread.h"
#include "log/Log.h"
#include "protocol/Authentication.h"
#include "protocol/Server.h"
#include "store/JobTable.h"
#include "web/Status.h"

BurnContext::BurnContext(Server& connection, const char* kind)
    : m_connection(connection)
    , m_connectionNumber(connection.getConnectionNumber())
    , m_connectionThread(connection.getOwnerThread())
    , m_job(ClientLimits::instance().startJob(m_connectionNumber))
    , m_client(connection.jobClient())
{
    if (kind) {
        // Refused before a record exists. A throw from here skips the destructor below, but the
        // members already built, m_job among them, are still destroyed.
        if (ServerStop::instance().isStopping())
            throw Exception(ServerStop::instance().jobRefusal());
        m_record = connection.attachJobRecord(kind);
    }
}

BurnContext::~BurnContext()
{
    if (!m_record)
        return;
    m_connection.detachJobRecord();
    // Gives a result to a job that left without one, for example when run() was never called or an
    // exception of another type passed through it.
    m_record->finish(false, "the job ended without a result");
    JobTable::instance().retire(m_record);
}

void BurnContext::run(const std::function<void()>& job, const String& okText)
{
    try {
        job();
    } catch (const Exception& e) {
        // Without a record there is nothing to settle, and the caller gets the exception
        // unchanged.
        if (!m_record)
            throw;
        // Tells a job that failed by itself from one the server stop cancelled. For the latter the
        // cancel text replaces the job's own message in the record, the reply and the exception.
        if (!ServerStop::instance().cancelledJob(m_record->number())) {
            m_record->finish(false, e.getMessage());
            throw;
        }
        // Said before the record leaves the running jobs: the stop waits for that, and the
        // reply must reach the client first.
        String text = ServerStop::cancelText();
        m_record->finish(false, text);
        m_connection.replyERR(text);
        throw Exception(text);
    }
    if (m_record)
        m_record->finish(true, okText);
    // Given back before the reply, so that a client starting its next job on the OK does not find
    // this one still counted.
    m_job.release();
    m_connection.replyOK(okText);
}

bool BurnContext::isOffline() const
{
    return m_connection.isOffline();
}

void BurnContext::sendHint(const String& text)
{
    m_connection.sendInfoLine("HINT", text);
}

void BurnContext::reportWriters()
{
    m_connection.reportWriters();
}

bool BurnContext::wasCancelled(int pollSeconds)
{
    return m_connection.wasCancelled(pollSeconds);
}

bool BurnContext::wasCancelledUnlessWoken(int pollSeconds, WakeEvent& wake)
{
    return m_connection.wasCancelledUnlessWoken(pollSeconds, wake);
}

bool BurnContext::lastLineWasNoop() const
{
    // The thread is tested first, so other threads never look at the connection's last wait.
    return isConnectionThread() && m_connection.lastWaitWasNoop();
}

void BurnContext::sendMessage(const char* tag, const String& text)
{
    m_connection.sendInfoLine(tag, text);
}

void BurnContext::sendReply(int number, const String& text, int logLevel)
{
    m_connection.sendReply(number, text, logLevel);
}

String BurnContext::replyLine(int number, const String& text)
{
    return m_connection.numberedLine(number, text);
}

void BurnContext::sendBytes(const char* data, size_t length)
{
    m_connection.sendBytes(data, length);
}

void BurnContext::replyOK(const String& text)
{
    m_connection.replyOK(text);
}

void BurnContext::setOffline(bool offline)
{
    m_connection.setOffline(offline);
}

bool BurnContext::cancelRequested() const
{
    // Either source is enough: the connection's own request or a cancel set on the job record.
    return m_connection.cancelRequested() || (m_record && m_record->isCancelled());
}

BurnOptions BurnContext::options() const
{
    return m_connection.optionsCopy();
}

String BurnContext::toolLogName()
{
    // Lets one thread of the job at a time ask the connection for the name.
    std::lock_guard<std::mutex> guard(m_toolLogLock);
    return m_connection.toolLogName();
}

bool BurnContext::isConnectionThread() const
{
    return Thread::currentThread() == m_connectionThread;
}

void BurnContext::addStatusRecord(const BurnRecord& record)
{
    try {
        Status::instance().addSessionRecord(record.date, record.time, record.user, record.sizeKB, record.result, record.project[0],
            record.project[1], record.project[2], record.project[3]);
    } catch (const Exception& e) {
        // A record that cannot be added is only logged; the job's result does not change.
        logMessage(3, String("addStatusRecord: ") + e.getMessage());
    }
}

bool BurnContext::sendMail(const String& subject, const String& address, const String& body)
{
    // The same check as for the address of a new account: nothing a mail program could take
    // for an option.
    if (!isPlainMailAddress(address)) {
        logMessage(1, String("invalid eMail address ") + address);
        return false;
    }
    // The "::" picks the free function; without it this method would call itself without end.
    return ::sendMail(subject, address, body);
}

void BurnContext::setParallelJobs(int count)
{
    m_connection.setParallelJobs(count);
}

int BurnContext::writersAllowed() const
{
    // Uses the number m_job was started with, so both refer to the same connection.
    return ClientLimits::instance().writersAllowed(m_connectionNumber);
}

void BurnContext::requireWriterAllowance() const
{
    ClientLimits::instance().requireWriterAllowance(m_connectionNumber);
}
