/*
 * Lists the serial ports as text entries in natural name order. get_ports takes the ports from the
 * replacement enumeration if one is set, otherwise from Qt, sorts them with device_name_less and
 * cleans the descriptions. The replacement is shared by the whole process.
 */
#include "ports/ports.h"

#include <QRegularExpression>
#include <QSerialPortInfo>
#include <algorithm>

namespace {

std::vector<serial_port> system_ports() {
    std::vector<serial_port> ports;
    for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
#ifdef Q_OS_WIN
        const QString device = info.portName();
#else
        const QString device = info.systemLocation();
#endif
        ports.push_back({device, info.description()});
    }
    return ports;
}

// Empty until set_port_enumeration fills it, and get_ports reads empty as "ask the system".
port_enumeration& enumeration() {
    static port_enumeration current;
    return current;
}

bool is_ascii_digit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

// Compares two runs of digits by value without converting them, so any length works.
int compare_numbers(QStringView a, QStringView b) {
    // The last digit always stays, so "000" becomes "0" and not an empty run.
    while (a.size() > 1 && a.front() == QLatin1Char('0')) {
        a = a.mid(1);
    }
    while (b.size() > 1 && b.front() == QLatin1Char('0')) {
        b = b.mid(1);
    }
    // Without leading zeros the longer run is the larger number: "9" comes before "10". Runs of
    // equal length compare digit by digit.
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    return a.compare(b);
}

}  // namespace

void set_port_enumeration(port_enumeration replacement) {
    enumeration() = std::move(replacement);
}

// Walks both names together, taking a run of digits as one number wherever both have one. For COM9
// and COM10 the letters match, then 9 against 10 decides.
bool device_name_less(const QString& a, const QString& b) {
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_ascii_digit(a[i]) && is_ascii_digit(b[j])) {
            const qsizetype start_a = i;
            const qsizetype start_b = j;
            while (i < a.size() && is_ascii_digit(a[i])) {
                ++i;
            }
            while (j < b.size() && is_ascii_digit(b[j])) {
                ++j;
            }
            const int order = compare_numbers(QStringView(a).mid(start_a, i - start_a),
                                              QStringView(b).mid(start_b, j - start_b));
            if (order != 0) {
                return order < 0;
            }
            continue;
        }
        if (a[i] != b[j]) {
            return a[i] < b[j];
        }
        ++i;
        ++j;
    }
    // One name has run out and the other has not: the shorter comes first, as "COM" before "COM1".
    if ((i < a.size()) != (j < b.size())) {
        return i >= a.size();
    }
    // Equal apart from leading zeros ("COM01" and "COM1"): keep a strict, stable order.
    return a < b;
}

QStringList get_ports() {
    std::vector<serial_port> ports = enumeration() ? enumeration()() : system_ports();
    std::stable_sort(ports.begin(), ports.end(), [](const serial_port& a, const serial_port& b) {
        return device_name_less(a.device, b.device);
    });
    static const QRegularExpression com_group(QStringLiteral("\\(COM[0-9]+\\)"));
    QStringList entries;
    for (const serial_port& port : ports) {
        QString description = port.description;
        description.remove(com_group);
        // set_com_port cuts the entry at its first colon to get the device name back, so the name
        // has to lead. "USB Serial (COM3)" on COM3 gives "COM3: USB Serial " with the space kept.
        entries << port.device + QStringLiteral(": ") + description;
    }
    return entries;
}
