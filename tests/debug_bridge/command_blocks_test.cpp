// Commands that open a block of lines GDB would go on reading: known in every spelling, and
// refused before they reach GDB.

#include "debugger_connection/command_blocks.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "debugger_connection/debug_actions.h"

namespace {

using namespace bridge;

// Runs one table of GDB commands through two functions that have to agree: the check for commands
// that open a block, and the translation of an action into a GDB command. The table pairs a
// command with whether it opens a block, and covers abbreviations, prefixes that carry another
// command, such as with and thread apply, and MI forms with quoted commands. Near misses stand
// beside the openers: comm opens a block, com is ambiguous and does not, and python alone opens
// one while python print(1) does not.
TEST(ActionTranslation, RefusesCommandsThatOpenABlockOfLines) {
    // Every spelling that GDB takes for a block opener, and the forms that open none.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"commands", true},
        {"commands 2", true},
        {"comm", true},
        {"comman 1-3", true},
        {"  commands", true},
        {"define foo", true},
        {"def foo", true},
        {"document foo", true},
        {"doc foo", true},
        {"while 1", true},
        {"whi x < 3", true},
        {"if 1", true},
        {"if(1)", true},
        {"actions 3", true},
        {"ac", true},
        {"python", true},
        {"py", true},
        {"python  ", true},
        {"pi", true},
        {"python-interactive", true},
        {"guile", true},
        {"gr", true},
        {"guile-repl", true},
        {"compile", true},
        {"compile code", true},
        {"compile co", true},
        {"expression", true},
        {"with print pretty -- commands 1", true},
        {"w print pretty -- if 1", true},
        {"interpreter-exec console \"define foo\"", true},
        {"interp mi \"-interpreter-exec console commands\"", true},
        {"-interpreter-exec console \"while 1\"", true},
        // Commands that run another command for each thread or frame.
        {"thread apply all if 1", true},
        {"thread apply 1 commands", true},
        {"thread apply all -q -c if 1", true},
        {"thread apply 1-3 -- while 1", true},
        {"t a all if 1", true},
        {"frame apply all if 1", true},
        {"frame apply level 0-2 -s commands", true},
        {"f a 2 if 1", true},
        {"taas if 1", true},
        {"faas if 1", true},
        {"tfaas if 1", true},
        {"tfaas thread apply all if 1", true},
        {"with print pretty -- thread apply all if 1", true},
        // One-line forms and other commands.
        {"python print(1)", false},
        {"py print(1)", false},
        {"pi 1 + 1", false},
        {"guile (display 1)", false},
        {"compile code x = 1;", false},
        {"compile print x", false},
        {"compile file f.c", false},
        {"com", false},  // ambiguous: commands, compare-sections, compile, complete
        {"co", false},
        {"de", false},  // delete
        {"do", false},  // down
        {"i r", false},
        {"info line", false},
        {"wh", false},  // winheight
        {"where", false},
        {"whatis x", false},
        {"c", false},
        {"continue", false},
        {"commandsx", false},
        {"COMMANDS", false},  // GDB's command names are case-sensitive
        {"ifx 1", false},
        {"print if", false},
        {"echo commands\\n", false},
        {"with print pretty -- print 1", false},
        {"interpreter-exec console \"print 1\"", false},
        {"-break-commands 1 \"print 1\"", false},
        {"-interpreter-exec console \"print 1\"", false},
        {"thread apply all bt", false},
        {"thread apply all -q print x", false},
        {"frame apply all info locals", false},
        {"taas bt", false},
        {"thread name worker", false},
        {"thread 2", false},
        {"frame 1", false},
        {"tfaas p $pc", false},
        {"", false},
    };
    for (const auto& [command, opens] : cases) {
        // Names the command in a failure message, as the rows share the same assertions.
        SCOPED_TRACE(command);
        // The empty command is among the rows that open nothing, so the check has to cope with
        // text that has no first word.
        EXPECT_EQ(opens_command_block(command), opens);
        if (opens) {
            // The refusal is an exception, so the caller receives no command that it could send on
            // to GDB.
            EXPECT_THROW(translate_action(command), std::invalid_argument);
        } else {
            // A command that opens no block comes back unchanged, blanks and quotes included, with
            // 10 as the second member. The extra parentheses keep the macro from taking the comma
            // inside the braces as a separator between arguments.
            EXPECT_EQ(translate_action(command), (gdb_command{command, 10}));
        }
    }
}

}  // namespace
