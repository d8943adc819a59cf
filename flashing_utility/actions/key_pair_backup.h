#pragma once

// The signing key and its digest set aside before a new pair is generated: a key that boards may
// already trust cannot be made again, and a failed generation must not cost it.

#include <QString>

// Moves the existing files at `key` and `digest` aside, beside themselves, under names that end in
// the time of the move (and a count when a name of that second is taken) and ".bak"; both carry
// the same suffix, so that a pair kept together can be matched. The two are moved together or not
// at all: a key left without its digest, or in place while its digest is gone, is a pair that no
// longer belongs together. A missing file is skipped. Throws std::runtime_error naming the file
// that could not be moved, and where the other one stands.
void move_key_pair_aside(const QString& key, const QString& digest);
