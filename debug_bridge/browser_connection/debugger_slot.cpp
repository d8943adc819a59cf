#include "debugger_slot.h"

#include <memory>
#include <utility>

#include "debugger_connection/debugger_connection.h"

namespace bridge {

std::atomic<debug_interface*> dbg_instance{nullptr};

namespace {

// Owns the debug interface for as long as the program lives; dbg_instance points into it.
std::unique_ptr<debug_interface> dbg_owner;

}  // namespace

void debugger_after_transfer(bool main_elf_written) {
    if (debug_interface* existing = dbg_instance.load()) {
        // A GDB that has ended is replaced here; a running one loads a new main.elf.
        existing->files_transferred(main_elf_written);
    } else {
        // Starting GDB takes a while and may fail; a failure leaves no debug interface, so the
        // next transfer tries again.
        auto created = std::make_unique<debug_interface>();
        dbg_owner = std::move(created);
        dbg_instance.store(dbg_owner.get());
    }
}

}  // namespace bridge
