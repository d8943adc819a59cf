#pragma once

// A Windows console shows the utility's UTF-8 lines (paths outside the console's code page) as
// written; the console gets its own code page back when the utility ends.
void prepare_console_output();
