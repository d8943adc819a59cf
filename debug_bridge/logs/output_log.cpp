/*
 * Passes the path to the shared log stack with the bridge's own warning, which names the file in
 * UTF-8 and says what to do.
 */
#include "output_log.h"

#include <string>

#include "base/path_text.h"

namespace bridge {

void start_output_log(const std::filesystem::path& path) {
    log_stack::start_output_log(path, "debug-bridge: cannot write the log file \"" +
                                          path_to_utf8(path) +
                                          "\"; the bridge goes on without it. Make sure that the "
                                          "folder may be written to keep a log.");
}

}  // namespace bridge
