// The port list on any device names and descriptions the system might report: one entry per
// port, each "device: description", in device name order. (An order that is not a strict weak
// ordering would let the sort run past the end of the list.)
#include <cstdint>
#include <cstdlib>

#include <algorithm>
#include <vector>

#include "ports/ports.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Lines alternate device name and description.
    const QStringList lines =
        QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size))
            .split(QLatin1Char('\n'));
    std::vector<serial_port> ports;
    for (qsizetype i = 0; i + 1 < lines.size(); i += 2)
        ports.push_back({lines[i], lines[i + 1]});
    set_port_enumeration([&] { return ports; });
    const QStringList entries = get_ports();
    if (static_cast<std::size_t>(entries.size()) != ports.size())
        std::abort();
    for (qsizetype i = 0; i < entries.size(); ++i) {
        bool known = false;
        for (const auto& port : ports)
            known = known || entries[i].startsWith(port.device + QStringLiteral(": "));
        if (!known)
            std::abort();
    }
    std::vector<QString> devices;
    for (const auto& port : ports)
        devices.push_back(port.device);
    std::sort(devices.begin(), devices.end(), device_name_less);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (!entries[static_cast<qsizetype>(i)].startsWith(devices[i] + QStringLiteral(": ")))
            std::abort();
    }
    return 0;
}
