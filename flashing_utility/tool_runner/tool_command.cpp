/*
 * Turns each chip tool operation into a tool name and an argument list, beside a readable echo of
 * the same command. add and add_quoted extend both in step, so arguments must go in through them
 * and in the order the tool expects. The operation functions only build a command; nothing starts
 * here.
 */
#include "tool_runner/tool_command.h"

// `tool` has been moved from by the time echo_line_ is set, so that copies tool_; this relies on
// tool_ being declared first in the class.
tool_command::tool_command(QString tool, const QStringList& arguments)
    : tool_(std::move(tool)), echo_line_(tool_) {
    add(arguments);
}

tool_command& tool_command::add(const QStringList& arguments) {
    for (const QString& argument : arguments) {
        arguments_ << argument;
        echo_line_ += QLatin1Char(' ') + argument;
    }
    return *this;
}

// The quotes go into the echo alone. For "my app.bin" the list gets my app.bin as one argument,
// while the echo gains "my app.bin" in quotes; quotes in the list would become part of the file
// name.
tool_command& tool_command::add_quoted(const QString& argument) {
    arguments_ << argument;
    echo_line_ += QStringLiteral(" \"") + argument + QLatin1Char('"');
    return *this;
}

QString tool_command::command_line() const {
    return (QStringList{tool_} + arguments_).join(QLatin1Char(' '));
}

tool_command erase_operation(const QString& port) {
    return {"esptool", {"--port", port, "erase_flash", "--force"}};
}

tool_command efuse_summary_operation(const QString& port) {
    return {"espefuse", {"--port", port, "summary", "--format", "json"}};
}

// Burning eFuses cannot be undone. The value is passed in decimal, so 127 becomes "127", and
// "--do-not-confirm" skips the typed confirmation, which could not be given because a run closes
// the tool's input.
tool_command counter_burn_operation(const QString& port, quint64 value) {
    return {"espefuse",
            {"--port", port, "--chip", "esp32", "burn_efuse", "FLASH_CRYPT_CNT",
             QString::number(value), "--do-not-confirm"}};
}

tool_command config_burn_operation(const QString& port) {
    return {"espefuse",
            {"--port", port, "--chip", "esp32", "burn_efuse", "FLASH_CRYPT_CONFIG", "0xF",
             "--do-not-confirm"}};
}

tool_command flash_write_operation(const QString& port, const QString& address,
                                   const QString& image_path, bool encrypt) {
    tool_command command{"esptool",
                         {"--port", port, "-b", "115200", "--before", "default_reset", "--after",
                          "hard_reset", "--chip", "esp32", "write_flash", "--flash_mode", "dio",
                          "--flash_size", "detect", "--flash_freq", "40m", address}};
    // write_flash takes pairs of address and file, so the path must directly follow the address
    // that ends the list above.
    command.add_quoted(image_path);
    if (encrypt) {
        command.add({"--encrypt"});
    }
    return command;
}

tool_command key_generation_operation(const QString& key_path) {
    return {"espsecure",
            {"generate_signing_key", "--version", "1", "--scheme", "ecdsa256", key_path}};
}

// "sign_data" cannot make a key digest (it needs a version and a data file); the digest of the
// public key that version 2 signing pairs with comes from "digest_sbv2_public_key".
tool_command key_digest_operation(const QString& key_path, const QString& digest_path) {
    return {"espsecure",
            {"digest_sbv2_public_key", "--keyfile", key_path, "--output", digest_path}};
}

tool_command image_signing_operation(const QString& key_path, const QString& signed_path,
                                     const QString& input_path) {
    return {"espsecure",
            {"sign_data", "--version", "2", "--keyfile", key_path, "--output", signed_path,
             input_path}};
}
