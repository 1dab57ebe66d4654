// CA bundle that the TLS connection to the CSMS trusts: /tmp/CSMSRootCA.crt (below the station
// path root), rebuilt at each start with TLS on from the certificate files of /etc/ssl/certs/ and
// of the configured external_ca_dir.
#pragma once

#define CA_FILE_PATH "/tmp/CSMSRootCA.crt"
#define SYSTEM_CA_DIR "/etc/ssl/certs/"

// Appends the regular files of `basePath` whose names contain ".pem", ".cer", ".der" or ".crt" to
// `dstCaFile` (created when absent, never through a symbolic link). 0, or -1 when the directory
// cannot be opened.
int MergeCAInDir(const char* basePath, const char* dstCaFile);

// Builds the bundle in a new temporary file beside it and renames it into place, so that a link or
// file planted at the bundle's name is replaced, never followed. `externalDir` may be null.
// 0, or -1 when the bundle cannot be written.
int BuildCABundle(const char* externalDir);
