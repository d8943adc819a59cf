#include "action_output.h"

#include <algorithm>
#include <string>

namespace bridge {

namespace {

// Where a text longer than `limit` is cut: after its last line end within the limit, or failing
// that (one line longer than the limit) at the start of the UTF-8 character at the limit.
std::size_t cut_point(const std::string& text, std::size_t limit) {
    const std::size_t line_end = limit == 0 ? std::string::npos : text.rfind('\n', limit - 1);
    if (line_end != std::string::npos)
        return line_end + 1;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

}  // namespace

void action_output::clear() {
    kept_.clear();
    left_out_ = 0;
}

void action_output::add(const gdb_mi::record& parsed) {
    const bool stream = parsed.kind == gdb_mi::KIND_CONSOLE || parsed.kind == gdb_mi::KIND_LOG ||
                        parsed.kind == gdb_mi::KIND_TARGET;
    if (!stream || !parsed.payload.is_string())
        return;
    keep(parsed.payload.as_string());
}

void action_output::keep(std::string_view piece) {
    if (left_out_ > 0) {
        left_out_ += piece.size();
        return;
    }
    kept_.append(piece);
    if (kept_.size() <= limit_)
        return;
    const std::size_t cut = cut_point(kept_, limit_);
    left_out_ = kept_.size() - cut;
    kept_.resize(cut);
}

std::string action_output::text() const {
    if (left_out_ == 0)
        return kept_;
    std::string text = kept_;
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    return text + "[" + std::to_string(left_out_) + " more bytes of GDB's answer left out]\n";
}

}  // namespace bridge
