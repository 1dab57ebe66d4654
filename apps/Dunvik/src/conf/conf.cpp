#include "conf/conf.h"

#include <ini.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "station_path.h"
#include "utils/log.h"

APP_CONF_T appConf;

namespace {

struct TextKey {
    const char* section;
    const char* name;
    char* APP_CONF_T::*field;
};
struct IntKey {
    const char* section;
    const char* name;
    int APP_CONF_T::*field;
};

const TextKey kTextKeys[] = {
    {"application", "version", &APP_CONF_T::version},
    {"connection", "url", &APP_CONF_T::url},
    {"connection", "path", &APP_CONF_T::path},
    {"connection", "pathsep", &APP_CONF_T::pathsep},
    {"connection", "cpid", &APP_CONF_T::cpid},
    {"connection", "password", &APP_CONF_T::password},
    {"connection", "external_ca_dir", &APP_CONF_T::external_ca_dir},
    {"connection", "cpservice", &APP_CONF_T::cpservice},
    {"connection", "protocol_name", &APP_CONF_T::protocol_name},
    {"connection", "test_injector_address", &APP_CONF_T::test_injector_address},
    {"chargestation", "model", &APP_CONF_T::model},
    {"chargestation", "vendor", &APP_CONF_T::vendor},
};
const IntKey kIntKeys[] = {
    {"connection", "port", &APP_CONF_T::port},
    {"connection", "ssl_on", &APP_CONF_T::ssl_on},
    {"connection", "accept_self_sign", &APP_CONF_T::accept_self_sign},
    {"connection", "ws_ping_pong_interval", &APP_CONF_T::ws_ping_pong_interval},
    {"protocol", "StopTxByUnlock", &APP_CONF_T::StopTxByUnlock},
};

const char* Text(const char* s) { return s != nullptr ? s : "(null)"; }

// Line reader for inih: a line longer than the parser's line buffer would be cut and its value
// used cut short; such a line is refused whole with an error line (its key stays absent).
struct LineReader {
    FILE* file;
    int line;
};

char* ReadLine(char* str, int num, void* stream) {
    LineReader* r = static_cast<LineReader*>(stream);
    if (fgets(str, num, r->file) == nullptr) return nullptr;
    ++r->line;
    const size_t len = strlen(str);
    if (len > 0 && str[len - 1] != '\n' && !feof(r->file)) {
        int c;
        while ((c = fgetc(r->file)) != EOF && c != '\n') {
        }
        LOG_ERR("config.ini line %d is longer than %d characters: refused", r->line, num - 2);
        snprintf(str, static_cast<size_t>(num), ";\n");
    }
    return str;
}

}  // namespace

int handler(void* user, const char* section, const char* name, const char* value) {
    APP_CONF_T* conf = static_cast<APP_CONF_T*>(user);
    for (const TextKey& key : kTextKeys) {
        if (strcmp(section, key.section) == 0 && strcmp(name, key.name) == 0) {
            // Text fields live for the whole process; a repeated key replaces the earlier value.
            free(conf->*key.field);
            conf->*key.field = strdup(value);
            return 1;
        }
    }
    for (const IntKey& key : kIntKeys) {
        if (strcmp(section, key.section) == 0 && strcmp(name, key.name) == 0) {
            conf->*key.field = atoi(value);
            return 1;
        }
    }
    LOG_WARN("unknown section:%s / name :%s", section, name);
    return 0;
}

int LoadAppConf(const char* path) {
    for (const TextKey& key : kTextKeys) free(appConf.*key.field);  // a reload replaces every value
    memset(&appConf, 0, sizeof(appConf));
    appConf.protocol_name = strdup("ocpp1.6");
    appConf.test_injector_address = strdup("127.0.0.1");
    appConf.accept_self_sign = 0;
    appConf.ws_ping_pong_interval = 20;

    // inih as Debian builds it: ";" and "#" comment lines, ";" inline comments, multi-line values,
    // a UTF-8 byte-order mark, 200-character lines on the stack, parsing goes on after a bad line.
    FILE* file = fopen(path, "r");
    int result = -1;
    if (file != nullptr) {
        LineReader reader{file, 0};
        result = ini_parse_stream(ReadLine, &reader, handler, &appConf);
        fclose(file);
    }
    if (result < 0) {
        LOG_ERR("Can't load 'config.ini', please check the synax.");
        return -1;
    }
    LOG_DBG("Config loaded : version=%s, url=%s, port=%d, path:%s, ssl_on:%d, protocol_name:%s, model:%s, "
            "vendor:%s ,ws_ping_pong_interval:%d",
            Text(appConf.version), Text(appConf.url), appConf.port, Text(appConf.path), appConf.ssl_on,
            Text(appConf.protocol_name), Text(appConf.model), Text(appConf.vendor),
            appConf.ws_ping_pong_interval);
    return 0;
}

int InitAppConf() { return LoadAppConf(StationPath(INT_CONFIG).c_str()); }
