#pragma once

// Passes a chip tool's output on to the utility's own standard streams.

#include <QByteArrayView>

#include "tool_runner/tool_progress.h"

// Writes a chunk of the tool's output to the utility's own stream of `channel`, byte for byte,
// after whatever the utility itself wrote there before. Returns false once the stream cannot take
// more (closed, or its reader gone); a reader that went away never ends the utility.
bool relay_tool_output(output_channel channel, QByteArrayView bytes);
