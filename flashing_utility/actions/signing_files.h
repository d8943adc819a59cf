#pragma once

// The secure boot signing key and its digest in the data folder, as native path text.

#include <QString>

// "secure_boot_signing_key.pem" in `data_folder`.
QString signing_file(const QString& data_folder);
// "digest.bin" in `data_folder`: the digest of the key's public part.
QString public_digest(const QString& data_folder);
