#pragma once
// What the web pages need from the rest of the server: settings, the configuration error state
// and editor, the writers with their runtime state, the spool figures, the connection count and
// the memory log. The page server and the status pages see the server only through this, so the
// pages can be built from small fixtures and the layers above (connections, reload) stay above.

#include "core/String.h"
#include "store/WriterProgress.h"

#include <ctime>
#include <optional>
#include <vector>

struct ConfigErrorState {
    String text;
    String page;
    int level = 0;
};

// One writer as the status pages show it: its table entry and its progress, one copy taken
// under the writer's lock.
struct WriterStatusRow {
    int number = 0;
    String ident;
    String mediaList;
    WriterProgress progress;
};

// A job in the writer queues: its number, its best rank over the queues it waits in (0 = next)
// and the numbers of those writers.
struct WaitingJob {
    int job = 0;
    int rank = 0;
    std::vector<int> writers;
};

// Figures of the spool store; absent while there is no store.
struct StoreFigures {
    int openSessions = 0;
    int sessionsTotal = 0;
    int maxMBytesPerSession = 0;
    long long sizeInKBytes = 0;
    long long maxSizeInKBytes = 0;
};

class WebContext {
public:
    virtual ~WebContext() = default;

    // Active values of configuration items; a missing item or a wrong type throws.
    virtual String getActiveValue(std::string_view name) const = 0;
    virtual int getActiveInt(std::string_view name) const = 0;
    virtual bool getActiveBoolean(std::string_view name) const = 0;
    // Editor values (what the configuration pages show); a missing item throws
    // "<name> does not exist", a wrong type "invalid item in getEditor…".
    virtual String getEditorValueText(std::string_view name) const = 0;
    virtual bool getEditorBoolean(std::string_view name) const = 0;
    // Type of a file by its extension; "application/octet-stream" when it is not listed.
    virtual String getMimeType(const String& path) const = 0;
    virtual String getConfigDir() const = 0;
    // The user and group the server runs as.
    virtual String getUserName() const = 0;
    virtual String getGroupName() const = 0;
    // The second port that redirects to the status page; 0 for none.
    virtual int getStatusPortNo() const = 0;
    // The mkisofs in use supports UTF-8.
    virtual bool mkisofsUTF8() const = 0;
    // The seven tool descriptions filled by the tool checks (index 0 to 6).
    virtual String getToolDescription(int index) const = 0;

    virtual ConfigErrorState getErrorState() const = 0;
    virtual void clearError() = 0;
    // A reload of the configuration: at once when no command connection is open, else when the
    // last one closes.
    virtual void requestReload() = 0;
    // Applies a decoded configuration form; throws "Invalid password", "Do not match", or the
    // failure of writing the files.
    virtual void saveConfigForm(const String& form) = 0;
    // True when typed is the editor password.
    virtual bool checkPassword(const String& typed) const = 0;
    virtual void setPasswordNote(const String& note) = 0;
    // The note beside the editor password ("OK", "Invalid password", …): what @password@ shows.
    virtual String getPasswordNote() const = 0;
    virtual String configSummaryPage() = 0;
    virtual String writersTable() = 0;

    virtual int getWriterCount() const = 0;
    virtual WriterStatusRow getWriter(int index) const = 0;
    virtual std::optional<StoreFigures> getStoreFigures() const = 0;
    // Command-protocol connections open now.
    virtual int getOpenConnections() const = 0;
    // The jobs waiting for a writer, best rank first.
    virtual std::vector<WaitingJob> getWaitingJobs() const { return {}; }
    // Upload bytes written to the spool since the start.
    virtual long long getBytesUploaded() const { return 0; }

    virtual String takeMemoryLog() = 0;
};
