#pragma once

// The port list shown in the port selection window.

#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

// One serial port as the system reports it: the device name that the chip tools accept
// ("COM3" on Windows, "/dev/ttyUSB0" elsewhere) and its description.
struct serial_port {
    QString device;
    QString description;
};

using port_enumeration = std::function<std::vector<serial_port>()>;

// Replaces the system's serial port enumeration (tests give a fixed list); an empty function
// restores the system's.
void set_port_enumeration(port_enumeration enumeration);

// The ports present now, as "device: description" entries sorted by device name, with every
// "(COM<digits>)" group removed from the description and nothing trimmed.
QStringList get_ports();

// Device name order in which the numbers inside names compare by value, so COM9 < COM10.
bool device_name_less(const QString& a, const QString& b);
