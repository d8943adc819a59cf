// The eFuse summary reader on any tool output: a value or summary_error, nothing else.
#include <cstdint>
#include <cstdlib>

#include "tool_runner/efuse_summary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString output =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        (void)flash_crypt_cnt_from_summary(output);
    } catch (const summary_error&) {
    }
    return 0;
}
