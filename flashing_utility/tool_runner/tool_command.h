#pragma once

// The chip tools' command lines: every operation of the utility's actions, each with the line
// that stands for it on standard output.

#include <QString>
#include <QStringList>

// One start of a chip tool: the tool's name, its arguments in order, and the line that the
// utility echoes for it, built together so that the echo always shows what runs.
class tool_command {
  public:
    // `tool` with `arguments`, each echoed as it is.
    tool_command(QString tool, const QStringList& arguments = {});

    // Appends `arguments`, each echoed as it is.
    tool_command& add(const QStringList& arguments);
    // Appends one argument that the echo shows between double quotes: a path that may hold
    // blanks.
    tool_command& add_quoted(const QString& argument);

    // The tool's name, as it is looked up.
    const QString& tool() const { return tool_; }
    // The arguments in order, each one argument of the run whatever it holds.
    const QStringList& arguments() const { return arguments_; }
    // The tool name and its arguments separated by single blanks, the quoted ones between double
    // quotes: the line written to standard output before a run that is echoed.
    const QString& echo_line() const { return echo_line_; }
    // The tool name and its arguments separated by single blanks, none quoted: how reports name
    // the run.
    QString command_line() const;

  private:
    QString tool_;
    QStringList arguments_;
    QString echo_line_;
};

// The chip tool operations of the utility's actions.
tool_command erase_operation(const QString& port);
tool_command efuse_summary_operation(const QString& port);
tool_command counter_burn_operation(const QString& port, quint64 value);
tool_command config_burn_operation(const QString& port);
// The image path is echoed between double quotes; "--encrypt" comes last when `encrypt` is set.
tool_command flash_write_operation(const QString& port, const QString& address,
                                   const QString& image_path, bool encrypt);
tool_command key_generation_operation(const QString& key_path);
tool_command key_digest_operation(const QString& key_path, const QString& digest_path);
tool_command image_signing_operation(const QString& key_path, const QString& signed_path,
                                     const QString& input_path);
