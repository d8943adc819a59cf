/*
 * Decides whether a command from the page may go to GDB, and if not, names the command and the
 * reason. The text is read as an MI or a console command, its words are looked up in the command
 * table, and the rule of the row found lets it pass, refuses it or sends its arguments to a
 * further check. Commands that carry other commands hand them back to the same reader, so nesting
 * changes no rule. All nested reads draw on one budget, and the first refusal ends the reading.
 * What the table does not know is refused.
 */
#include "command_gate.h"

#include <cctype>
#include <vector>

#include "command_table.h"
#include "command_words.h"
#include "monitor_commands.h"

namespace bridge {

namespace {

using command_words::skip_blanks;
using command_words::split_arguments;
using command_words::split_command;

// ---------------------------------------------------------------------------------------------
// The table as GDB looks commands up in it

std::string_view parent_of(std::string_view name) {
    // Row names hold the full path of a subcommand, so the parent is all before the last blank:
    // "thread apply all" gives "thread apply", and a single word gives "", the parent of top-level
    // commands.
    const auto blank = name.rfind(' ');
    return blank == std::string_view::npos ? std::string_view{} : name.substr(0, blank);
}

std::string_view last_word(std::string_view name) {
    const auto blank = name.rfind(' ');
    return blank == std::string_view::npos ? name : name.substr(blank + 1);
}

// Finds exact names only, without prefixes or aliases; that suits MI names and the targets of
// same_as rows. Gives nullptr when no row has the name.
const command_row* row_named(std::string_view name) {
    for (const command_row& row : command_table()) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

bool has_children(std::string_view name) {
    for (const command_row& row : command_table()) {
        // MI names start with "-" and hold no blank path, so they are kept out of the console
        // command tree.
        if (parent_of(row.name) == name && !row.name.starts_with('-'))
            return true;
    }
    return false;
}

// Tries the row's own last word first, then each of its aliases, and stops at the first spelling
// that passes the test.
template <typename Test>
bool any_spelling(const command_row& row, Test test) {
    if (test(last_word(row.name)))
        return true;
    for (const auto& alias : split_arguments(row.aliases)) {
        if (test(alias))
            return true;
    }
    return false;
}

// The commands under `parent` ("" for the first word) that GDB may take `word` for: the one
// spelled so exactly, else every one it abbreviates. GDB refuses an ambiguous abbreviation, but
// a GDB with fewer commands takes it for one of them, so all of them count.
std::vector<const command_row*> candidates(std::string_view parent, std::string_view word) {
    // The word must not be empty, since every spelling starts with "" and all rows under the
    // parent would match; both callers check this first.
    std::vector<const command_row*> found;
    for (const command_row& row : command_table()) {
        if (parent_of(row.name) != parent || row.name.starts_with('-'))
            continue;
        // An exact spelling ends the search and drops the longer names gathered so far, so a short
        // alias is not mixed up with commands that merely begin with it.
        if (any_spelling(row, [&](std::string_view spelling) { return spelling == word; }))
            return {&row};
        if (any_spelling(row,
                         [&](std::string_view spelling) { return spelling.starts_with(word); }))
            found.push_back(&row);
    }
    return found;
}

// ---------------------------------------------------------------------------------------------
// Text as GDB reads it

// GDB 14 runs a program from any expression through this function.
bool calls_shell_function(std::string_view text) {
    constexpr std::string_view name = "$_shell";
    for (auto at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
        // The character after the name decides: "$_shell(" and a name at the end of the text
        // count, while "$_shell_x" is a longer name and the search goes on behind it.
        const std::size_t end = at + name.size();
        if (end == text.size() ||
            (std::isalnum(static_cast<unsigned char>(text[end])) == 0 && text[end] != '_'))
            return true;
    }
    return false;
}

// Takes the first token off `text`, which the caller sees moved on to the start of the next one.
// With nothing left the token is empty, and the loops below rely on that to end.
std::string_view next_token(std::string_view& text) {
    text = skip_blanks(text);
    std::size_t length = 0;
    while (length < text.size() && !command_words::is_blank(text[length]))
        ++length;
    const std::string_view token = text.substr(0, length);
    text = skip_blanks(text.substr(length));
    return token;
}

// Works on its own copy of the view, so the caller's text stays where it is.
std::string_view peek_token(std::string_view text) {
    return next_token(text);
}

bool starts_with_digit(std::string_view token) {
    return !token.empty() && std::isdigit(static_cast<unsigned char>(token.front())) != 0;
}

// A thread or frame list: "1 2-3 $n *", or a count "-2".
bool is_list_item(std::string_view token) {
    // A "-" counts only with a digit behind it: "-2" belongs to the list, while "-q" is left for
    // skip_flags.
    return starts_with_digit(token) || token.starts_with('$') || token.starts_with('*') ||
           (token.size() > 1 && token[0] == '-' && starts_with_digit(token.substr(1)));
}

// Flags in front of the command of "thread apply", "frame apply", "taas" and the others: "-q",
// "-c", "-s", "-ascending", "-past-main [on|off]", up to a "--".
std::string_view skip_flags(std::string_view text) {
    for (std::string_view token = peek_token(text); token.starts_with('-');
         token = peek_token(text)) {
        next_token(text);
        // The "--" itself is already taken, so what follows is the command even if it starts with
        // "-".
        if (token == "--")
            break;
        if (token.starts_with("-past-")) {
            // The value is optional: in "-past-main off bt" the "off" goes with the flag, but in
            // "-past-main bt" the "bt" must stay, as it is the command.
            const std::string_view value = peek_token(text);
            if (value == "on" || value == "off")
                next_token(text);
        }
    }
    return text;
}

std::string_view skip_list(std::string_view text) {
    while (is_list_item(peek_token(text)))
        next_token(text);
    return text;
}

// The value of `c` as a digit of `base`, or -1.
int digit_value(char c, int base) {
    // Starting from `base` makes any other character fail the last test; so does a digit too large
    // for the base, such as '9' in base 8.
    int value = base;
    if (c >= '0' && c <= '9') {
        value = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        value = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        value = c - 'A' + 10;
    }
    return value < base ? value : -1;
}

// The character a C escape stands for. `i` is at the character after the backslash; it is left
// at the escape's last character.
char decoded_escape(std::string_view text, std::size_t& i) {
    // Reads at most `most` digits from `from` and leaves `i` on the last one, because the caller's
    // loop steps past it. "\101" gives 1*64 + 0*8 + 1 = 65, 'A'; "\x41" gives 4*16 + 1, the same
    // letter.
    const auto number = [&](std::size_t from, int base, std::size_t most) {
        int value = 0;
        std::size_t end = from;
        for (; end < text.size() && end - from < most && digit_value(text[end], base) >= 0; ++end)
            value = value * base + digit_value(text[end], base);
        i = end - 1;
        return static_cast<char>(value);
    };
    switch (text[i]) {
        case 'n':
            return '\n';
        case 't':
            return '\t';
        case 'r':
            return '\r';
        case 'x':
            return number(i + 1, 16, 2);
        default:
            return text[i] >= '0' && text[i] <= '7' ? number(i, 8, 3) : text[i];
    }
}

// MI's arguments: blanks separate; a C string in quotes, with its escapes, is one argument.
std::vector<std::string> mi_arguments(std::string_view text) {
    // Escapes are decoded here so that the checks see the command itself and not its quoted
    // spelling: the text console "info line" gives the two arguments console and info line.
    std::vector<std::string> arguments;
    std::size_t i = 0;
    while (true) {
        while (i < text.size() && command_words::is_blank(text[i]))
            ++i;
        if (i >= text.size())
            return arguments;
        std::string argument;
        if (text[i] == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size()) {
                    ++i;
                    argument += decoded_escape(text, i);
                } else {
                    argument += text[i];
                }
            }
            // Steps over the closing quote. When the quote is never closed, this goes one past the
            // end, which the ">=" test above still catches.
            ++i;
        } else {
            for (; i < text.size() && !command_words::is_blank(text[i]); ++i)
                argument += text[i];
        }
        arguments.push_back(std::move(argument));
    }
}

// Puts the words from `first` on back into one text with single blanks between them, for the
// checks that take a console command line.
std::string joined(const std::vector<std::string>& words, std::size_t first) {
    std::string text;
    for (std::size_t i = first; i < words.size(); ++i)
        text += (text.empty() ? "" : " ") + words[i];
    return text;
}

// True for the rules that refuse a command whatever its arguments are. The rules that depend on
// arguments, and plain permission, fall to the default; a new rule that always refuses must be
// listed here, or its commands pass.
bool refused_rule(rule what) {
    switch (what) {
        case rule::runs_program:
        case rule::runs_script:
        case rule::loads_from_elsewhere:
        case rule::writes_file:
        case rule::names_host_file:
        case rule::native_target:
        case rule::other_target:
        case rule::builds_command:
        case rule::maintenance:
        case rule::host_processes:
        case rule::unknown:
            return true;
        default:
            return false;
    }
}

// Copies the command's text, so the refusal stays valid after the views into the page's text are
// gone.
refusal refused(std::string_view command, rule why) {
    return {std::string(command), std::string(refusal_reason(why))};
}

// "set NAME = VALUE" assigns to a variable of the program when NAME is no setting.
bool is_assignment(std::string_view after_word) {
    // Looks at the first character after the word: in "set x = 5" the word is "x" and "=" follows.
    // A word with nothing after it is no assignment.
    return !after_word.empty() &&
           std::string_view("=[-+*/%&|^<>(!~").find(after_word.front()) != std::string_view::npos;
}

// ---------------------------------------------------------------------------------------------
// The reader: commands inside commands are read by the same rules, within a bound on the work.

constexpr int MAX_COMMANDS_READ = 256;

// Reads one command of the page and all the commands inside it. Each method gives nothing when the
// command may pass and a refusal when not, so callers return the first refusal they get. The
// budget is never refilled, which is why each page command needs a new reader.
class gate_reader {
  public:
    // A line as GDB's MI reads it: a token of digits, then an MI or a console command.
    std::optional<refusal> line(std::string_view text) {
        text = skip_blanks(text);
        while (starts_with_digit(text))
            text.remove_prefix(1);
        return text.starts_with('-') ? mi(text) : cli(text);
    }

  private:
    std::optional<refusal> cli(std::string_view text);
    std::optional<refusal> mi(std::string_view text);
    std::optional<refusal> among(const std::vector<const command_row*>& rows,
                                 std::string_view command, std::string_view rest);
    std::optional<refusal> command(const command_row& row, std::string_view rest);
    std::optional<refusal> by_rule(const command_row& row, std::string_view rest);
    std::optional<refusal> interpreter_exec(std::string_view name,
                                            const std::vector<std::string>& arguments);
    std::optional<refusal> each_cli(const std::vector<std::string>& commands, std::size_t first);
    // Counts down before it tests, so 256 reads pass and the next one is refused. Each call of cli
    // and mi costs one.
    bool spent() { return --budget_ < 0; }

    int budget_ = MAX_COMMANDS_READ;
};

std::optional<refusal> gate_reader::cli(std::string_view text) {
    if (spent())
        return refusal{"", "holds more commands inside commands than the bridge reads"};
    text = skip_blanks(text);
    // The whole text is searched before any lookup, because an expression can stand in the
    // arguments of a command that is otherwise allowed.
    if (calls_shell_function(text))
        return refused("$_shell", rule::runs_program);
    if (text.empty())
        return std::nullopt;
    const auto [word, rest] = split_command(text);
    if (word.empty())
        return refused(peek_token(text), rule::unknown);
    return among(candidates({}, word), word, rest);
}

// Every row the word may stand for must pass. One refused candidate refuses the abbreviation, even
// if the others are allowed.
std::optional<refusal> gate_reader::among(const std::vector<const command_row*>& rows,
                                          std::string_view command, std::string_view rest) {
    if (rows.empty())
        return refused(command, rule::unknown);
    for (const command_row* row : rows) {
        if (auto refusal = this->command(*row, rest))
            return refusal;
    }
    return std::nullopt;
}

// A subcommand decides where there is one; a word that names none is an argument of the command
// (a number, an option, an assignment after "set"), or a subcommand the table does not know.
std::optional<refusal> gate_reader::command(const command_row& row, std::string_view rest) {
    // The row borrows the rules of another one, which is judged with the same arguments. This step
    // costs no budget, so same_as rows must not form a circle.
    if (row.what == rule::same_as) {
        if (const command_row* target = row_named(row.same_as))
            return command(*target, rest);
        return refused(row.name, rule::unknown);
    }
    if (has_children(row.name)) {
        const auto [word, after] = split_command(rest);
        // Only a word that starts with a letter can name a subcommand; "thread 2" goes on to the
        // rule of "thread" itself.
        if (!word.empty() && std::isalpha(static_cast<unsigned char>(word.front())) != 0) {
            const auto rows = candidates(row.name, word);
            if (!rows.empty())
                return among(rows, word, after);
            // An unknown word is refused unless it is the variable of an assignment after "set".
            // When the row's own rule refuses anyway, by_rule gives that more exact reason
            // instead.
            if (!(row.name == "set" && is_assignment(after)) && !refused_rule(row.what))
                return refused(std::string(row.name) + " " + std::string(word), rule::unknown);
        }
    }
    return by_rule(row, rest);
}

std::optional<refusal> gate_reader::by_rule(const command_row& row, std::string_view rest) {
    if (refused_rule(row.what))
        return refused(row.name, row.what);
    switch (row.what) {
        case rule::server_address: {
            const auto arguments = split_arguments(rest);
            // Exactly one argument is taken, so an address followed by anything more is refused
            // too.
            if (arguments.size() == 1 &&
                (arguments[0] == ":3333" || arguments[0] == "localhost:3333"))
                return std::nullopt;
            return refused(row.name, rule::other_target);
        }
        case rule::monitor:
            if (monitor_text_allowed(rest))
                return std::nullopt;
            // The refusal names only the first word: "monitor reset halt" is reported as "monitor
            // reset".
            return refused("monitor " + std::string(peek_token(rest)), rule::monitor);
        case rule::with_setting: {
            const auto parts = command_words::split_at_separator(rest);
            // The setting is judged as if given to "set", then the command after the separator on
            // its own: "with print pretty on -- bt" is read as "set print pretty on" and "bt".
            // Without a separator all of it is the setting.
            if (auto refusal = cli("set " + std::string(parts ? parts->first : rest)))
                return refusal;
            return parts ? cli(parts->second) : std::nullopt;
        }
        case rule::per_thread: {
            std::string_view command = skip_blanks(rest);
            if (peek_token(command) == "all")
                next_token(command);
            // What is left after the list and the flags is the command GDB runs for each thread:
            // "1 2-3 -q bt" leaves "bt", which is read like a command of its own.
            return cli(skip_flags(skip_list(command)));
        }
        case rule::per_frame: {
            std::string_view command = skip_blanks(rest);
            const std::string_view first = peek_token(command);
            // "level" is followed by frame numbers, which skip_list then takes: "level 1 2 bt"
            // leaves "bt".
            if (first == "all" || first == "level")
                next_token(command);
            return cli(skip_flags(skip_list(command)));
        }
        case rule::apply_all:
            // These commands take no thread or frame list, so only flags can stand before the
            // command.
            return cli(skip_flags(rest));
        case rule::interpreter_exec:
            return interpreter_exec(row.name, split_arguments(rest));
        case rule::bare_only:
            if (skip_blanks(rest).empty())
                return std::nullopt;
            return refused(row.name, rule::names_host_file);
        default:
            return std::nullopt;
    }
}

std::optional<refusal> gate_reader::interpreter_exec(std::string_view name,
                                                     const std::vector<std::string>& arguments) {
    if (arguments.size() < 2)
        return std::nullopt;  // GDB only says how to use it
    const std::string& interpreter = arguments[0];
    if (interpreter == "console" || interpreter == "tui")
        return each_cli(arguments, 1);
    if (interpreter == "mi" || interpreter == "mi1" || interpreter == "mi2" ||
        interpreter == "mi3") {
        for (std::size_t i = 1; i < arguments.size(); ++i) {
            // An MI interpreter accepts console commands as well, so each argument goes through
            // line(), which tells the two apart and drops a leading token.
            if (auto refusal = line(arguments[i]))
                return refusal;
        }
        return std::nullopt;
    }
    return refused(std::string(name) + " " + interpreter, rule::unknown);
}

// Reads the arguments from `first` on as one console command each; those before it, such as the
// interpreter's name, are no commands.
std::optional<refusal> gate_reader::each_cli(const std::vector<std::string>& commands,
                                             std::size_t first) {
    for (std::size_t i = first; i < commands.size(); ++i) {
        if (auto refusal = cli(commands[i]))
            return refusal;
    }
    return std::nullopt;
}

std::optional<refusal> gate_reader::mi(std::string_view text) {
    if (spent())
        return refusal{"", "holds more commands inside commands than the bridge reads"};
    const auto end = text.find_first_of(" \t");
    const std::string_view name = text.substr(0, end);
    const std::string_view rest = end == std::string_view::npos ? "" : text.substr(end);
    const auto arguments = mi_arguments(rest);
    // Both forms are searched, since an escape may spell part of the name: in "$\137shell" the
    // \137 is 95, an underscore, and only the decoded arguments show it.
    if (calls_shell_function(text) || calls_shell_function(joined(arguments, 0)))
        return refused("$_shell", rule::runs_program);
    // MI names are looked up in full, so a shortened one is unknown and refused.
    const command_row* row = row_named(name);
    if (row == nullptr)
        return refused(name, rule::unknown);
    switch (row->what) {
        case rule::interpreter_exec:
            return interpreter_exec(name, arguments);
        case rule::mi_set:
            // The MI form is rewritten as its console command, so both are held to the same table
            // rows and cannot drift apart.
            return cli("set " + joined(arguments, 0));
        case rule::mi_target:
            return cli("target " + joined(arguments, 0));
        case rule::mi_break_commands:
            return each_cli(arguments, 1);
        default:
            return refused_rule(row->what) ? std::optional(refused(name, row->what)) : std::nullopt;
    }
}

}  // namespace

// Gives nothing when the command may be sent. The reader is made anew for each call, so one
// command's nesting takes nothing from the budget of the next.
std::optional<refusal> check_page_command(std::string_view text) {
    return gate_reader().line(text);
}

}  // namespace bridge
