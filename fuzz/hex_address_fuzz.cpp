// The flash address reader on any text: what it gives back is in normal form, so reading it
// again gives the same text.
#include <cstdint>
#include <cstdlib>

#include "actions/hex_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const auto normal = normalise_hex_address(text);
    if (!normal)
        return 0;
    const auto again = normalise_hex_address(*normal);
    if (!again || *again != *normal)
        std::abort();
    return 0;
}
