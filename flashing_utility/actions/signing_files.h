#pragma once

// The secure boot signing key and its digest in the data folder, as native path text.

#include <QString>

// "secure_boot_signing_key.pem" in the data folder.
QString signing_file();
// "digest.bin" in the data folder: the digest of the key's public part.
QString public_digest();
