#include "config/ConfigEditor.h"

#include "core/Exception.h"
#include "core/File.h"
#include "core/Markup.h"
#include "log/Log.h"

#include <string>
#include <unistd.h>

namespace {

const char* const redNoteStart = "<font color=\"#FF0000\">";
const char* const redNoteEnd = "</font>";

bool isPasswordField(const String& name)
{
    return name.equalsIgnoreCase("password") || name.equalsIgnoreCase("newPassword") || name.equalsIgnoreCase("newPassword2");
}

struct FormField {
    String name;
    String value;
};

// Fields in the order posted; names without "=" are skipped.
std::vector<FormField> parseForm(std::string_view form)
{
    std::vector<FormField> fields;
    size_t i = 0;
    while (i < form.size()) {
        while (i < form.size() && (form[i] == '\n' || form[i] == ' '))
            ++i;
        size_t nameStart = i;
        while (i < form.size() && form[i] != '\n' && form[i] != ' ' && form[i] != '=')
            ++i;
        String name(form.substr(nameStart, i - nameStart));
        while (i < form.size() && form[i] == ' ')
            ++i;
        if (i < form.size() && form[i] == '=') {
            size_t valueStart = ++i;
            while (i < form.size() && form[i] != '\n')
                ++i;
            if (!name.isEmpty())
                fields.push_back({ name, String(form.substr(valueStart, i - valueStart)) });
        } else {
            // A name without "=": skip to the end of its line.
            while (i < form.size() && form[i] != '\n')
                ++i;
        }
    }
    return fields;
}

void logForm(const std::vector<FormField>& fields)
{
    String text = "POST form:";
    for (const FormField& field : fields) {
        text += String("\n") + field.name + "=";
        if (!isPasswordField(field.name))
            text += field.value;
    }
    Log::instance().logCategoryText(text, "POST");
}

// One line of a text: [start, end) without its line feed.
struct LineSpan {
    size_t start;
    size_t end;
};

// The first matching line that begins at from or later.
template <typename Match> bool findLine(const std::string& text, Match match, LineSpan& found, size_t from = 0)
{
    size_t start = from;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (match(std::string_view(text).substr(start, end - start))) {
            found = { start, end };
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The line that sets name, as the loader reads it: leading blanks, any mix of blanks, tabs and
// "=" after the name, the name in any letter case.
bool findSettingLine(const std::string& text, const String& name, LineSpan& found, size_t from = 0)
{
    return findLine(text, [&](std::string_view line) {
        String lineName;
        String value;
        return Config::lexLine(line, lineName, value) && lineName.equalsIgnoreCase(name.view());
    }, found, from);
}

// A commented-out setting: "#" and the name, then the end of the line, "=", a blank or a tab.
bool findCommentLine(const std::string& text, const String& name, LineSpan& found)
{
    std::string prefix = "#" + name.str();
    return findLine(text, [&](std::string_view line) {
        if (!line.starts_with(prefix))
            return false;
        if (line.size() == prefix.size())
            return true;
        char next = line[prefix.size()];
        return next == '=' || next == ' ' || next == '\t';
    }, found);
}

bool neverWritten(const String& name)
{
    return name.equals(std::string_view("cdrecordWantsTAO")) || name.equals(std::string_view("gracetime"))
        || name.equals(std::string_view("password"));
}

} // namespace

void saveConfigForm(Config& config, const String& form)
{
    std::vector<FormField> fields = parseForm(form.view());
    logForm(fields);

    // Nothing a post sends reaches an item before the whole post is accepted: a refused post
    // leaves the editor values as they were, so neither a page nor a later save by the
    // administrator can pick up what it sent.
    struct PostedValue {
        ConfigItem* item;
        String text;
    };
    ConfigItem& passwordItem = config.getItem("password");
    std::vector<PostedValue> posted;
    String typed;
    String newPassword;
    String newPassword2;
    bool passwordChange = false;
    int itemFields = 0;
    for (const FormField& field : fields) {
        if (field.name.equalsIgnoreCase("newPassword")) {
            newPassword = field.value;
            passwordChange = true;
        } else if (field.name.equalsIgnoreCase("newPassword2")) {
            newPassword2 = field.value;
            passwordChange = true;
        } else if (config.findItem(field.name.view()) >= 0) {
            ConfigItem& item = config.getItem(field.name.view());
            if (&item == &passwordItem)
                typed = field.value;
            else
                posted.push_back({ &item, field.value });
            ++itemFields;
        }
    }

    if (!config.checkPassword(typed)) {
        config.setEditorNote(passwordItem, String(redNoteStart) + "Invalid password" + redNoteEnd);
        throw Exception("Invalid password");
    }
    // The form always carries both fields; left empty they keep the password rather than
    // remove it.
    bool newPasswordGiven = passwordChange && !(newPassword.isEmpty() && newPassword2.isEmpty());
    if (newPasswordGiven && !newPassword.equals(newPassword2)) {
        config.setEditorNote(passwordItem, String(redNoteStart) + "Do not match" + redNoteEnd);
        throw Exception("Do not match");
    }
    // A value its item cannot take refuses the form before any value is stored; the page names
    // every such value beside the password field, where the outcome of a save is shown.
    String refusals;
    for (const PostedValue& value : posted) {
        try {
            config.checkValueText(*value.item, value.text.view());
        } catch (const Exception& e) {
            refusals += (refusals.isEmpty() ? "" : "; ") + e.getMessage();
        }
    }
    if (!refusals.isEmpty()) {
        config.setEditorNote(passwordItem, String(redNoteStart) + markupText(refusals) + redNoteEnd);
        throw Exception(refusals);
    }

    if (newPasswordGiven)
        config.writePassword(newPassword);
    for (const PostedValue& value : posted)
        config.setEditorValueFromText(*value.item, value.text.view());
    // The typed and the new password are checked or stored, never kept where a page could show
    // them.
    config.setEditorValueFromText(passwordItem, "");
    config.copyEditorValuesToFile();
    if (itemFields >= 3)
        writeConfigFile(config);
    config.setError(95, "Reload config pending", "Close all connections to ZEDavuzov!");
}

void writeConfigFile(Config& config)
{
    const String& path = config.getConfigFile();
    String content;
    if (!readWholeFile(path, content))
        throw Exception("Cannot open " + path);
    std::string text = content.str();
    if (!text.empty() && text.back() != '\n')
        text += '\n';

    for (const Config::ItemFileTexts& item : config.getFileTexts()) {
        if (neverWritten(item.name))
            continue;
        bool isDefault = item.fileText.equals(item.defaultText);
        std::string line = (item.name + "=" + item.fileText).str();
        LineSpan found;
        if (findSettingLine(text, item.name, found)) {
            // The loader takes the last of several lines for a setting, so none may keep an old
            // value.
            if (item.name.startsWith("device.")) {
                // Per-writer settings are kept together at the end of the file.
                do
                    text.erase(found.start, found.end - found.start + (found.end < text.size() ? 1 : 0));
                while (findSettingLine(text, item.name, found, found.start));
                if (!isDefault)
                    text += line + "\n";
            } else {
                do
                    text.replace(found.start, found.end - found.start, line);
                while (findSettingLine(text, item.name, found, found.start + line.size() + 1));
            }
        } else if (!isDefault) {
            if (findCommentLine(text, item.name, found))
                text.replace(found.start, found.end - found.start, line);
            else
                text += line + "\n";
        }
    }

    // The file is replaced as a whole, which the directory's rights would allow even for a file
    // the server may not write: such a file is left alone.
    if (::access(path.c_str(), W_OK) != 0) {
        Log::instance().write(1, "writeConfigFile: " + path + " is not writable");
        throw Exception("Cannot write " + path);
    }
    try {
        writeFileAtomically(path, text, 0644);
    } catch (const Exception& e) {
        Log::instance().write(1, "writeConfigFile: " + e.getMessage());
        throw Exception("Cannot write " + path);
    }
}

String configSummaryPage(const Config& config)
{
    return String("<html>\n") + "<head><title>Configuration of ZEDavuzov</title></head>" + "<body>\n\n"
        + "<h1># Configuration of ZEDavuzov</h1>\n\n" + config.buildConfigText(true) + "</body>\n" + "</html>\n";
}

String speedSelect(Config& config, int writer, std::string_view suffix)
{
    String name = config.getWriterInfo(writer).key + "." + suffix;
    if (config.findItem(name.view()) < 0)
        throw Exception(name + " does not exist");
    if (!config.getItem(name.view()).isInteger())
        throw Exception("Integer expected");
    int selected = config.getEditorInt(name.view());
    bool number = suffix == "no";
    int last = number ? 19 : 64;
    const char* label = number ? "" : "x";

    String html = "<select name=\"" + name + "\" size=\"1\"><option value=\"0\">-</option>";
    for (int n = 1; n <= last; ++n) {
        html += "<option";
        if (n == selected)
            html += " selected";
        html += String(" value=\"") + n + "\">" + n + label + "</option>";
    }
    return html + "</select>\n";
}

String writersTable(Config& config)
{
    static const char* const media[] = { "CD", "CD-R", "CD-RW", "DVD", "DVD-R", "DVD-RW", "DVD+R", "DVD+R_DL", "DVD+RW", "DVD-RAM", "DVD-R_DL", "BD-R", "BD-R_DL", "BD-RE" };
    const String cell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
    String html;
    for (int i = 0; i < config.getWriterCount(); ++i) {
        WriterInfo writer = config.getWriterInfo(i);
        html += "<tr>" + cell + speedSelect(config, i, "no") + "</td>";
        // What the drive reports about itself is shown as text.
        html += cell + markupText(writer.ident) + "</td>" + cell + markupText(writer.device) + "</td>";
        for (const char* medium : media)
            html += cell + speedSelect(config, i, medium) + "</td>";
        html += "</tr>";
    }
    return html;
}
