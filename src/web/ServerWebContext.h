#pragma once
// The web pages' view of the running server: the configuration, the writer table with its
// runtime records, the spool store and the log. What only the layers above know (open
// connections, the reload, the configuration editor) comes in as hooks.

#include "web/WebContext.h"

#include <functional>

struct WebHooks {
    // Command-protocol connections open now.
    std::function<int()> openConnections;
    // Reload now when no command connection is open, else when the last one closes.
    std::function<void()> requestReload;
    // The configuration editor; without it a posted form is refused.
    std::function<void(const String& form)> saveConfigForm;
    std::function<String()> configSummaryPage;
    std::function<String()> writersTable;
    // Empties the configuration error state.
    std::function<void()> clearError;
};

class ServerWebContext final : public WebContext {
public:
    explicit ServerWebContext(WebHooks hooks) : m_hooks(std::move(hooks)) {}

    String getActiveValue(std::string_view name) const override;
    int getActiveInt(std::string_view name) const override;
    bool getActiveBoolean(std::string_view name) const override;
    String getEditorValueText(std::string_view name) const override;
    bool getEditorBoolean(std::string_view name) const override;
    String getMimeType(const String& path) const override;
    String getConfigDir() const override;
    String getUserName() const override;
    String getGroupName() const override;
    int getStatusPortNo() const override;
    bool mkisofsUTF8() const override;
    String getToolDescription(int index) const override;
    ConfigErrorState getErrorState() const override;
    void clearError() override;
    void requestReload() override;
    void saveConfigForm(const String& form) override;
    bool checkPassword(const String& typed) const override;
    void setPasswordNote(const String& note) override;
    String getPasswordNote() const override;
    String configSummaryPage() override;
    String writersTable() override;
    int getWriterCount() const override;
    WriterStatusRow getWriter(int index) const override;
    std::optional<StoreFigures> getStoreFigures() const override;
    int getOpenConnections() const override;
    std::vector<WaitingJob> getWaitingJobs() const override;
    long long getBytesUploaded() const override;
    String takeMemoryLog() override;

private:
    WebHooks m_hooks;
};

// Start-up, once: the process-wide status and page server over the running server, the burn
// history read back, and the status port started when statusPortNo is set.
void startWeb(WebHooks hooks);
