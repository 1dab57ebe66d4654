// Configuration of the broker: /ubi/conf/ocpp/config.ini (below the station path root), read once at
// start into the process-wide record `appConf`. Absent keys keep their defaults.
#pragma once

#define INT_CONFIG "/ubi/conf/ocpp/config.ini"
#define DUNVIK_BUILD_DATE "2021.11.29"

// Bits of `ssl_on`.
enum {
    kSslUse = 1,            // use TLS
    kSslAllowSelfSigned = 2,// allow a self-signed server certificate (needs accept_self_sign)
    kSslSkipHostCheck = 4,  // do not check that the server certificate names the host
};

typedef struct {
    char* version;                // [application] version, logged only
    int powerVersion;             // not used
    char* url;                    // [connection] url: CSMS host name or address, also Host and Origin
    int port;                     // [connection] port
    char* path;                   // [connection] path: first part of the websocket path
    char* pathsep;                // [connection] pathsep: joins path and cpid (absent: "/")
    char* cpid;                   // [connection] cpid: charge point identity, Basic user name
    char* password;               // [connection] password: Basic authorization password
    int ssl_on;                   // [connection] ssl_on: bits above
    int accept_self_sign;         // [connection] accept_self_sign: needed for kSslAllowSelfSigned
    int ws_ping_pong_interval;    // [connection] ws_ping_pong_interval, seconds
    char* external_ca_dir;        // [connection] external_ca_dir: second CA directory
    char* cpservice;              // [connection] cpservice, not used
    char* protocol_name;          // [connection] protocol_name: websocket subprotocol
    char* test_injector_address;  // [connection] test_injector_address: IPv4 address of the test
                                  // injector (default 127.0.0.1; it has no authentication)
    char* model;                  // [chargestation] model, logged only
    char* vendor;                 // [chargestation] vendor, logged only
    int StopTxByUnlock;           // [protocol] StopTxByUnlock, not used
} APP_CONF_T;

extern APP_CONF_T appConf;

// Sets the defaults and parses the configuration file; 0, or -1 when it cannot be read or a value
// is refused (a number that is not one or out of range, a section header without its ']', a line
// with a key that is longer than inih's line of 200 characters with its line end): each refusal is
// logged with the file, the key and the value (for a long line: its number and key). Unknown keys
// and lines that are not key = value (nor a comment or a section header) are only warned about,
// the latter with the file and the line's number.
int InitAppConf();
// The same for a given file (tests).
int LoadAppConf(const char* path);

// inih callback: stores one known (section, key) pair and returns 1 (a refused number is
// counted, the field keeps its default); 0 for an unknown pair.
int handler(void* user, const char* section, const char* name, const char* value);
