// The command dispatcher: the 146 command names in their fixed order, argument extraction with
// the argument-error texts the front end shows, and invoke_handler, which runs no body on the
// calling thread (the window's main thread) but the two disconnects': bodies run on serial
// executors (app/command_executors.h) or as runtime tasks. Command bodies are plain C++
// registered per group (src/app/commands/*).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_args.h"
#include "core/expected.h"
#include "core/json.h"
#include "core/json_text.h"

namespace vashel {

enum class CommandMode { Sync, Async };

// A command body: extracts its arguments, does its work, answers a value (Json null for none;
// a large one written as JSON text) or an error text.
using CommandBody = std::function<Expected<ReplyValue>(const CommandArgs&)>;

// Argument kinds, used to extract the arguments of a command whose body is not built yet.
enum class ArgKind {
    Text,
    OptText,
    U16,
    U32,
    OptU32,
    OptU64,
    OptI64,
    Bool,
    OptBool,
    Texts,
    Record,
    OptRecord,
    Any,
    ClipboardState,
    AppHandle,
};

struct ArgSpec {
    std::string_view key;
    ArgKind kind;
};

struct CommandEntry {
    std::string_view name;
    CommandMode mode;
    std::vector<ArgSpec> args;
    CommandBody body;
};

class CommandTable {
  public:
    // The table with every registered body; built on first use.
    static CommandTable& instance();

    // Linear scan in table order, comparing lengths first.
    const CommandEntry* find(std::string_view name) const;
    const std::vector<CommandEntry>& entries() const { return m_entries; }

    // Replaces the body of `name`; the name must be in the table.
    void set_body(std::string_view name, CommandBody body);

    CommandTable();

  private:
    std::vector<CommandEntry> m_entries;
};

// Extracts every argument of `spec` in order without using the values; the first failure wins.
Status extract_args_by_spec(const CommandArgs& args, const std::vector<ArgSpec>& spec);

struct Reply {
    bool ok = true;
    Json value;       // the value, or the error text as a JSON string
    JsonText text{};  // or, when not empty, the value written as JSON text, passed on unparsed

    // The answer for the window's bridge: the value or the text, as it stands.
    ReplyValue take_value() && { return ReplyValue(std::move(value), std::move(text)); }
};

struct InvokeRecord {
    std::string command;
    Json args = Json::object();
    bool raw_body = false;  // the web view sent a byte body instead of a JSON object
    // A key that an object of the arguments' text held twice (`args` keeps only the last); such
    // a call is refused. The page's values cannot repeat a key; a text reader sets it.
    std::optional<std::string> repeated_key;
    std::function<void(Reply)> reply;
};

// Answers true for every table name, once the call is queued (its reply comes from the thread
// that runs it); false without a reply for any other name. A call that names a terminal, SFTP or
// FTP session runs on that session's executor, synchronous or not; other synchronous calls run on
// the general executor, other asynchronous ones as runtime tasks that start once the general
// calls made before them have finished. `sftp_disconnect` and `ftp_disconnect` run on the calling
// thread. After shut-down a call for an executor is answered with shutting_down_text().
bool invoke_handler(InvokeRecord record);

std::string shutting_down_text();

// The framework's answer for a name outside the table.
std::string command_not_found_text(std::string_view name);

}  // namespace vashel
