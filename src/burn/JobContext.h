#pragma once
// What a burn flow needs of the connection that ordered it, and nothing more: progress lines,
// numbered replies and raw bytes to the client, the client's lines while a job waits, the burn
// options, the session's tracks and the facts about the client that the records show. The
// command protocol implements it; tests implement it with a fake.
//
// Threads: the lines may be sent from the connection's thread and from worker threads (the
// implementation keeps them whole); wasCancelled reads the client only on the connection's
// thread.

#include "burn/BurnOptions.h"
#include "core/String.h"
#include "store/Manifest.h"
#include "store/Queue.h"

#include <ctime>
#include <vector>

// Facts about the client and its connection, fixed while a job runs.
struct JobClient {
    String userId = "unknown";
    String userIDText; // the user id as the connection shows it on media
    String peerAddress = "unknown";
    String clientHost = "unknown";
    String clientName = "unknown";
    String language = "en";
    time_t sessionStart = 0; // when the session was opened
};

// The data of the session to burn, read once before a job starts.
struct BurnSource {
    // The top entry: the data track directory, an image file or the first audio track; "" when
    // the session is empty.
    String topEntry;
    bool isDirectory = false;
    std::vector<String> tracks; // every track file in order (for a track list)
    bool hasTrackInfo = false; // CD-TEXT information came with the tracks
    String sessionDir;
    // A directory session's checksums, taken while its files were uploaded; read from the
    // session's records when first used, which the session's files no longer change by then.
    DeferredManifest manifest;
};

// One finished burn for the status page's "latest burns".
struct BurnRecord {
    String date;
    String time;
    String user;
    long long sizeKB = 0;
    String result;
    String project[4];
};

class JobContext : public ServiceClient {
public:
    // A tagged line "<tag> <text>"; the implementation shows CDRECORD and MKISOFS lines only to
    // clients that asked for them.
    virtual void sendMessage(const char* tag, const String& text) = 0;
    // A numbered line "<number> <text>".
    virtual void sendReply(int number, const String& text, int logLevel) = 0;
    // The numbered line as sendReply would send it, without its line feed, for a caller that
    // sends it itself together with data (an image download).
    virtual String replyLine(int number, const String& text) = 0;
    // Raw bytes (numbered lines and image sectors). Throws "Unexpected end of outStream".
    virtual void sendBytes(const char* data, size_t length) = 0;
    // The command's final OK before the job goes on offline ("burning offline").
    virtual void replyOK(const String& text) = 0;
    // While offline nothing reaches the client (a job after "setBurnOffline").
    virtual void setOffline(bool offline) = 0;
    // The client sent "cancel" during this command.
    virtual bool cancelRequested() const = 0;
    // The last line that ended a wait (wasCancelled true) was a "noop", which ends a wait but
    // is no reason to stop a running tool.
    virtual bool lastLineWasNoop() const = 0;
    // A copy of the burn options: the client may change the accept options while a job waits
    // (the "setAccept..." lines), and workers read them on their own threads.
    virtual BurnOptions options() const = 0;
    virtual const JobClient& client() const = 0;
    // Name of the next tool output log of the connection.
    virtual String toolLogName() = 0;
    // True on the connection's own thread (the one that reads the client).
    virtual bool isConnectionThread() const = 0;
    // The burn joins the status page's history.
    virtual void addStatusRecord(const BurnRecord& record) = 0;
    // Sends a mail through the server's mail program; false when it could not be sent.
    virtual bool sendMail(const String& subject, const String& address, const String& body) = 0;
    // Writers the client may still reserve at once, and the refusal (thrown) when it may reserve
    // none: one client cannot hold every writer.
    virtual int writersAllowed() const = 0;
    virtual void requireWriterAllowance() const = 0;
    // Sets how many writers the job uses at once (the "W" marks of the lines).
    virtual void setParallelJobs(int count) = 0;
};
