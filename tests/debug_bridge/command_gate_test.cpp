// The command gate: what a page's text may make GDB do, read as GDB reads it.

#include "debugger_connection/command_gate.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "debugger_connection/command_table.h"
#include "debugger_connection/command_words.h"
#include "debugger_connection/host_commands.h"
#include "debugger_connection/monitor_commands.h"

namespace {

using bridge::check_page_command;
using ::testing::HasSubstr;

// Checks the gate that decides which GDB commands a page may send, the table of commands behind
// it, and the setting that lifts the restriction. The gate tests run over two lists, one of
// commands to refuse with a fragment of the reason and one of ordinary commands to let through.
// Another test compares the table with the help of the GDB installed on the host, so it needs that
// program. The setting tests use a temporary file and an environment variable, which they clear
// before and after.
constexpr const char* RUNS_PROGRAM = "runs a program on this computer";
// Applies to one-line forms too: py print(1) opens no block of lines, yet the gate refuses it
// because it runs code inside GDB.
constexpr const char* RUNS_SCRIPT = "runs a script or loads code into GDB";
// Covers settings and commands that change where GDB looks for such files, before anything is
// loaded.
constexpr const char* LOADS = "load scripts, symbols or libraries from elsewhere";
// Also expected when the setting comes in through a carrier: in "with logging file F -- print 1"
// the inner command is harmless, but the setting in front of it is not.
constexpr const char* WRITES = "writes a file on this computer";
// Depends on the argument for load: "load F" is refused, while plain load is on the list of
// ordinary commands.
constexpr const char* NAMES_FILE = "open a file of this computer";
constexpr const char* NATIVE = "GDB's own target";
// Port 3333 on this machine is accepted, as in "target remote localhost:3333". Another port,
// another host, a pipe or another kind of target is refused.
constexpr const char* OTHER_TARGET = "something other than the debugger server";
// For commands whose effect shows only later. The eval row with character codes 115, 104, 101,
// 108, 108 would produce the word shell, which appears nowhere in the text the gate reads.
constexpr const char* BUILDS = "runs later, where the bridge cannot check it";
// The whole family is refused, including forms that merely print, such as "maint info sections".
constexpr const char* MAINTENANCE = "maintenance commands";
// Monitor commands are judged by their words and characters: "monitor reset halt" passes, while
// brackets, braces, semicolons, dollar signs and backslashes are refused even after a permitted
// word.
constexpr const char* SERVER = "debugger server's command language";
// An unknown word is refused, not passed on. Case matters, so SHELL counts as unknown and is not
// read as shell.
constexpr const char* UNKNOWN = "the bridge does not know";

struct route {
    // The command exactly as a page would send it, with leading blanks and MI tokens kept.
    const char* text;
    // A fragment of the expected reason, so the full wording can change around it.
    const char* why;
};

// Every route from a page to the computer, in the spellings GDB takes.
const std::vector<route> ROUTES = {
    // Programs and shells.
    {"shell touch F", RUNS_PROGRAM},
    {"she touch F", RUNS_PROGRAM},
    {"  \tshell touch F", RUNS_PROGRAM},
    {"!touch F", RUNS_PROGRAM},
    {"! touch F", RUNS_PROGRAM},
    {"pipe print 1 | touch F", RUNS_PROGRAM},
    {"| print 1 | touch F", RUNS_PROGRAM},
    {"|print 1|touch F", RUNS_PROGRAM},
    {"make F", RUNS_PROGRAM},
    {"edit main.c", RUNS_PROGRAM},
    {"compile code x = 1;", RUNS_PROGRAM},
    {"expression x = 1;", RUNS_PROGRAM},
    {"12shell touch F", RUNS_PROGRAM},  // an MI token in front
    {"print $_shell(\"touch F\")", RUNS_PROGRAM},
    {"p $_shell (\"touch F\")", RUNS_PROGRAM},
    {"break main if $_shell(\"touch F\")", RUNS_PROGRAM},
    {"set $f = $_shell", RUNS_PROGRAM},
    {"set remote system-call-allowed 1", RUNS_PROGRAM},
    // Scripts and code loaded into GDB.
    {"python import os; os.system('touch F')", RUNS_SCRIPT},
    {"py print(1)", RUNS_SCRIPT},
    {"pi open('F', 'w')", RUNS_SCRIPT},
    {"python-interactive 1", RUNS_SCRIPT},
    {"guile (system \"touch F\")", RUNS_SCRIPT},
    {"gu (display 1)", RUNS_SCRIPT},
    {"source /tmp/uploaded.gdb", RUNS_SCRIPT},
    {"sou /tmp/uploaded.gdb", RUNS_SCRIPT},
    {"jit-reader-load /tmp/uploaded.so", RUNS_SCRIPT},
    {"set auto-load safe-path /", LOADS},
    {"set auto-load python-scripts on", LOADS},
    {"add-auto-load-safe-path /", LOADS},
    {"add-auto-load-scripts-directory /tmp", LOADS},
    {"set debug-file-directory /tmp", LOADS},
    {"set data-directory /tmp", LOADS},
    {"set libthread-db-search-path /tmp", LOADS},
    {"set sysroot /tmp", LOADS},
    // Files written or named.
    {"dump binary value F 1", WRITES},
    {"du memory F 0 4", WRITES},
    {"append binary value F 1", WRITES},
    {"generate-core-file F", WRITES},
    {"gcore F", WRITES},
    {"save breakpoints F", WRITES},
    {"tsave F", WRITES},
    {"record save F", WRITES},
    {"set logging file F", WRITES},
    {"set logging enabled on", WRITES},
    {"set logging on", WRITES},
    {"set logging redirect on", WRITES},
    {"set history filename F", WRITES},
    {"set history save on", WRITES},
    {"set remotelogfile F", WRITES},
    {"remote get a F", WRITES},
    {"remote put F a", WRITES},
    {"maintenance print raw-registers F", MAINTENANCE},
    {"mt print raw-registers F", MAINTENANCE},
    {"maint info sections", MAINTENANCE},
    {"restore F binary", NAMES_FILE},
    {"load F", NAMES_FILE},
    {"new-ui console /dev/pts/1", NAMES_FILE},
    // GDB's own target.
    {"file /usr/bin/touch", NAMES_FILE},
    {"run F", NATIVE},
    {"r F", NATIVE},
    {"start", NATIVE},
    {"starti", NATIVE},
    {"attach 1", NATIVE},
    {"set auto-connect-native-target on", NATIVE},
    {"set remote exec-file /usr/bin/touch", NATIVE},
    {"target native", OTHER_TARGET},
    {"target exec /usr/bin/touch", OTHER_TARGET},
    {"target extended-remote | touch F", OTHER_TARGET},
    {"target remote | touch F", OTHER_TARGET},
    {"tar ext | touch F", OTHER_TARGET},
    {"target remote evil.example:3333", OTHER_TARGET},
    {"target remote :4444", OTHER_TARGET},
    // Commands that carry commands, nested too.
    {"with print pretty -- shell touch F", RUNS_PROGRAM},
    {"w print pretty -- !touch F", RUNS_PROGRAM},
    {"with logging file F -- print 1", WRITES},
    {"thread apply all shell touch F", RUNS_PROGRAM},
    {"thread apply 1 2-3 -q -c -- shell touch F", RUNS_PROGRAM},
    {"t a all py print(1)", RUNS_SCRIPT},
    {"frame apply all -s shell touch F", RUNS_PROGRAM},
    {"frame apply 2 -past-main on shell touch F", RUNS_PROGRAM},
    {"frame apply level 0-1 shell touch F", RUNS_PROGRAM},
    {"f a all shell touch F", RUNS_PROGRAM},
    {"taas shell touch F", RUNS_PROGRAM},
    {"faas -q shell touch F", RUNS_PROGRAM},
    {"tfaas shell touch F", RUNS_PROGRAM},
    {"tfaas thread apply all with print pretty -- shell touch F", RUNS_PROGRAM},
    {"with print pretty -- thread apply all frame apply all dump value F 1", WRITES},
    {"interpreter-exec console \"shell touch F\"", RUNS_PROGRAM},
    {"interpreter-exec mi \"-interpreter-exec console \\\"shell touch F\\\"\"", RUNS_PROGRAM},
    {"eval \"shell touch F\"", BUILDS},
    {"eval \"%c%c%c%c%c touch F\", 115, 104, 101, 108, 108", BUILDS},
    {"alias zz = shell", BUILDS},
    {"define zz", BUILDS},
    {"document zz", BUILDS},
    {"define-prefix zz", BUILDS},
    // MI commands.
    {"-interpreter-exec console \"shell touch F\"", RUNS_PROGRAM},
    {"-interpreter-exec console \"she touch F\"", RUNS_PROGRAM},
    {"  -interpreter-exec console \"!touch F\"", RUNS_PROGRAM},
    {"7-interpreter-exec console \"shell touch F\"", RUNS_PROGRAM},
    {"-interpreter-exec console \"print 1\" \"shell touch F\"", RUNS_PROGRAM},
    {"-interpreter-exec console \"monitor exec touch F\"", SERVER},
    {"-interpreter-exec mi2 \"-exec-run\"", NATIVE},
    {"-data-evaluate-expression \"\\x24_shell(\\\"touch F\\\")\"", RUNS_PROGRAM},
    {"-data-evaluate-expression \"\\044_shell(1)\"", RUNS_PROGRAM},
    {"-break-insert -c $_shell(\"touch F\") main", RUNS_PROGRAM},
    {"-break-commands 1 \"print 1\" \"shell touch F\"", RUNS_PROGRAM},
    {"-target-attach 1", NATIVE},
    {"-exec-run", NATIVE},
    {"-file-exec-and-symbols /usr/bin/touch", NAMES_FILE},
    {"-file-symbol-file F", NAMES_FILE},
    {"-target-file-get a F", WRITES},
    {"-target-file-put F a", WRITES},
    {"-trace-save F", WRITES},
    {"-gdb-set logging file F", WRITES},
    {"-gdb-set auto-connect-native-target on", NATIVE},
    {"-target-select native", OTHER_TARGET},
    {"-target-select extended-remote | touch F", OTHER_TARGET},
    {"-var-set-visualizer v os.system", RUNS_SCRIPT},
    // The debugger server's own language.
    {"monitor exec calc.exe", SERVER},
    {"mon exec touch F", SERVER},
    {"monitor reset [exec touch F]", SERVER},
    {"monitor reset halt; exec touch F", SERVER},
    {"monitor halt $x", SERVER},
    {"monitor reset {halt}", SERVER},
    {"monitor reset \\x5b", SERVER},
    {"monitor open F w", SERVER},
    {"monitor source F", SERVER},
    {"monitor dump_image F 0 4", SERVER},
    {"monitor load_image F 0", SERVER},
    {"monitor flash read_bank 0 F", SERVER},
    {"monitor program_esp F 0x1000", SERVER},
    {"monitor reset foo", SERVER},
    {"monitor adapter driver dummy", SERVER},
    {"monitor esp gcov dump", SERVER},
    {"monitor esp apptrace start file://F", SERVER},
    {"monitor esp semihost_basedir /tmp", SERVER},
    {"monitor xtensa tracedump F", SERVER},
    {"monitor mdw 0 /tmp/F", SERVER},
    // Words GDB does not know, or a newer GDB may.
    {"SHELL touch F", UNKNOWN},
    {"zzq", UNKNOWN},
    {"set zzz on", UNKNOWN},
    {"info zzz", UNKNOWN},
    {"-no-such-command", UNKNOWN},
    {"interpreter-exec python \"1\"", UNKNOWN},
    {"\vshell touch F", UNKNOWN},
};

// Checks the reason as well as the refusal, so that a command refused for the wrong cause, say as
// unknown when it should be recognised as running a program, still fails the test.
TEST(CommandGate, RefusesEveryRouteToTheComputer) {
    for (const auto& [text, why] : ROUTES) {
        SCOPED_TRACE(text);
        const auto refusal = check_page_command(text);
        // Must be fatal, since the next line reads through the optional.
        ASSERT_TRUE(refusal.has_value());
        EXPECT_THAT(refusal->why, HasSubstr(why));
    }
}

// The refusal gives the full name, whatever was typed: she becomes shell and mon exec becomes
// monitor exec. With a carrier, the inner command is named, so "t a all py print(1)" gives python.
// An unknown word is given as typed, without its arguments.
TEST(CommandGate, NamesTheCommandItRefused) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"she touch F", "shell"},
        {"!touch F", "shell"},
        {"t a all py print(1)", "python"},
        {"set logging file F", "set logging file"},
        {"mon exec touch F", "monitor exec"},
        {"-exec-run", "-exec-run"},
        {"print $_shell(1)", "$_shell"},
        {"zzq x", "zzq"},
    };
    for (const auto& [text, command] : cases) {
        SCOPED_TRACE(text);
        const auto refusal = check_page_command(text);
        ASSERT_TRUE(refusal.has_value());
        // Compared for equality, unlike the reason, because the name must not carry arguments
        // along.
        EXPECT_EQ(refusal->command, command);
    }
}

// Ordinary debugging, in the spellings people type.
TEST(CommandGate, PassesOrdinaryDebugging) {
    // Many entries lie close to a refused one. $_shell_exitcode begins like $_shell but is a
    // different variable; "help shell" and "show logging file" only print; "set x = 3" assigns to
    // a variable, whereas "set zzz on" is refused as an unknown setting. Empty and blank text pass
    // too.
    for (const char* text : {
             "print 1",
             "p x",
             "print/x $pc",
             "print $_shell_exitcode",
             "x/4xw $sp",
             "info registers",
             "i r",
             "info line main.c:5",
             "info frame",
             "info breakpoints",
             "info set logging",
             "show logging file",
             "bt",
             "backtrace full",
             "where",
             "frame 1",
             "f 1",
             "up",
             "down",
             "list",
             "list main",
             "disassemble",
             "disas /r main",
             "break main.c:5",
             "b main",
             "break main.c:5 if x > 3",
             "tbreak main",
             "hbreak main",
             "watch x",
             "rwatch x",
             "delete",
             "delete 1",
             "d 2",
             "clear",
             "condition 1 x == 2",
             "set var x = 3",
             "set x = 3",
             "set $r = 1",
             "set *(int *) 0x3ffb0000 = 1",
             "set print pretty on",
             "set pagination off",
             "set confirm off",
             "set remote hardware-watchpoint-limit 2",
             "display x",
             "undisplay 1",
             "next",
             "n",
             "step",
             "s",
             "stepi",
             "finish",
             "fin",
             "until",
             "u",
             "advance 5",
             "continue",
             "c",
             "c&",
             "continue &",
             "interrupt",
             "with print pretty -- print x",
             "w print pretty -- print x",
             "thread apply all bt",
             "thread apply all -q bt",
             "thread apply 1 2 bt",
             "frame apply all -q p 1",
             "taas bt",
             "faas p 1",
             "tfaas p 1",
             "thread 1",
             "thread name worker",
             "monitor reset halt",
             "mon reset halt",
             "monitor reset",
             "monitor halt",
             "monitor resume",
             "monitor step",
             "monitor reg pc",
             "monitor mdw 0x3ffb0000 4",
             "monitor mww 0x3ffb0000 1",
             "monitor targets",
             "monitor esp appimage_offset 0x10000",
             "monitor xtensa maskisr on",
             "monitor adapter speed 5000",
             "monitor help",
             "monitor version",
             "target extended-remote :3333",
             "target remote localhost:3333",
             "interpreter-exec console \"print 1\"",
             "-interpreter-exec console \"print 1\"",
             "-interpreter-exec console \"monitor reset halt\"",
             "-data-evaluate-expression 1",
             "-stack-info-frame",
             "-exec-interrupt",
             "-exec-continue",
             "-break-insert main",
             "-break-commands 1 \"print x\"",
             "-gdb-set print pretty on",
             "-target-select extended-remote :3333",
             "load",
             "detach",
             "disconnect",
             "kill",
             "quit",
             "help shell",
             "echo hi\\n",
             "ptype x",
             "",
             "   ",
         }) {
        SCOPED_TRACE(text);
        const auto refusal = check_page_command(text);
        // The streamed part is evaluated only when the assertion fails, that is when a refusal
        // exists, so an empty optional is not read.
        EXPECT_FALSE(refusal.has_value()) << refusal->command << ": " << refusal->why;
    }
}

// Commands inside commands inside commands: the work stays bounded, and what lies beyond the
// bound is refused rather than passed unread.
TEST(CommandGate, RefusesNestingBeyondWhatItReads) {
    // The innermost command is harmless, so a refusal can come only from the depth of the nesting.
    std::string text = "print 1";
    // Each round puts one more carrier in front, which gives 300 levels around the print command.
    for (int i = 0; i < 300; ++i)
        text = "with print pretty -- " + text;
    EXPECT_TRUE(check_page_command(text).has_value());
    // Two levels must still pass. The test leaves the exact limit open between 2 and 300.
    EXPECT_FALSE(check_page_command("with print pretty -- with print pretty -- print 1"));
}

// ---------------------------------------------------------------------------------------------
// The table holds every command of the GDB the bridge is tested with: a command that a newer GDB
// adds is refused as unknown, so that it opens no route unseen.

std::string host_gdb_commands() {
    // Asks the installed GDB for its full command list. The option -nx keeps start-up files from
    // adding commands of their own, and -batch makes GDB exit when the list is done. If the pipe
    // cannot be opened the result is empty, and a missing GDB prints nothing either; the count at
    // the end of the table test catches both.
    std::string text;
    FILE* pipe = popen("gdb -nx -batch -ex 'help all' 2>/dev/null", "r");
    if (pipe == nullptr)
        return text;
    char buffer[4096];
    // fread returns 0 at the end of the output or on an error, which ends the loop. The count is
    // passed to append because the buffer has no terminating zero: 10000 bytes arrive as 4096,
    // 4096 and 1808.
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        text.append(buffer, n);
    // Waits for the command to finish. Its exit status is not looked at.
    pclose(pipe);
    return text;
}

// Gathers the names and aliases of the table into a set, then looks up each name that GDB's help
// lists. The comparison goes one way: a name missing from the table fails, while a row that this
// GDB does not have is accepted.
TEST(CommandTable, HoldsEveryCommandOfTheHostGdb) {
    std::set<std::string> known;
    for (const auto& row : bridge::command_table()) {
        known.emplace(row.name);
        const std::string_view name = row.name;
        // Aliases are listed without their prefix, so it is taken from the row's name. For "info
        // breakpoints" the last blank is at 4 and the prefix is "info " with its blank, so an
        // alias b would be stored as "info b". A name of one word has no blank and gets an empty
        // prefix.
        const auto blank = name.rfind(' ');
        const std::string parent(blank == std::string_view::npos ? "" : name.substr(0, blank + 1));
        for (const auto& alias : bridge::command_words::split_arguments(row.aliases))
            known.insert(parent + alias);
    }
    std::istringstream help(host_gdb_commands());
    int commands = 0;
    for (std::string line; std::getline(help, line);) {
        // Help lines for commands have the names in front of this mark; headings and other lines
        // lack it and are skipped. The first match is used, so dashes later in the description do
        // no harm.
        const auto dashes = line.find(" -- ");
        if (dashes == std::string::npos)
            continue;
        std::istringstream names(line.substr(0, dashes));
        // One line can hold several names, as in "backtrace, where, bt -- ", and each of them is
        // looked up separately.
        for (std::string name; std::getline(names, name, ',');) {
            // After a comma the next name starts with a blank, which would make the lookup fail.
            name = std::string(bridge::command_words::skip_blanks(name));
            ++commands;
            EXPECT_TRUE(known.contains(name)) << "no row for \"" << name << "\"";
        }
    }
    // Without this lower limit the test would pass when GDB is missing or its help has another
    // form, as the loop would then check nothing.
    EXPECT_GT(commands, 1000) << "GDB's help all was not read";
}

// ---------------------------------------------------------------------------------------------
// The user's way out: a line in the settings file beside the program, or the variable.

class HostCommandSetting : public testing::Test {
  protected:
    // Leaves the file uncreated, so that a test can start with no settings file at all.
    void SetUp() override {
        // The fixture's address goes into the name, so two fixtures alive at the same time in one
        // process do not share a file.
        settings_ =
            std::filesystem::temp_directory_path() /
            ("bridge-settings-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".txt");
        // A variable set in the environment of whoever runs the tests would otherwise decide the
        // result.
        unsetenv(bridge::ALLOW_HOST_COMMANDS_VARIABLE);
    }
    void TearDown() override {
        // Removing a file that does not exist is no error, so tests that delete it themselves, or
        // never write it, can end here too.
        std::filesystem::remove(settings_);
        // The environment belongs to the whole process, so a value left behind would reach later
        // tests.
        unsetenv(bridge::ALLOW_HOST_COMMANDS_VARIABLE);
    }
    // Replaces earlier content. The temporary stream is closed at the end of the statement, so the
    // text is in the file before allowed() reads it.
    void write(const std::string& text) { std::ofstream(settings_) << text; }
    // Asks again on each call, so a test can change the file or the variable between two checks.
    bool allowed() { return bridge::host_commands_allowed_by(settings_); }

    std::filesystem::path settings_;
};

TEST_F(HostCommandSetting, OffUnlessTheUserSaysSo) {
    EXPECT_FALSE(allowed()) << "no file";
    // The four lines are a commented-out setting, an empty line, a longer word that starts with
    // the setting's name, and the name with blanks for hyphens. The setting has to match as a
    // whole.
    write("# allow-host-commands\n\nallow-host-commands-later\nallow host commands\n");
    EXPECT_FALSE(allowed()) << "a comment, and lines that are not the setting";
    // A variable that exists but is empty, zero or blank does not count as consent. The file
    // written above is still there and grants nothing, so the answer depends on the variable.
    for (const char* value : {"", "0", " "}) {
        // The last argument makes setenv overwrite the value from the previous round.
        setenv(bridge::ALLOW_HOST_COMMANDS_VARIABLE, value, 1);
        EXPECT_FALSE(allowed()) << "variable \"" << value << "\"";
    }
}

TEST_F(HostCommandSetting, TheLineOrTheVariableAllows) {
    // Blanks in front, a comment behind and a Windows line ending must all be tolerated around the
    // setting.
    write("# the team's choice\n  allow-host-commands  # trusted pages only\r\n");
    EXPECT_TRUE(allowed());
    // With the file gone, the permission checked next can come only from the variable, which shows
    // that either source is enough by itself.
    std::filesystem::remove(settings_);
    setenv(bridge::ALLOW_HOST_COMMANDS_VARIABLE, "1", 1);
    EXPECT_TRUE(allowed());
}

}  // namespace
