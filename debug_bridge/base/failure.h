#pragma once

// A failure that carries the line saying why, from where it was seen to where it is reported.

#include <stdexcept>
#include <string>
#include <utility>

namespace bridge {

// A failure whose cause was seen further down than where it is reported: what() is the short
// description the message boundary logs after "Error:", reason() the line that says why (what
// GDB answered, that it ended, that the server is not listening). The boundary logs the reason
// and shows it in the window, so the driver never writes it out itself.
class failure_with_reason : public std::runtime_error {
  public:
    failure_with_reason(const std::string& description, std::string reason)
        : std::runtime_error(description), reason_(std::move(reason)) {}

    // The line that says why, unescaped; one line.
    const std::string& reason() const noexcept { return reason_; }

  private:
    std::string reason_;
};

}  // namespace bridge
