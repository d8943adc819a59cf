#pragma once

// Reads the FLASH_CRYPT_CNT counter from the output of "espefuse summary --format json".

#include <QString>
#include <stdexcept>

class summary_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The text after the last "=== Run "summary" command ===" marker (the whole output without one)
// must be one JSON object. Returns its FLASH_CRYPT_CNT.value, or 0 when the object has no
// FLASH_CRYPT_CNT. Throws summary_error for any other form, including a value that is a boolean,
// a number with a fraction or exponent, or negative.
quint64 flash_crypt_cnt_from_summary(const QString& output);
