#pragma once
// The saving side of the configuration pages: applies a posted form to the items, stores a new
// editor password, rewrites the configuration file in place, and builds the HTML pieces the
// editor pages show (the summary page, the per-writer speed selections).
//
// The caller holds the process-wide configuration-form lock around saveConfigForm; none of
// these functions takes a lock of its own beyond the item accessors of Config.

#include "config/Config.h"
#include "core/String.h"

// Applies a decoded form (one "name=value" per line). The whole form is checked first: the
// editor password, the new password pair and every posted value. A refused form throws
// "Invalid password" or "Do not match" or the refusals of every value its item cannot take
// ("maxOpenConnections: -5 is not between 1 and 10000", joined by "; "), with a red note of the
// same text beside the password item, and changes no value at all. An accepted form's item fields become editor
// values and are copied to the file values, the configuration file is rewritten when at least
// three item fields came (the password field counts), and the error state carries "Reload config
// pending" until the reload. A "newPassword"/"newPassword2" pair changes the editor password;
// two empty fields keep it. The failures of the files are thrown after the values are copied.
// The typed password is never kept in the password item's editor value.
void saveConfigForm(Config& config, const String& form);

// Rewrites the configuration file from the file values, in place: each line of a setting is replaced,
// a commented-out "#name" line is taken over by a setting that differs from its default, other
// settings that differ are appended, per-writer settings move to the end (and are dropped when
// they equal their default). Other lines, comments and blank lines stay. The file is replaced
// atomically, keeping its mode and owner. Throws "Cannot open <path>" or "Cannot write <path>".
void writeConfigFile(Config& config);

// The HTML summary of the configuration as a whole page.
String configSummaryPage(const Config& config);

// The speed selection of one writer (index into the writer table) for a suffix: "no" offers
// the numbers 1 to 19, a medium ("CD-R", "DVD+RW", …) the speeds 1x to 64x. Throws
// "<name> does not exist" or "Integer expected".
String speedSelect(Config& config, int writer, std::string_view suffix);

// The editor's table rows of all writers; "" without writers.
String writersTable(Config& config);
