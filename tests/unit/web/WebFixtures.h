/*
 * Lets code that needs a WebContext, files on disk or descriptors run inside one test process. A
 * test fills the public fields of the context, hands the object to the code under test, then reads
 * back the counters and recorded strings. Input goes through a pipe that is filled and closed
 * before reading starts, while output stays in a pipe until the test asks for it. Both pipes
 * therefore depend on kernel buffering, as no second thread drains them, and on the write end
 * being closed so that reading comes to an end.
 */
#pragma once
// Shared pieces of the web tests: a settable WebContext, a temporary site directory, and pipes
// that feed a request in and collect what a writer wrote.

#include "TestFiles.h"
#include "core/Exception.h"
#include "core/File.h"
#include "core/MarkReader.h"
#include "core/UniqueFd.h"
#include "net/PrintWriter.h"
#include "web/WebContext.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

// A writer row as the status pages get it: its table entry and the progress figures the tests
// look at.
inline WriterStatusRow statusRow(int number, const char* ident, const char* mediaList, Activity activity = Activity::free,
    int percentDone = 0, const char* mediumType = "", const char* peerAddress = "", const char* clientHost = "",
    time_t deadline = 0, int fifo = 100)
{
    WriterStatusRow row;
    row.number = number;
    row.ident = ident;
    row.mediaList = mediaList;
    row.progress.activity = activity;
    row.progress.percentDone = percentDone;
    row.progress.mediumType = mediumType;
    row.progress.peerAddress = peerAddress;
    row.progress.clientHost = clientHost;
    row.progress.deadline = deadline;
    row.progress.fifo = fifo;
    return row;
}

// Answers come straight from the public fields, so a test can change them between calls. The two
// editor maps are separate from the active ones: a name set in values is still missing for
// getEditorValueText.
class FakeWebContext : public WebContext {
public:
    std::map<std::string, std::string> values;
    std::map<std::string, int> ints;
    std::map<std::string, bool> booleans;
    std::map<std::string, std::string> editor; // editor values as text
    std::map<std::string, bool> editorBooleans;
    std::map<std::string, std::string> mimeTypes { { "png", "image/png" } };
    ConfigErrorState error;
    String summaryPage = "<p>SUMMARY</p>";
    std::vector<WriterStatusRow> writers;
    std::optional<StoreFigures> store;
    std::string configDir = "/etc/test-config/";
    std::string password = "secret";
    std::string memoryLog = "LOG-LINES";
    std::string tools[7] = { "", "cdrecord", "", "mkisofs", "", "", "" };
    bool utf8 = false;
    int openConnections = 0;
    std::vector<WaitingJob> waiting;
    long long bytesUploaded = 0;
    int statusPort = 0;
    int reloads = 0;
    int clears = 0;
    std::vector<std::string> savedForms;
    std::string saveError;
    std::string passwordNote;

    // Builds the exception without throwing it, so each getter's throw stays visible at the failed
    // lookup. For the name "port" the text is "port does not exist".
    static Exception missing(std::string_view name) { return Exception(String(name) + " does not exist"); }

    String getActiveValue(std::string_view name) const override
    {
        auto it = values.find(std::string(name));
        // An unset name throws instead of giving an empty string, so a test has to set up each
        // value the code asks for.
        if (it == values.end())
            throw missing(name);
        return it->second;
    }
    int getActiveInt(std::string_view name) const override
    {
        auto it = ints.find(std::string(name));
        if (it == ints.end())
            throw missing(name);
        return it->second;
    }
    bool getActiveBoolean(std::string_view name) const override
    {
        auto it = booleans.find(std::string(name));
        if (it == booleans.end())
            throw missing(name);
        return it->second;
    }
    String getEditorValueText(std::string_view name) const override
    {
        auto it = editor.find(std::string(name));
        if (it == editor.end())
            throw missing(name);
        return it->second;
    }
    bool getEditorBoolean(std::string_view name) const override
    {
        auto it = editorBooleans.find(std::string(name));
        if (it == editorBooleans.end())
            throw missing(name);
        return it->second;
    }
    // Looks up what follows the last dot of the whole path, with case kept: "img/a.png" gives
    // "png" and so image/png, while "a.PNG" falls back to application/octet-stream. A dot in a
    // directory name counts too, so "v1.2/readme" looks up "2/readme" and also falls back.
    String getMimeType(const String& path) const override
    {
        std::string p = path.str();
        auto dot = p.rfind('.');
        auto it = mimeTypes.find(dot == std::string::npos ? "" : p.substr(dot + 1));
        return it == mimeTypes.end() ? "application/octet-stream" : it->second;
    }
    String getConfigDir() const override { return configDir; }
    String getUserName() const override { return "burner"; }
    String getGroupName() const override { return "cdrom"; }
    int getStatusPortNo() const override { return statusPort; }
    bool mkisofsUTF8() const override { return utf8; }
    // The index is not checked and must lie in 0 to 6, the size of tools.
    String getToolDescription(int index) const override { return tools[index]; }
    ConfigErrorState getErrorState() const override { return error; }
    void clearError() override
    {
        ++clears;
        error = ConfigErrorState();
    }
    void requestReload() override { ++reloads; }
    void saveConfigForm(const String& form) override
    {
        // The form is recorded before the possible throw, so savedForms also holds forms whose
        // save was made to fail through saveError.
        savedForms.push_back(form.str());
        if (!saveError.empty())
            throw Exception(String(saveError));
    }
    bool checkPassword(const String& typed) const override { return typed.str() == password; }
    void setPasswordNote(const String& note) override { passwordNote = note.str(); }
    String getPasswordNote() const override { return String(passwordNote); }
    String configSummaryPage() override { return summaryPage; }
    // Fixed marker text that does not depend on the writers vector; only getWriterCount and
    // getWriter reflect that.
    String writersTable() override { return "<tr><td>WRITER-ROWS</td></tr>"; }
    int getWriterCount() const override { return static_cast<int>(writers.size()); }
    // The index is a position in writers, counted from 0 and unchecked, and has nothing to do with
    // the number stored in the row.
    WriterStatusRow getWriter(int index) const override { return writers[static_cast<size_t>(index)]; }
    std::optional<StoreFigures> getStoreFigures() const override { return store; }
    int getOpenConnections() const override { return openConnections; }
    std::vector<WaitingJob> getWaitingJobs() const override { return waiting; }
    long long getBytesUploaded() const override { return bytesUploaded; }
    // Returns the same text on each call; memoryLog is not emptied by taking it.
    String takeMemoryLog() override { return memoryLog; }
};

// A temporary site directory: files are written with their parents and, when given, their time.
class SiteDir : public TempDir {
public:
    SiteDir() : TempDir("webtest") {}

    // A modified value of 0 leaves the file with the time of writing, so the epoch itself cannot
    // be set this way. An existing parent directory is no error.
    void write(const std::string& name, const std::string& content, time_t modified = 0) const
    {
        std::string full = file(name);
        std::filesystem::create_directories(std::filesystem::path(full).parent_path());
        writeTextFile(full, content);
        if (modified != 0) {
            // The first entry is the access time and the second the modification time; both get
            // whole seconds.
            struct timeval times[2] = { { modified, 0 }, { modified, 0 } };
            utimes(full.c_str(), times);
        }
    }
    void mkdir(const std::string& name) const { std::filesystem::create_directories(file(name)); }
};

// Bytes handed to a MarkReader through a pipe.
class FedReader {
public:
    explicit FedReader(const std::string& text)
    {
        int fds[2];
        if (pipe(fds) != 0)
            throw Exception("pipe");
        m_read.reset(fds[0]);
        // Nobody reads yet, so the text must fit into the pipe's buffer; a longer one would block
        // here for good. Closing the write end afterwards lets the reader meet end of file after
        // the last byte instead of waiting for more.
        if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw Exception("short pipe write");
        ::close(fds[1]);
        reader = std::make_unique<MarkReader>(m_read.get());
    }
    std::unique_ptr<MarkReader> reader;

private:
    // Keeps the read end open while the reader uses it, since the reader is given only the
    // descriptor number.
    UniqueFd m_read;
};

// A PrintWriter whose output can be collected afterwards.
class CapturedWriter {
public:
    CapturedWriter()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw Exception("pipe");
        m_read.reset(fds[0]);
        // Asks for a buffer of 1 << 20 = 1048576 bytes, because the output is not read until
        // take() and a writer facing a full pipe would block.
        fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
        // The constructor closes its own fds[1] right after this, so output arrives only through a
        // descriptor that the writer holds for itself.
        writer = std::make_unique<PrintWriter>(fds[1]);
        ::close(fds[1]);
    }
    // Everything written so far; the writer is closed.
    std::string take()
    {
        // Must come before the loop: read returns 0 only once no write end is open, so with the
        // writer still alive the loop would wait forever. After this the writer pointer is null
        // and a test must not write through it again.
        writer.reset();
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(m_read.get(), buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        return text;
    }
    std::unique_ptr<PrintWriter> writer;

private:
    UniqueFd m_read;
};
