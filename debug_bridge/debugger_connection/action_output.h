#pragma once

// What GDB wrote while the bridge carried out one action, for the page that asks to see it: the
// console (~), log (&) and target (@) streams in order (GDB's echo of the commands the bridge
// wrote is no stream record: the controller knows it for what it is), bounded so that a long answer
// (a memory dump) cannot fill the reply.

#include <cstddef>
#include <string>
#include <string_view>

#include "mi_record.h"

namespace bridge {

// Past this many bytes the text is cut at a line end and a last line says how much was left out.
inline constexpr std::size_t ACTION_OUTPUT_LIMIT = 64 * 1024;

class action_output {
  public:
    explicit action_output(std::size_t limit = ACTION_OUTPUT_LIMIT) : limit_(limit) {}

    // Forgets what was kept.
    void clear();

    // Keeps the text of a stream record; other records are passed over.
    void add(const gdb_mi::record& parsed);
    // Keeps a text that came in no stream record.
    void add_text(std::string_view text) { keep(text); }

    // The text kept, and when it was cut, the line that says so.
    std::string text() const;

  private:
    void keep(std::string_view piece);

    std::size_t limit_;
    std::string kept_;
    std::size_t left_out_ = 0;  // bytes not kept once the limit was reached
};

}  // namespace bridge
