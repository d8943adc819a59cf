// The bare-file-name check on any text: a name it accepts names exactly one entry directly
// inside a folder.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "browser_connection/uploaded_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    if (!bridge::is_bare_file_name(name))
        return 0;
    const std::filesystem::path joined = std::filesystem::path("/folder") / name;
    if (joined.parent_path() != "/folder" || joined.filename() != name ||
        name.find('\0') != std::string::npos) {
        std::abort();
    }
    return 0;
}
